#include "CEvent.h"

#include <cerrno>
#include <ctime>

#include "Error.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
#endif

namespace {

// ThreadSanitizer knows sem_post and sem_wait but not sem_clockwait. Unless it
// is told that a timed wait took a Set, it misses that the waiter sees what the
// setting thread wrote before Set, and reports a race on every hand-over made
// through Wait(timeout). The address is the one its sem_post releases.
void TookSet(sem_t* semaphore) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(semaphore);
#else
  (void)semaphore;
#endif
}

}  // namespace

CEvent::CEvent() {
  if (sem_init(&semaphore, 0, 0) != 0) throw new Error(1, "sem_init", "CEvent::Create");
}

CEvent::~CEvent() { sem_destroy(&semaphore); }

void CEvent::Set() {
  if (sem_post(&semaphore) != 0) throw new Error(1, "sem_post", "CEvent::Set");
}

void CEvent::Wait() {
  // Retry on EINTR: a signal must not end a wait.
  while (sem_wait(&semaphore) != 0) {
    if (errno != EINTR) throw new Error(1, "sem_wait", "CEvent::Wait");
  }
}

bool CEvent::Wait(unsigned long timeout) {
  if (timeout == kInfinite) {
    Wait();
    return true;
  }
  struct timespec deadline;
  if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0)
    throw new Error(1, "clock_gettime", "CEvent::Wait(timeout)");
  deadline.tv_sec += static_cast<time_t>(timeout / 1000);
  for (;;) {
    if (sem_clockwait(&semaphore, CLOCK_MONOTONIC, &deadline) == 0) {
      TookSet(&semaphore);
      return true;
    }
    if (errno == ETIMEDOUT) return false;
    if (errno != EINTR) throw new Error(1, "sem_timedwait", "CEvent::Wait(timeout)");
  }
}
