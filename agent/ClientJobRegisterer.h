#pragma once

#include <atomic>

#include "CCriticalSection.h"
#include "CEvent.h"
#include "CString.h"

class AppBase;

// Carries out the requests queued for the accounting server, on the sender
// thread only: it holds the workstation's registration identifier, turns each
// request into a message of the server protocol, sends it through
// AppBase::server and, on a failure, logs it and takes the agent offline.
// Owned by the sender thread, on its stack.
class ClientJobRegisterer {
 public:
  // One queued request. Created by AppBase's enqueueing operations, owned by
  // the `requests` queue while queued and by the sender once taken; always
  // freed by the sender (Execute), also when its caller has stopped waiting.
  struct Args {
    // Where a job request stands between its caller and the sender. The
    // caller that gives up at its time limit and the sender that takes the
    // record race for it; whoever moves it first decides: a job nobody waits
    // for any more is never sent (it was stored offline or refused), and a
    // completion nobody waits for is never signalled (the caller reuses its
    // event for its next request).
    enum State : int { kQueued, kSending, kDone, kAbandoned };

    Args() = default;
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    int kind = 0;  // 0 registration, 1 job accounting, 2 job deletion
    CEvent* event = nullptr;
    CString text;
    long jobId = 0;
    short status = 0;
    CString message;
    // Held by a waiting caller while it may still read the record; the sender
    // takes and releases it before freeing the record.
    CCriticalSection lock;
    std::atomic<int> state{kQueued};
  };

  explicit ClientJobRegisterer(AppBase& app) : app(app) {}
  // Unregisters when registered.
  ~ClientJobRegisterer();
  ClientJobRegisterer(const ClientJobRegisterer&) = delete;
  ClientJobRegisterer& operator=(const ClientJobRegisterer&) = delete;

  // Carries out one request and frees the record. Throws only a failed Set of
  // the caller's event ("sem_post" from "CEvent::Set"); the record is freed
  // all the same.
  void Execute(Args* args);
  // Registers anew: not registered first, then the exchange. A refusal or a
  // failure is logged and takes the agent offline.
  void Register();
  // Sends one job (registering first when needed) and puts the reply into the
  // record; status 3 when no registration was possible or the exchange
  // failed. Wakes the waiting caller.
  void AddClientJob(Args* args);
  // Forwards a deletion request as received; no reply is read.
  void deleteJob(const CString& request);
  // Sends the unregistration when registered; failures are only logged.
  void UnRegister();

  long registrationId = 0;

 private:
  AppBase& app;
};
