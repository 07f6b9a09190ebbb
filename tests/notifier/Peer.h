#pragma once

#include <string>

// The sending side of a notification connection, as a test drives it: raw
// bytes over a real TCP connection to the loopback address. Every wait is
// bounded. Used by one thread.
class Peer {
 public:
  Peer() = default;
  // Closes the connection if still open.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Connects to 127.0.0.1:`port`; false (errno kept) when refused.
  bool Connect(int port);
  // Writes all of `bytes`; false on failure.
  bool Send(const std::string& bytes);
  // Ends the stream towards the notifier, keeping the connection.
  void EndStream();
  // Closes normally.
  void Close();
  // Closes with a reset instead of an orderly end of stream.
  void Reset();
  // Waits at most `timeoutMs` for the other side to close. True when it did
  // without sending anything: the notifier never answers.
  bool ClosedByOtherSide(int timeoutMs);

  int fd = -1;
};
