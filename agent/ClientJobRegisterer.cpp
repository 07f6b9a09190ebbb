#include "ClientJobRegisterer.h"

#include <memory>
#include <string>

#include "AppBase.h"
#include "Error.h"
#include "Socket.h"
#include "Tracer.h"

namespace {

std::string Decimal(long value) { return std::to_string(value); }

// Messages are built in the buffer of a socket that is never connected, with
// the same framing as everything else on the wire.
class Message {
 public:
  void Add(const std::string& field) { scratch.Add(field.c_str()); }
  std::string Finish() {
    scratch.End();
    return scratch.buffer;
  }

 private:
  Socket scratch;
};

}  // namespace

ClientJobRegisterer::~ClientJobRegisterer() { UnRegister(); }

void ClientJobRegisterer::Execute(Args* args) {
  std::unique_ptr<Args> owned(args);
  switch (args->kind) {
    case 1:
      AddClientJob(args);
      break;
    case 0:
      Register();
      break;
    case 2:
      deleteJob(args->text);
      break;
    default:
      break;
  }
}

void ClientJobRegisterer::Register() {
  registrationId = 0;
  try {
    Message message;
    message.Add("REG");
    message.Add(Decimal(app.clientType));
    message.Add(app.hostName);
    std::string text = message.Finish();
    short status = 0;
    app.server.Register(text, registrationId, status);
    if (status != 0) {
      app.SetOnline(false);
      app.OnError("Falha no servidor Kolvane.");
    }
  } catch (Error* error) {
    app.SetOnline(false);
    app.OnError(error);
  }
}

void ClientJobRegisterer::AddClientJob(Args* args) {
  int expected = Args::kQueued;
  if (!args->state.compare_exchange_strong(expected, Args::kSending)) {
    // The caller stopped waiting before the job went out, and has stored it
    // offline or refused it: sending it now would charge it twice, or charge
    // a print that never happened.
    Kolvane::Tracer("ClientJobRegisterer")
        .print("dropping job request: its caller stopped waiting before it was sent");
    CCriticalSection::Scope wait(args->lock);
    return;
  }

  if (registrationId == 0) Register();
  if (registrationId == 0) {
    args->status = 3;
  } else {
    try {
      Message message;
      message.Add("ACC");
      message.Add(Decimal(registrationId));
      message.Add(args->text);
      std::string text = message.Finish();
      args->jobId = 0;
      args->status = 0;
      app.server.AddClientJob(text, args->jobId, args->status, args->message);
    } catch (Error* error) {
      app.SetOnline(false);
      app.OnError(error);
      args->status = 3;
    }
  }

  expected = Args::kSending;
  const bool waited = args->state.compare_exchange_strong(expected, Args::kDone);
  try {
    if (waited && args->event != nullptr) args->event->Set();
  } catch (Error*) {
    CCriticalSection::Scope wait(args->lock);
    throw;
  }
  // Returns only once the caller has finished with the record.
  CCriticalSection::Scope wait(args->lock);
}

void ClientJobRegisterer::deleteJob(const CString& request) {
  try {
    app.server.deleteJob(request);
  } catch (Error* error) {
    app.SetOnline(false);
    app.OnError(error);
  }
}

void ClientJobRegisterer::UnRegister() {
  if (registrationId == 0) return;
  try {
    Message message;
    message.Add("UNREG");
    message.Add(Decimal(app.clientType));
    message.Add(Decimal(registrationId));
    app.server.Save(message.Finish());
  } catch (Error* error) {
    app.OnError(error);
  }
}
