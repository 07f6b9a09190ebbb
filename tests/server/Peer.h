#pragma once

#include <string>

// An agent's end of a TCP connection to the accounting server, for tests:
// raw bytes out, raw lines back, every wait bounded. One thread at a time.
class Peer {
 public:
  // Connects to 127.0.0.1:`port`, from the loopback address `from` when
  // given (127.0.0.2 is another workstation); connected() tells whether it
  // worked.
  explicit Peer(int port, const char* from = nullptr);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(const std::string& bytes);
  // The next line with its LF, or "" when none came in `timeoutMs` or the
  // server closed first (closed() then says so).
  std::string ReadLine(int timeoutMs = 5000);
  // Sends `bytes` and reads one line.
  std::string Ask(const std::string& bytes, int timeoutMs = 5000);
  // Whether the server ends the connection within `timeoutMs`, without
  // sending anything more first.
  bool WaitClosed(int timeoutMs = 5000);
  bool closed() const { return closed_; }
  // Bytes received but not yet returned as a line.
  const std::string& pending() const { return buffer_; }

 private:
  // Receives once, waiting at most `timeoutMs`; false on time-out or end.
  bool Receive(int timeoutMs);

  int fd_ = -1;
  bool closed_ = false;
  std::string buffer_;
};
