#pragma once

#include "ConnectionFilter.h"
#include "Queue.h"
#include <memory>
#include <mutex>

#include "Socket.h"
#include "TCPServer.h"

namespace kvlib {
namespace network {
namespace socket {

// Turns a listening TCP port into a stream of accepted connections, served
// in the order they were accepted. One thread runs listen (the producer),
// another takes connections with next (the consumer). A queued Socket belongs
// to the stream until next hands it over; the caller then deletes it.
class ConnectionStream : public Queue<Socket*> {
 public:
  ConnectionStream() = default;
  // Deletes (and so closes) every connection still queued.
  ~ConnectionStream();

  // Opens the TCPServer on `port` (bound to `address`) now, so that an owner
  // learns before it goes on that the port is not to be had. Throws the
  // TCPServer's Errors. Called once, before listen, by the thread that will
  // run listen or before that thread starts.
  void Bind();

  // Binds as Bind does unless Bind was called, and accepts for ever (the
  // listener is closed when it returns),
  // queueing a heap Socket per connection that `filter` (if any) admits.
  // Passing accept failures (a peer that gave up, a full descriptor table,
  // short memory, a signal) do not end the loop: the first of a burst is
  // reported through Kolvane::Report, and each is followed by a pause of
  // `acceptPauseMs` so that a failure that lasts costs no busy loop. Returns
  // only after StopAccepting, or by throwing: the TCPServer's Errors, "accept" from "M259" for any
  // other accept failure, or "sem_post" from "CEvent::Set".
  void listen();

  // Ends listen (from any other thread): the listener is shut down, so that
  // connections not yet accepted are refused, and listen returns without an
  // error once its accept fails. Connections already queued stay queued.
  // Never throws.
  void StopAccepting();

  // The oldest accepted connection, blocking while there is none; the caller
  // owns it. Throws "sem_wait" from "CEvent::Wait".
  Socket* next();

  int port = 0;
  // Where the listener binds; loopback unless an owner widens it.
  const char* address = "127.0.0.1";
  // Asked about each accepted connection before it is queued; not owned.
  ConnectionFilter* filter = nullptr;
  unsigned acceptPauseMs = 100;

 private:
  std::unique_ptr<TCPServer> server_;
  // The listening descriptor while listen runs (-1 otherwise), and whether
  // StopAccepting was called; both under mutex_, so that the descriptor is
  // never shut down after listen has closed it.
  std::mutex mutex_;
  int listening_ = -1;
  bool stopped_ = false;
};

}  // namespace socket
}  // namespace network
}  // namespace kvlib
