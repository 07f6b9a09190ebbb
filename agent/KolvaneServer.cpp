#include "KolvaneServer.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "CString.h"
#include "Error.h"
#include "Tracer.h"

namespace {

const char kInvalidReply[] = "O servidor encaminhou uma resposta inválida.";

// Reply numbers are read as strtol reads base 10: leading blanks and a sign
// are accepted, the first character that is no digit ends the number, text
// without digits reads as 0 and out-of-range values clamp. A field that is no
// number is therefore no error.
long ReadNumber(const std::string& field) { return strtol(field.c_str(), nullptr, 10); }

// Statuses travel as 16-bit values: only the low 16 bits count (65537 is 1).
short ReadStatus(const std::string& field) {
  return static_cast<short>(static_cast<int16_t>(ReadNumber(field)));
}

// Registration identifiers are 32-bit on the server's side: only the low 32
// bits count (2^32 + 17 is 17), widened back to a long.
long ReadRegistrationId(const std::string& field) {
  return static_cast<long>(static_cast<int32_t>(ReadNumber(field)));
}

}  // namespace

KolvaneServer::KolvaneServer(bool locking) : locking(locking), client(new TCPClient) {}

void KolvaneServer::Open() {
  if (client->fd != -1) {
    if (client->readable) return;
    // The server ended this connection in an orderly way (a reply read met
    // the end of the stream); only a new connection can carry the next
    // message.
    client->Close();
  }
  // A fresh object for every connection, so that it starts readable.
  client.reset(new TCPClient);
  client->Open(host, port);
  try {
    client->SetReadTimeout(replyReadTimeout);
  } catch (...) {
    // No exchange may go out on a connection whose replies could block for
    // ever.
    client->Close();
    throw;
  }
}

void KolvaneServer::Save(const std::string& message) {
  Open();
  Kolvane::Tracer("KolvaneServer").print("sending: %s", message.c_str());
  // Unread bytes of an earlier reply go with the old contents: a reply is
  // only ever taken from bytes that arrive after its message.
  client->buffer = message;
  client->Save();
  client->Clear();
}

void KolvaneServer::deleteJob(const std::string& message) {
  std::optional<CCriticalSection::Scope> hold;
  if (locking) hold.emplace(lock);
  Save(message);
}

void KolvaneServer::Register(std::string& message, long& registrationId, short& status) {
  std::optional<CCriticalSection::Scope> hold;
  if (locking) hold.emplace(lock);
  Save(message);
  status = ReadStatus(RequiredField());
  registrationId = ReadRegistrationId(RequiredField());
}

void KolvaneServer::AddClientJob(std::string& message, long& jobId, short& status,
                                 std::string& text) {
  std::optional<CCriticalSection::Scope> hold;
  if (locking) hold.emplace(lock);
  Save(message);
  status = ReadStatus(RequiredField());
  jobId = ReadNumber(RequiredField());
  // The message for the user may be missing when the server ends the
  // connection after the job identifier; that is no error.
  std::string userMessage;
  if (NextField(userMessage)) text = userMessage;
}

bool KolvaneServer::NextField(std::string& field) {
  CString read;
  if (!client->GetIdentifier(read)) return false;
  field = read;
  return true;
}

std::string KolvaneServer::RequiredField() {
  std::string field;
  if (!NextField(field)) throw new Error(kInvalidReply);
  return field;
}
