#include "ConnectionStream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "Error.h"
#include "Hooks.h"
#include "TCPServer.h"
#include "Tracer.h"

namespace kvlib {
namespace network {
namespace socket {

namespace {

// Failures of accept that say nothing about the listening socket itself: the
// peer gave up before it was taken, a signal came, a firewall or security
// module turned it away, or the process or system ran short of descriptors or
// memory for a while. The next accept may well succeed.
bool Passing(int code) {
  switch (code) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Waits at most `milliseconds` for a connection to accept on `fd`; returns
// whether one is there. A failure of the wait itself is left to accept.
bool AwaitConnection(int fd, int milliseconds) {
  struct pollfd ready = {fd, POLLIN, 0};
  const int n = poll(&ready, 1, milliseconds);
  return n != 0;
}

}  // namespace

ConnectionStream::~ConnectionStream() {
  while (Socket* queued = Pop()) delete queued;
}

void ConnectionStream::Bind() {
  // Made here, not with the stream: a stream that never binds has no
  // listener to make or close.
  server_.reset(new TCPServer);
  try {
    server_->Open(port, address);
  } catch (...) {
    server_.reset();
    throw;
  }
}

void ConnectionStream::listen() {
  if (!server_) Bind();
  // The listener closes when the loop ends, whichever way.
  const std::unique_ptr<TCPServer> owned(std::move(server_));
  TCPServer& server = *owned;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopped_) return;
    listening_ = server.fd;
  }
  // Forgets the descriptor before `owned` closes it, whichever way the loop
  // ends (declared after it, so it runs first).
  struct Forget {
    ConnectionStream* stream;
    ~Forget() {
      std::lock_guard<std::mutex> hold(stream->mutex_);
      stream->listening_ = -1;
    }
  } forget{this};
  // Traced once per queued connection, not per refused one or per failed
  // accept: neither a flood of strangers nor a lasting failure may fill the
  // log with trace lines.
  bool traced = false;
  bool failing = false;
  for (;;) {
    if (!traced) Kolvane::Tracer("ConnectionStream").print("waiting connection");
    traced = true;
    if (filter != nullptr) {
      const int due = filter->DueInMs();
      if (due >= 0 && !AwaitConnection(server.fd, due)) {
        filter->Due();
        continue;
      }
    }
    const int accepted = accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      Error* error = new Error(1, "accept", "M259");
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stopped_) {
          // Shut down by StopAccepting: the end asked for, not a failure.
          delete error;
          return;
        }
      }
      if (!Passing(static_cast<int>(error->code))) throw error;
      if (failing)
        delete error;
      else
        Kolvane::Report(error);
      failing = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(acceptPauseMs));
      continue;
    }
    failing = false;
    if (filter != nullptr && !filter->Admit(accepted)) {
      close(accepted);
      continue;
    }
    Kolvane::Tracer("ConnectionStream").print("queueing new connection");
    Push(new Socket(accepted));
    traced = false;
  }
}

void ConnectionStream::StopAccepting() {
  std::lock_guard<std::mutex> hold(mutex_);
  stopped_ = true;
  // Wakes the accept (or the filter's wait) with a failure, and refuses
  // the connections still in the backlog.
  if (listening_ >= 0) shutdown(listening_, SHUT_RDWR);
}

Socket* ConnectionStream::next() { return Next(); }

}  // namespace socket
}  // namespace network
}  // namespace kvlib
