// The request queue: how other threads hand requests to the sender thread.
#include <fcntl.h>

#include <memory>
#include <string>

#include "AppBase.h"
#include "Tracer.h"

void AppBase::Register() {
  std::unique_ptr<ClientJobRegisterer::Args> args(new ClientJobRegisterer::Args);
  args->kind = 0;
  requests.Push(args.release());
}

void AppBase::deleteServerJob(const CString& request) {
  // Offline, the withdrawal is kept with the stored jobs instead (it marks
  // the stored job itself, or waits in order for the server): dropped, the
  // job would be replayed or stay charged though it never printed.
  if (!offlineState.Online() && offlineState.Withdraw(request)) return;
  std::unique_ptr<ClientJobRegisterer::Args> args(new ClientJobRegisterer::Args);
  args->kind = 2;
  args->text = request;
  requests.Push(args.release());
}

short AppBase::SendWithdrawal(CEvent& event, const CString& request) {
  std::unique_ptr<ClientJobRegisterer::Args> args(new ClientJobRegisterer::Args);
  args->kind = 2;
  args->event = &event;
  args->text = request;
  ClientJobRegisterer::Args* queued = args.release();
  requests.Push(queued);
  // Handed back once carried out (the sender never gives up on it).
  event.Wait();
  std::unique_ptr<ClientJobRegisterer::Args> done(queued);
  return done->status;
}

bool AppBase::AddClientJob(CEvent& event, unsigned long timeout, CString& request, long& jobId,
                           short& status, CString& message, bool offline,
                           const JobLog::Place* replayed, bool* storedOnTimeOut,
                           const HookWait* hook, bool* hookGone) {
  ClientJobRegisterer::Args* args = new ClientJobRegisterer::Args;
  args->kind = 1;
  args->event = &event;
  // The hook's fields: the request less "ACC" and its separator, and less
  // the terminator; then the offline flag.
  args->text = request.size() > 4 ? request.substr(4, request.size() - 5) : std::string();
  args->text += separator;
  args->text += offline ? "1" : "0";
  if (replayed != nullptr) args->replayOf = *replayed;
  if (hook != nullptr) {
    // The record keeps its own descriptor: the hook's connection is closed
    // by this thread once it returns, whatever the sender is doing. Without
    // one (no descriptor left) the deadline alone is checked.
    args->hook.deadline = hook->deadline;
    if (hook->fd >= 0) args->hook.fd = fcntl(hook->fd, F_DUPFD_CLOEXEC, 3);
  }

  // From here the sender owns the record; this thread only reads it while
  // holding its lock, which the sender takes before freeing it. An answer in
  // time hands the record back: this thread frees it (declared before the
  // lock's scope, so the lock is released first).
  std::unique_ptr<ClientJobRegisterer::Args> answered;
  CCriticalSection::Scope hold(args->lock);
  requests.Push(args);
  auto take = [&] {
    answered.reset(args);
    jobId = args->jobId;
    status = args->status;
    message = args->message;
    if (hookGone != nullptr) *hookGone = args->hookGone;
    return false;
  };
  if (event.Wait(timeout)) return take();
  int expected = ClientJobRegisterer::Args::kQueued;
  if (args->state.compare_exchange_strong(expected, ClientJobRegisterer::Args::kAbandoned)) {
    // Never sent: the sender drops it.
    if (storedOnTimeOut != nullptr) {
      offlineState.Store(request, jobId);
      *storedOnTimeOut = true;
    }
    return true;
  }
  if (expected == ClientJobRegisterer::Args::kSending &&
      args->state.compare_exchange_strong(expected, ClientJobRegisterer::Args::kAbandoned)) {
    // On the wire: carried out, but nobody is woken. Stored while the record
    // is still held, so the sender, which waits for it, learns where and can
    // mark the stored copy done when the server's late answer counts it.
    if (storedOnTimeOut != nullptr) {
      offlineState.Store(request, jobId, &args->storedAt);
      *storedOnTimeOut = true;
    } else if (!offline) {
      // Refused to its hook: if the server counts it all the same, the
      // sender takes it back.
      args->withdrawLate = true;
    }
    return true;
  }
  // Finished as the time ran out: its Set is on the way; take it, so that it
  // cannot end this thread's next wait early, and use the answer.
  event.Wait();
  return take();
}

void* AppBase::SendRequests(void* self) {
  AppBase* app = static_cast<AppBase*>(self);
  ClientJobRegisterer registerer(*app);
  for (;;) {
    app->Guarded([app, &registerer] {
      app->requests.event.Wait();
      // One Set may be followed by a pass over several records; later passes
      // then find the queue empty and wait again. Each record is taken and
      // carried out inside a Work, also while the agent stops: the requests
      // queued by work under way are carried out before it ends.
      for (;;) {
        OrderlyStop::Work work(app->orderlyStop, true);
        ClientJobRegisterer::Args* args = app->requests.Pop();
        if (args == nullptr) break;
        registerer.Execute(args);
      }
    });
  }
}
