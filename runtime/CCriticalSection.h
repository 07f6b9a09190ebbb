#pragma once

#include <pthread.h>

// A recursive lock: the owning thread may lock it again and needs one Unlock
// per Lock. Take it through CCriticalSection::Scope so that every path,
// the throwing ones included, releases it. Any thread.
class CCriticalSection {
 public:
  // Throws a system-call Error from "Thread::Open" naming the step that
  // failed: "mutexattr_init", "pthread_mutexattr_settype",
  // "pthread_mutex_init" or "pthread_mutexattr_destroy".
  CCriticalSection();
  ~CCriticalSection();
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  void Lock() { pthread_mutex_lock(&mutex); }
  void Unlock() { pthread_mutex_unlock(&mutex); }

  // Holds the lock for the life of the scope.
  class Scope {
   public:
    explicit Scope(CCriticalSection& section) : section(section) { section.Lock(); }
    ~Scope() { section.Unlock(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CCriticalSection& section;
  };

 private:
  pthread_mutex_t mutex;
};
