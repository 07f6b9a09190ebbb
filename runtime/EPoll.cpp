/*
 * Accepts connections on one thread while a second waits on the epoll instance for their input. A
 * Socket travels by pointer from Open through Add into the kernel's user data, back out in Waiter,
 * and through OnData onto `ready`. OnData ends the registration before queueing, so the consumer
 * can Add the socket again without a clash.
 */
#include "EPoll.h"

#include <sys/socket.h>
#include <unistd.h>

#include "Error.h"
#include "Hooks.h"
#include "Thread.h"
#include "Tracer.h"

EPoll::~EPoll() {
  if (fd != -1) ::close(fd);
}

void EPoll::OpenWaiter(int size) {
  fd = epoll_create(size);
  if (fd < 0) {
    Error* error = new Error(1, "epoll_create", "Epoll::Open");
    fd = -1;
    throw error;
  }
  // The new thread reads `fd` at once, so the instance must exist before it starts.
  Thread waiter;
  waiter.Open(&EPoll::Waiter, this);
}

void EPoll::Open(Socket& listener, int size) {
  OpenWaiter(size);
  for (;;) {
    try {
      const int accepted = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) throw new Error(1, "accept", "Epoll::Open");
      Socket* socket = new Socket(accepted);
      try {
        Add(socket, EPOLLIN);
      } catch (Error*) {
        // Add failed, so no other thread holds this socket; deleting it closes the connection, and
        // the outer handler reports the Error.
        delete socket;
        throw;
      }
    } catch (Error* error) {
      Kolvane::Report(error);
    }
  }
}

void EPoll::Add(Socket* socket, Events events) {
  // Must precede epoll_ctl: once registered, the socket may reach the consumer, and even be
  // deleted, before that call returns.
  socket->readAgain = false;
  struct epoll_event event;
  event.events = events;
  event.data.ptr = socket;
  if (epoll_ctl(fd, EPOLL_CTL_ADD, socket->fd, &event) != 0)
    throw new Error(1, "epoll_ctl", "EPoll::Add");
}

void EPoll::Delete(Socket& socket) {
  // A non-null event keeps kernels before 2.6.9 content; newer ones ignore it.
  struct epoll_event unused {};
  if (epoll_ctl(fd, EPOLL_CTL_DEL, socket.fd, &unused) != 0)
    throw new Error(1, "epoll_ctl", "EPoll::Delete");
}

void EPoll::OnData(Socket* socket, unsigned int events) {
  // One event per registration: whoever serves the socket Adds it again.
  Delete(*socket);
  if (events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
    Kolvane::Tracer("Epoll").print("error event: %d", events);
    delete socket;
    return;
  }
  // Set before Push, which gives the socket away; GetIdentifier receives more only while
  // `readable` is true.
  socket->readable = (events & (EPOLLIN | EPOLLPRI)) != 0;
  socket->writable = (events & EPOLLOUT) != 0;
  ready.Push(socket);
}

void* EPoll::Waiter(void* self) {
  EPoll* poll = static_cast<EPoll*>(self);
  struct epoll_event events[256];
  for (;;) {
    const int count = epoll_wait(poll->fd, events, 256, -1);
    if (count < 0) {
      Kolvane::Report(new Error(1, "epoll_wait", "Epoll:Waiter"));
      return nullptr;
    }
    try {
      for (int i = 0; i < count; ++i)
        poll->OnData(static_cast<Socket*>(events[i].data.ptr), events[i].events);
    } catch (Error* error) {
      Kolvane::Report(error);
      return nullptr;
    } catch (...) {
      // Nothing may leave a thread function.
      Kolvane::Report(new Error("Ocorreu uma exceção não tratada."));
      return nullptr;
    }
  }
}
