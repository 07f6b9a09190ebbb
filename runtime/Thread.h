#pragma once

#include <pthread.h>

#include <cstddef>

// Stack size of every thread the system starts. Sanitizer builds need more
// room for their instrumentation and raise it through KV_THREAD_STACK_SIZE;
// nothing else changes it.
#ifndef KV_THREAD_STACK_SIZE
#define KV_THREAD_STACK_SIZE 32768
#endif
constexpr size_t kThreadStackSize = KV_THREAD_STACK_SIZE;

// Starts detached worker threads. Threads are never joined or cancelled: a
// worker ends only from inside. The object itself may be discarded once Open
// has returned.
class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs fn(arg) on a new detached thread with a kThreadStackSize stack; the
  // function's result is ignored. Throws a system-call Error from
  // "Thread::Open" naming the pthread call that failed.
  void Open(void* (*fn)(void*), void* arg);

  // For a pthread call's result: 0 does nothing; anything else throws a
  // system-call Error for `function` from "Thread::Open", with the result as
  // its code (pthread calls return their error instead of setting errno).
  static void check(int result, const char* function);

  pthread_t id{};
};
