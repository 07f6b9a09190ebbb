#pragma once

#include "CString.h"
#include "RequestRecord.h"

class AppBase;

// Carries out the requests queued for the accounting server, on the sender
// thread only: it holds the workstation's registration identifier, turns each
// request into a message of the server protocol, sends it through
// AppBase::server and, on a failure, logs it and takes the agent offline.
// Owned by the sender thread, on its stack.
class ClientJobRegisterer {
 public:
  // One queued request; its hand-off and ownership are in RequestRecord.h.
  using Args = RequestRecord;

  explicit ClientJobRegisterer(AppBase& app) : app(app) {}
  // Unregisters when registered.
  ~ClientJobRegisterer();
  ClientJobRegisterer(const ClientJobRegisterer&) = delete;
  ClientJobRegisterer& operator=(const ClientJobRegisterer&) = delete;

  // Carries out one request and frees the record, once its caller (if any)
  // has released it; a record answered in time is freed by its caller.
  // Throws only a failed Set of the caller's event ("sem_post" from
  // "CEvent::Set"); the record is freed all the same.
  void Execute(Args* args);
  // Registers anew: not registered first, then the exchange. A refusal or a
  // failure is logged and takes the agent offline.
  void Register();
  // Sends one job (registering first when needed) and puts the reply into the
  // record; status 3 when no registration was possible or the exchange
  // failed. Wakes the waiting caller. A replay whose stored record is no
  // longer unsent is not sent (status 0). After a late answer (the caller
  // gave up while the job was on the wire), marks the caller's stored copy
  // done, or withdraws a job the caller refused, unless the status is 3. A
  // job whose hook has gone is not sent (hookGone). Returns true when the answer went to a
  // waiting caller in time: the record is then the caller's to free, and
  // must not be touched again.
  bool AddClientJob(Args* args);
  // Forwards a deletion request as received; no reply is read. Returns
  // whether it was sent (a failure is logged and takes the agent offline;
  // Execute then keeps a hook's deletion for later).
  // A deletion record with an event (a replayed withdrawal) gets status 0
  // (sent) or 3 and is handed back to its caller like a job's.
  bool deleteJob(const CString& request);
  // Sends the unregistration when registered; failures are only logged.
  void UnRegister();

  long registrationId = 0;

 private:
  // A deletion that could not be sent: handed to the offline state
  // (OfflineState::Withdraw), which keeps it for the server; logged.
  void KeepWithdrawal(const CString& request);
  // A late answer (not status 3) to a live job its caller refused to the
  // hook: the server counted a job that will not print, so its deletion
  // message goes out at once (built from the job's fields), and it is logged.
  void WithdrawLate(const Args& args);
  // False for a replay whose stored record is no longer unsent (marked done by
  // a late answer, or its file gone): it must not be sent again.
  bool StillPending(const Args* args);

  AppBase& app;
};
