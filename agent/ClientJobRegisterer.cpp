#include "ClientJobRegisterer.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppBase.h"
#include "Error.h"
#include "Socket.h"
#include "Split.h"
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

namespace {

// Takes and releases a record's lock on leaving: declared after the owning
// pointer, it runs first, so no path frees a record its caller still holds.
class AwaitCaller {
 public:
  explicit AwaitCaller(CCriticalSection& lock) : lock(lock) {}
  ~AwaitCaller() {
    if (armed) CCriticalSection::Scope wait(lock);
  }
  AwaitCaller(const AwaitCaller&) = delete;
  AwaitCaller& operator=(const AwaitCaller&) = delete;

  // The record went to its caller: it may be gone already.
  void Disarm() { armed = false; }

 private:
  CCriticalSection& lock;
  bool armed = true;
};

}  // namespace

void ClientJobRegisterer::Execute(Args* args) {
  std::unique_ptr<Args> owned(args);
  AwaitCaller await(args->lock);
  switch (args->kind) {
    case 1:
      if (AddClientJob(args)) {
        // Answered in time: the caller reads the answer and frees the record,
        // so this thread goes on at once instead of waiting for the caller
        // to let go of it, and never touches it again.
        await.Disarm();
        owned.release();
      }
      break;
    case 0:
      Register();
      break;
    case 2: {
      const bool sent = deleteJob(args->text);
      if (!sent && args->event == nullptr) KeepWithdrawal(args->text);
      if (args->event != nullptr) {
        // A replayed withdrawal waits for its outcome: the record goes back
        // to its caller, who frees it.
        args->status = sent ? 0 : 3;
        args->state = Args::kDone;
        await.Disarm();
        owned.release();
        args->event->Set();
      }
      break;
    }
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
      app.OnError("Falha no servidor Kolvane.");
      app.SetOnline(false);
    }
  } catch (Error* error) {
    // Reported (and so owned) first: nothing after it may leak it.
    app.OnError(error);
    app.SetOnline(false);
  }
}

bool ClientJobRegisterer::StillPending(const Args* args) {
  if (!args->replayOf.Valid()) return true;
  try {
    if (app.offlineState.IsPending(args->replayOf)) return true;
  } catch (Error* error) {
    // Unknown: sent, so that the job is not lost (at least once).
    app.OnError(error);
    return true;
  }
  Kolvane::Tracer("ClientJobRegisterer")
      .printQuietly("not replaying the record at offset %lld: it is already accounted",
                    static_cast<long long>(args->replayOf.offset));
  return false;
}

bool ClientJobRegisterer::AddClientJob(Args* args) {
  // The message's scratch socket lives until this function ends, after the
  // caller has been woken: its "destroy" and "closing" lines need not stand
  // between the server's answer and the printing hook's verdict.
  std::optional<Message> message;
  int expected = Args::kQueued;
  if (!args->state.compare_exchange_strong(expected, Args::kSending)) {
    // The caller stopped waiting before the job went out, and has stored it
    // offline or refused it: sending it now would charge it twice, or charge
    // a print that never happened.
    Kolvane::Tracer("ClientJobRegisterer")
        .print("dropping job request: its caller stopped waiting before it was sent");
    return false;
  }

  if (args->hook.Gone()) {
    // The hook stopped waiting while the job was queued: it reruns or drops
    // the job, so this request must not charge it.
    args->hookGone = true;
    Kolvane::Tracer("ClientJobRegisterer")
        .print("dropping job request: its hook stopped waiting before it was sent");
  } else if (!StillPending(args)) {
    args->status = 0;
  } else {
    if (registrationId == 0) Register();
    if (registrationId == 0) {
      args->status = 3;
    } else {
      try {
        message.emplace();
        message->Add("ACC");
        message->Add(Decimal(registrationId));
        message->Add(args->text);
        std::string text = message->Finish();
        args->jobId = 0;
        args->status = 0;
        app.server.AddClientJob(text, args->jobId, args->status, args->message);
      } catch (Error* error) {
        app.OnError(error);
        args->status = 3;
        app.SetOnline(false);
      }
    }
  }

  expected = Args::kSending;
  if (args->state.compare_exchange_strong(expected, Args::kDone)) {
    // From the Set on, the record is the caller's: it may free it at once.
    if (args->event == nullptr) return false;
    args->event->Set();
    return true;
  }
  // A late answer: the caller gave up while the job was on the wire, and may
  // have stored it. Its lock is free once the stored place is written.
  JobLog::Place stored;
  bool withdraw = false;
  {
    CCriticalSection::Scope wait(args->lock);
    stored = args->storedAt;
    withdraw = args->withdrawLate;
  }
  if (withdraw && args->status != 3) WithdrawLate(*args);
  if (!stored.Valid()) return false;
  const long long offset = static_cast<long long>(stored.offset);
  if (args->status == 3) {
    Kolvane::Tracer("ClientJobRegisterer")
        .printQuietly(
            "late answer with status 3 for the job stored at offset %lld: it stays for replay",
            offset);
    return false;
  }
  try {
    if (app.offlineState.MarkDone(stored))
      Kolvane::Tracer("ClientJobRegisterer")
          .printQuietly(
              "late answer for the job stored at offset %lld (status %d): record marked done",
              offset, args->status);
    else
      Kolvane::Tracer("ClientJobRegisterer")
          .printQuietly(
              "late answer for the job stored at offset %lld (status %d): nothing left to mark",
              offset, args->status);
  } catch (Error* error) {
    app.OnError(error);
  }
  return false;
}

void ClientJobRegisterer::WithdrawLate(const Args& args) {
  // The record's text is the hook's fields (job id, user, printer, pages,
  // copies, host, title) and the offline flag; the deletion names the job
  // by the same fields the hook's own deletion carries.
  const std::vector<std::string> fields = kvlib::algorithm::Split(args.text, '\t');
  if (fields.size() < 6) {
    app.OnError(("Resposta tardia do servidor a um trabalho recusado ao hook, sem campos para "
                 "retirá-lo: " +
                 args.text)
                    .c_str());
    return;
  }
  Message message;
  message.Add("DEL");
  for (size_t field : {0, 1, 2, 5}) message.Add(fields[field]);
  const std::string request = message.Finish();
  if (!deleteJob(request)) KeepWithdrawal(request);
  app.OnError(("Trabalho " + fields[0] + " (usuário " + fields[1] + ", impressora " + fields[2] +
               ") recusado ao hook por falta de resposta a tempo, mas contabilizado pelo "
               "servidor depois: retirado.")
                  .c_str());
}

void ClientJobRegisterer::KeepWithdrawal(const CString& request) {
  // The failure has taken the agent offline: the deletion is kept with the
  // stored jobs like any deletion while offline, instead of being lost.
  try {
    if (!app.offlineState.Withdraw(request))
      app.OnError(("Retirada não enviada ao servidor e perdida: " + request).c_str());
  } catch (Error* error) {
    app.OnError(error);
  }
}

bool ClientJobRegisterer::deleteJob(const CString& request) {
  try {
    app.server.deleteJob(request);
    return true;
  } catch (Error* error) {
    app.OnError(error);
    app.SetOnline(false);
    return false;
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
