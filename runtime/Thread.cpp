/*
 * Starts a detached pthread from an attribute object, passing each pthread result through check,
 * which turns a failure into a thrown Error.
 */
#include "Thread.h"

#include <cerrno>

#include "Error.h"

void Thread::check(int result, const char* function) {
  if (result == 0) return;
  errno = result;
  throw new Error(1, function, "Thread::Open");
}

void Thread::Open(void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  check(pthread_attr_init(&attr), "pthread_attr_init");
  check(pthread_attr_setstacksize(&attr, kThreadStackSize), "pthread_attr_setstacksize");
  // Detached from creation, the thread gives back its resources when it ends, without a join.
  check(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED), "pthread_attr_setdetachstate");
  check(pthread_create(&id, &attr, fn, arg), "pthread_create");
  check(pthread_attr_destroy(&attr), "pthread_attr_destroy");
}
