/*
 * Sets up a recursive pthread mutex through a temporary attribute object, checking each step.
 */
#include "CCriticalSection.h"

#include "Thread.h"

CCriticalSection::CCriticalSection() {
  pthread_mutexattr_t attr;
  Thread::check(pthread_mutexattr_init(&attr), "mutexattr_init");
  // Must precede pthread_mutex_init: a default mutex could deadlock when its owner relocks.
  Thread::check(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE),
                "pthread_mutexattr_settype");
  Thread::check(pthread_mutex_init(&mutex, &attr), "pthread_mutex_init");
  Thread::check(pthread_mutexattr_destroy(&attr), "pthread_mutexattr_destroy");
}

CCriticalSection::~CCriticalSection() { pthread_mutex_destroy(&mutex); }
