#pragma once

#include <unistd.h>

#include <atomic>

#include "CCriticalSection.h"
#include "CEvent.h"
#include "CString.h"
#include "HookWait.h"
#include "JobLog.h"

// One request for the sender thread, and its hand-off between the thread that
// queues it (the caller) and the sender. Registrations and deletions are
// fire and forget: the queue owns the record until the sender takes it, then
// the sender carries it out and frees it. A job accounting request
// (kind 1) has a caller that waits for it, and goes through these states:
//
//   kQueued    In the queue, not yet taken. The queue owns the record; the
//              caller holds `lock`. The job has not gone out.
//   kSending   The sender has taken it (kQueued -> kSending) and owns it; the
//              message may be on the wire. The caller still holds `lock` and
//              may read the record until it releases it.
//   kDone      The sender has put the answer in (kSending -> kDone) and Set
//              `event`, and no longer touches the record: the caller owns
//              it, reads the answer, releases `lock` and frees it.
//   kAbandoned The caller's time ran out first and it moved the record here:
//              from kQueued, the sender drops the record unsent; from
//              kSending, the exchange goes on and its answer is nobody's.
//
// Who decides: the caller and the sender race with compare-and-swap on
// `state`; whoever moves the record first wins. On every path but kDone the
// sender frees the record, only after taking and releasing `lock`, so never
// while the caller still holds it; a record in kDone is freed by its caller.
//
// How often the job goes out:
//   - answered in time (kDone): exactly once; the answer is the verdict.
//   - given up in kQueued: at most once by this record (never); the caller
//     stores the job (then the replay sends it, at least once) or refuses it.
//   - given up in kSending: the server may have counted it. A caller that
//     stores the job writes `storedAt` before releasing `lock`; the sender
//     waits for `lock`, and on a late answer with a status other than 3 marks
//     that stored record (`storedAt`) done before anything can replay it: exactly once.
//     With status 3 or no answer the stored record stays and is replayed: at
//     least once (twice only when the server counted a job it answered 3 to,
//     or the agent dies between the answer and the mark).
//   - a hook's job whose hook has gone when the sender takes it: dropped
//     unsent (`hookGone`, kSending -> kDone); never sent, never stored.
//   - given up in kSending and refused to its hook (no storedAt, and
//     `withdrawLate` set by the caller under `lock`): a late answer that
//     counted it is withdrawn at once with the job's deletion message.
//   - a replay (offline flag 1, no time limit): `replayOf` names the stored
//     record; the sender sends it only while that record is still unsent, so a
//     record marked done by a late answer is not sent again.
struct RequestRecord {
  enum State : int { kQueued, kSending, kDone, kAbandoned };

  RequestRecord() = default;
  ~RequestRecord() {
    if (hook.fd >= 0) close(hook.fd);
  }
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;

  int kind = 0;  // 0 registration, 1 job accounting, 2 job deletion
  CEvent* event = nullptr;
  CString text;
  long jobId = 0;
  short status = 0;
  CString message;
  // For a replay, the stored record it sends: written before queueing, only
  // read afterwards.
  JobLog::Place replayOf;
  // Where the caller stored the job after giving up in kSending: written by
  // the caller under `lock`, read by the sender after taking `lock`.
  JobLog::Place storedAt;
  // Written by a caller that gave up in kSending and refuses the job to its
  // hook, under `lock`; read by the sender after taking `lock`.
  bool withdrawLate = false;
  // A hook's job: a duplicate of the hook's connection (owned, closed with the
  // record) and its deadline, written before queueing. The sender drops the
  // job unsent when the hook has gone, and says so in `hookGone` (written
  // before kDone).
  HookWait hook;
  bool hookGone = false;
  // Held by a waiting caller while it may still read or write the record.
  CCriticalSection lock;
  std::atomic<int> state{kQueued};
};
