#include "CEvent.h"

#include <cerrno>
#include <ctime>

#include "Error.h"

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
    if (sem_clockwait(&semaphore, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno == ETIMEDOUT) return false;
    if (errno != EINTR) throw new Error(1, "sem_timedwait", "CEvent::Wait(timeout)");
  }
}
