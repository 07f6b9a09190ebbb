#pragma once

#include <cstddef>
#include <string>

#include "ConnectionStream.h"
#include "Notifier.h"

// The notifier's service: accepts print-status messages on a TCP port and
// shows each as a desktop notification. One connection carries one message
// of three fields, summary, body and icon (tab-separated, ended by a line
// feed); nothing is ever sent back.
//
// Threads: Start runs the accept loop on a detached listener thread, which
// queues connections on `stream`; the thread that calls Serve (the program's
// main thread, the only one that calls libnotify) takes them one at a time in
// arrival order. The listener uses `stream` for the life of the process, so
// once Start has returned the object must never be destroyed.
class NotificationServer {
 public:
  static constexpr int kDefaultPort = 7001;
  // How long a notification stays on the desktop.
  static constexpr unsigned int kShowSeconds = 10;
  // Time limit, in milliseconds, of a whole message from its connection's
  // turn on, and its largest size in bytes, delimiters included.
  static constexpr unsigned long kDefaultReadLimit = 5000;
  static constexpr size_t kMaxMessageBytes = 64 * 1024;

  // Listens on `port` once started (0: a port the system chooses), on the
  // loopback address only: the one sender is the agent on this workstation,
  // so nothing is offered to the network. Throws the connection stream's
  // creation Errors.
  explicit NotificationServer(int port);
  virtual ~NotificationServer() = default;
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // Starts the listener thread. If the port cannot be bound, or accept fails
  // later, that thread ends silently and nothing more is accepted. Throws
  // Thread::Open's Errors.
  void Start();

  // Traces "processing requests!", then serves connections for ever.
  [[noreturn]] void Serve();

  // Serves one connection: waits for the next one, reads the three fields
  // and shows them, then closes it. A connection that ends, fails, stalls or
  // passes the size limit before the third field shows nothing. Text that is
  // not valid UTF-8 is shown with U+FFFD for each invalid sequence. Never
  // throws: errors of this connection (or of the wait for it) are discarded.
  void ServeOne();

  // Sets the time limit of a whole message (0: none), counted from when its
  // connection is taken. The agent sends its three fields at once, so a peer
  // that keeps a connection open without finishing its message, or sends it
  // a byte at a time, is dropped after this limit instead of holding up
  // every later notification.
  void SetReadLimit(unsigned long milliseconds) { readLimit = milliseconds; }

  kvlib::network::socket::ConnectionStream stream;

 protected:
  // Shows one complete message; the result is not looked at. Tests put
  // something else in libnotify's place.
  virtual bool Show(const char* summary, const char* body, const char* icon);

 private:
  // Reads one message's three fields into `fields` within the time and size
  // limits. Returns false when the connection ends, or a limit passes,
  // first. Throws "recv" from "Socket::Read" or "poll" from
  // "NotificationServer::ReadMessage" on a failed receive.
  bool ReadMessage(Socket& connection, std::string fields[3]);

  unsigned long readLimit = kDefaultReadLimit;
  size_t maxMessageBytes = kMaxMessageBytes;
  kvlib::notification::Notifier notifier;
};
