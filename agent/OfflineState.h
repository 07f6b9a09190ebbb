#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <string>

#include "CCriticalSection.h"
#include "CString.h"
#include "JobLog.h"

class AppBase;

// The agent's offline state machine: the online flag, the offline jobs file
// and the synchronisation run that replays it, under one lock.
//
// Online means live jobs go to the server; offline means they are stored. The
// invariant that keeps every stored job accounted: whenever the jobs file may
// hold an unsent record, a run is active (or its start has failed and was
// reported; the next Store or change to offline tries again). Store appends
// and makes sure of a run in one hold of the lock, so no run can drain and
// delete the file between a caller's "offline, so store" and its record. A
// run ends only when it finds no unsent record: it then deletes the file, sets
// the state online and ends, all in one hold of the lock. Any failure on the
// way (an I/O error, a thrown Error, a status 3) is reported and tried again
// after the retry pause; a record whose sent byte is neither 0 nor 1 is copied
// byte for byte to jobs.damaged beside the jobs file, reported, marked done,
// and the replay goes on.
//
// Lock: `lock` guards every member below it. It is taken after a request
// record's lock (a caller that gave up stores while holding its record) and
// before the events log's lock; it is never held during network traffic or
// while waiting for the sender. Any thread; one instance, AppBase::offline,
// lives as long as the process.
class OfflineState {
 public:
  // `app` gives the configuration (jobLogPath, syncRetryInterval), the
  // request queue for replays and the events log. Throws the lock's Errors.
  explicit OfflineState(AppBase& app);
  OfflineState(const OfflineState&) = delete;
  OfflineState& operator=(const OfflineState&) = delete;

  // One reading of the state; callers decide on it once.
  bool Online() const { return online.load(); }

  // Sets the state. A change to offline makes sure a run is active (one run
  // at a time, so two changes start one). Never throws: a failed thread start
  // is reported in the events log.
  void SetOnline(bool value);
  // At start-up: when the jobs file exists, goes offline with a run that
  // reads at once (no first pause).
  void CheckOffline();
  // Appends the request to the jobs file durably (the directory too when the
  // file is new), sets jobId to -1, and makes sure a run will replay it
  // within the retry pause, whatever the state. `place`, when given, receives
  // where it was stored. Throws the file's Errors, or the size message for a
  // request over 2047 bytes (the file is opened or created first).
  void Store(const CString& request, long& jobId, JobLog::Place* place = nullptr);
  // The next unsent record; when there is none, deletes the file and sets the
  // state online. A damaged record stops it with the format message. Throws
  // the file's Errors.
  bool ReadJob(JobLog::Record& record);
  // A hook's deletion while offline: the matching stored job that is not
  // being replayed right now (same job id, user, printer and host) is marked
  // taken, so that it is never replayed; without one, the deletion is stored
  // as a withdrawal record (JobLog::Record) and sent in its place in the
  // order. Either is logged. Returns false, doing nothing, when the state is
  // online (the caller sends it). Throws the file's Errors, or the size
  // message.
  bool Withdraw(const CString& request);
  // Marks the record ReadJob last returned as sent. Throws the file's Errors.
  void SetSent();
  // Whether the record at `place` is still unsent in the current jobs file
  // (false for a file deleted or replaced since). Throws the file's Errors.
  bool IsPending(const JobLog::Place& place);
  // After a late answer that was not status 3 to a job its caller stored at
  // `place`: marks that record done so that no replay sends it again. Returns
  // whether it marked it (false: already done, or another file now). Throws
  // the file's Errors.
  bool MarkDone(const JobLog::Place& place);

  // Takes the lock for the rest of the process, just before it exits: a
  // write of the jobs file under way ends first, and none begins after.
  void HoldForExit() { lock.Lock(); }

  // The run's body, on its own thread (`self` is the OfflineState). Ends only
  // once the file is drained; everything else is retried after the pause.
  static void* Run(void* self);

  // The next retry pause, in milliseconds: drawn between half the configured
  // pause (syncRetryInterval) and all of it. A server outage takes a whole
  // fleet offline within the same few seconds; with a fixed pause every
  // agent would come back to the server in the same second. Called by the
  // run's thread only (one run at a time).
  unsigned long NextPauseMs();

  // Where damaged records go: "jobs.damaged" beside the jobs file.
  std::string DamagedPath() const;

  // Starts a run's thread: Thread::Open. Tests replace it to make the start
  // fail; it throws Thread::Open's Errors.
  static void StartThread(void* (*body)(void*), void* arg);
  using Starter = void (*)(void* (*body)(void*), void* arg);
  std::atomic<Starter> startRun{&OfflineState::StartThread};

 private:
  // Starts a run unless one is active. Called with `lock` held; reports a
  // failed thread start instead of throwing.
  void EnsureRun();
  // One step of a run: marks a replayed record left unmarked by a failure,
  // then reads the next record and replays it (or keeps it when damaged).
  // Returns true once the file is drained (state online, run over). Throws
  // whatever failed; the run reports it and tries again after the pause.
  bool Step();
  // Replays one record until the server takes it (status 3: again after the
  // pause). Returns false when it was not taken and the agent stops.
  bool Replay(const JobLog::Record& record, const JobLog::Place& place);
  // Copies a damaged record to DamagedPath() durably and reports it. Throws
  // "open", "write" or "fdatasync" from "OfflineState::KeepDamaged".
  void KeepDamaged(const JobLog::Record& record, int64_t offset);
  // Marks a replayed record taken (a withdrawal: sent). Called with `lock`
  // held; throws the file's Errors.
  void Mark(int64_t offset, bool withdrawal);
  // Opens the jobs file if needed. Called with `lock` held.
  void OpenFile();
  // Sleeps the next retry pause (NextPauseMs); returns false, at once, when
  // the agent stops.
  bool Pause();

  AppBase& app;
  CCriticalSection lock;
  // Written under `lock`; read anywhere.
  std::atomic<bool> online{true};
  JobLog jobLog;
  // A run's thread exists (or is being started).
  bool running = false;
  // The next run reads at once instead of pausing first (CheckOffline).
  bool readAtOnce = false;
  // A replayed record whose sent mark failed; the run marks it before going on.
  int64_t unmarked = -1;
  bool unmarkedWithdrawal = false;
  // The record a run is replaying now (-1: none): a withdrawal must not mark
  // it, since the server may be taking it this moment.
  int64_t replaying = -1;
  // Draws the pauses; seeded differently on every agent and every start.
  std::minstd_rand jitter;
};
