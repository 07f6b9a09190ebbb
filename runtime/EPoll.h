#pragma once

#include <sys/epoll.h>

#include "Queue.h"
#include "Socket.h"

// An event-driven alternative to the connection stream: accepted connections
// are watched with epoll and queued on `ready` only once input (or an error)
// has arrived. Each registration reports one event; a consumer that wants the
// next one Adds the socket again. A socket is registered and idle, queued, or
// with the consumer, never two at once.
//
// Threads: the accepting thread (inside Open), the Waiter thread, and the
// consumer taking from `ready`. The object must outlive its Waiter thread,
// which runs for the life of the process. Sockets still queued or watched at
// destruction are not deleted.
class EPoll {
 public:
  using Events = uint32_t;

  EPoll() = default;
  ~EPoll();
  EPoll(const EPoll&) = delete;
  EPoll& operator=(const EPoll&) = delete;

  // Creates the epoll instance, starts the Waiter thread, then accepts on
  // `listener` for ever, watching each new connection for input. A failed
  // accept or Add is reported through Kolvane::Report and accepting goes on.
  // Throws "epoll_create" from "Epoll::Open" or Thread::Open's Errors.
  void Open(Socket& listener, int size);
  // The first two steps of Open (instance and Waiter thread), for owners that
  // accept elsewhere.
  void OpenWaiter(int size);

  // Watches `socket` for `events`, its address as the user data; sets its
  // readAgain to false so reads on it never block for bytes not yet arrived.
  // Throws "epoll_ctl" from "EPoll::Add".
  void Add(Socket* socket, Events events);
  // Stops watching. Throws "epoll_ctl" from "EPoll::Delete".
  void Delete(Socket& socket);
  // Handles one reported event: hang-up or error deletes the socket (traced
  // "error event: %d"), anything else queues it on `ready`.
  void OnData(Socket* socket, unsigned int events);
  // The thread function that waits for events; ends (reported) on a failure.
  static void* Waiter(void* self);

  int fd = -1;
  Queue<Socket*> ready;
};
