#pragma once

#include <deque>

#include "CCriticalSection.h"
#include "CEvent.h"

// A first-in, first-out queue that hands pointers from producer threads to a
// consumer: a deque guarded by a recursive lock, and an event whose count is
// the number of entries put in and not yet taken. A queued pointer belongs to
// the queue; Pop and Next hand it to the caller. Any thread.
//
// The lock guards only the deque: it is never held while waiting.
template <typename T>
class Queue {
 public:
  // Throws the lock's and the event's creation Errors.
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends and signals; throws "sem_post" from "CEvent::Set" (the lock is
  // released on every path).
  void Push(T item) {
    CCriticalSection::Scope hold(lock);
    items.push_back(item);
    event.Set();
  }

  // Removes and returns the oldest entry, or a null pointer when empty.
  T Pop() {
    CCriticalSection::Scope hold(lock);
    if (items.empty()) return nullptr;
    T item = items.front();
    items.pop_front();
    return item;
  }

  // Waits for an entry (signals are waited through), then takes the oldest.
  // Throws "sem_wait" from "CEvent::Wait".
  T Next() {
    event.Wait();
    return Pop();
  }

  std::deque<T> items;
  CCriticalSection lock;
  CEvent event;
};
