#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "CrashLedger.h"

namespace kvcrash {

// Printing hooks that keep asking the agent's port (127.0.0.1:7002) to
// account jobs, each with an identifier no other job of the run has, one
// request per connection, and note what each was told. A hook whose
// connection is refused (the agent is down) waits for the next AgentUp
// before it tries again.
//
// Start, AgentUp, Stop and Outcomes are called from one thread; the hook
// threads (32 KiB stacks) share the counters and the outcomes under `lock`.
class HookClients {
 public:
  // `paceMs`: each hook waits a random 0..paceMs ms between its jobs, so
  // that the jobs spread over the agent's life instead of flooding it.
  HookClients(unsigned count, unsigned long seed, unsigned paceMs, std::string host);
  ~HookClients();
  HookClients(const HookClients&) = delete;
  HookClients& operator=(const HookClients&) = delete;

  // Starts the threads; false (with the reason) when one cannot start.
  bool Start(std::string& error);
  // Tells the waiting hooks that an agent listens again.
  void AgentUp();
  // Asks every hook to stop after its current job, and waits for them.
  void Stop();
  std::vector<HookOutcome> Outcomes();
  // One more job, sent from the calling thread (after Stop), noted like the
  // others.
  HookOutcome SendOne();

 private:
  struct Hook {
    HookClients* owner;
    unsigned long seed;
    unsigned number;
  };
  static void* Run(void* hook);
  void Loop(const Hook& hook);
  HookOutcome Send(long job, unsigned number);

  const unsigned count;
  const unsigned long seed;
  const unsigned paceMs;
  const std::string host;
  std::vector<Hook> hooks;
  std::vector<pthread_t> threads;

  std::mutex lock;
  std::condition_variable changed;
  // Guarded by `lock`.
  unsigned long generation = 0;
  bool stopping = false;
  long nextJob = 1000001;
  std::vector<HookOutcome> outcomes;
};

}  // namespace kvcrash
