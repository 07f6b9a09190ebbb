#pragma once

#include <semaphore.h>

// A counting event: the count is the number of Set calls not yet consumed by
// a Wait. One thread (or several) Sets, another Waits. Any thread.
class CEvent {
 public:
  // Passed to Wait(timeout) for no limit.
  static constexpr unsigned long kInfinite = static_cast<unsigned long>(-1);

  // Throws a system-call Error for "sem_init" from "CEvent::Create".
  CEvent();
  ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  // Adds one to the count. Throws "sem_post" from "CEvent::Set".
  void Set();
  // Takes one from the count, sleeping while it is 0; signals do not end the
  // wait. Throws "sem_wait" from "CEvent::Wait".
  void Wait();
  // As Wait(), for at most `timeout` milliseconds counted in whole seconds
  // (the part below one second is dropped). Returns false when the time ran
  // out. The deadline follows the monotonic clock, so setting the wall clock
  // neither stretches nor cuts a wait. Throws "clock_gettime" or
  // "sem_timedwait" from "CEvent::Wait(timeout)".
  bool Wait(unsigned long timeout);

 private:
  sem_t semaphore;
};
