#include "KolvaneServer.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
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
    // A reply is complete at its line feed, so a server that ends the
    // connection after replying is seen here, not by a read: its end (or a
    // reset) must not cost the next message.
    struct pollfd one = {client->fd, POLLIN | POLLRDHUP, 0};
    const bool ready = poll(&one, 1, 0) == 1;
    const bool ended = ready && (one.revents & (POLLRDHUP | POLLHUP | POLLERR));
    // Between exchanges the server has nothing to say: bytes waiting now
    // were sent unasked, and the next reply would be read from them. Which
    // of what follows belongs to which message can no longer be told, so
    // the connection is given up rather than drained.
    int unasked = 0;
    if (ready && (one.revents & POLLIN) && ioctl(client->fd, FIONREAD, &unasked) != 0) unasked = 0;
    if (client->readable && !ended && unasked == 0) return;
    if (unasked > 0)
      Kolvane::Tracer("KolvaneServer")
          .print("%d unasked bytes from the server before a message: connecting afresh", unasked);
    // The server ended this connection in an orderly way (a reply read met
    // the end of the stream); only a new connection can carry the next
    // message.
    client->Close();
  }
  // A fresh object for every connection, so that it starts readable.
  client.reset(new TCPClient);
  client->connectTimeout = connectTimeout;
  client->Open(host, port);
  try {
    client->SetReadTimeout(replyReadTimeout);
    receiveLimit = replyReadTimeout;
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
  bool complete = false;
  const std::vector<std::string> fields = ReadReply(complete);
  status = ReadStatus(Field(fields, 0, complete));
  registrationId = ReadRegistrationId(Field(fields, 1, complete));
}

void KolvaneServer::AddClientJob(std::string& message, long& jobId, short& status,
                                 std::string& text) {
  std::optional<CCriticalSection::Scope> hold;
  if (locking) hold.emplace(lock);
  Save(message);
  bool complete = false;
  const std::vector<std::string> fields = ReadReply(complete);
  status = ReadStatus(Field(fields, 0, complete));
  jobId = ReadNumber(Field(fields, 1, complete));
  // The message for the user: empty when a whole reply lacks it; kept as it
  // was when the server ended the connection after the job identifier.
  if (fields.size() > 2 || complete) text = fields.size() > 2 ? fields[2] : std::string();
}

std::vector<std::string> KolvaneServer::ReadReply(bool& complete) {
  using Clock = std::chrono::steady_clock;
  // One limit for the whole reply: a server that trickles bytes must not
  // hold the sender longer than one that sends nothing.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(replyReadTimeout);
  std::string& buffer = client->buffer;
  size_t end = std::string::npos;
  // Only while the connection's receive limit is still the reply's limit
  // (tests lower the latter on an open connection).
  bool first = receiveLimit == replyReadTimeout;
  for (;;) {
    end = buffer.find(client->terminator, static_cast<size_t>(client->pos));
    if (end != std::string::npos || buffer.size() > kMaxReplyBytes || !client->readable) break;
    if (first) {
      // The first read waits in the receive itself, bounded by the
      // connection's receive limit, which is the whole reply's: a reply
      // usually comes in one piece, and needs no wait of its own.
      first = false;
      client->Read();
      continue;
    }
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    struct pollfd one = {client->fd, POLLIN, 0};
    const int ready = left <= 0 ? 0 : poll(&one, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // As an expired receive limit: the connection is closed.
      if (ready == 0) errno = EAGAIN;
      Error* error = new Error(1, "recv", "Socket::Read");
      client->Close();
      throw error;
    }
    client->Read();
  }
  if ((end == std::string::npos ? buffer.size() : end) - static_cast<size_t>(client->pos) >
      kMaxReplyBytes) {
    // No reply is this long: what follows cannot be trusted to be framed.
    client->Close();
    throw new Error(kInvalidReply);
  }
  complete = end != std::string::npos;
  const size_t stop = complete ? end : buffer.size();
  std::vector<std::string> fields;
  size_t from = static_cast<size_t>(client->pos);
  for (;;) {
    const size_t tab = buffer.find(client->separator, from);
    if (tab == std::string::npos || tab >= stop) break;
    fields.push_back(buffer.substr(from, tab - from));
    from = tab + 1;
  }
  // The text after the last separator is a field only when the line feed
  // ended it; at the end of the stream it is a field cut short.
  if (complete) fields.push_back(buffer.substr(from, stop - from));
  client->pos = static_cast<int>(complete ? end + 1 : stop);
  return fields;
}

std::string KolvaneServer::Field(const std::vector<std::string>& fields, size_t index,
                                 bool complete) {
  if (index < fields.size()) return fields[index];
  // A reply is complete at its line feed: the fields it lacks are empty.
  if (complete) return std::string();
  throw new Error(kInvalidReply);
}
