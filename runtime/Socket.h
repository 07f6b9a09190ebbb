#pragma once

#include <chrono>
#include <string>

#include "CString.h"

// A connected TCP stream socket with one message buffer, and the framing of
// every conversation of the system: fields separated by a tab (0x09), a
// message ended by a line feed (0x0A), bytes sent unchanged, no escaping.
// One buffer serves both directions: a writer Clears, Adds fields, Ends and
// Saves; a reader takes fields with GetIdentifier or Reads whole messages.
//
// A Socket owns its descriptor; destroying it closes the connection. Sockets
// handed between threads are heap objects passed by pointer, and whoever takes
// one from a queue deletes it. Used by one thread at a time.
class Socket {
 public:
  // Adopts an accepted descriptor. Traces "attach: %d".
  explicit Socket(int fd);
  // A socket without descriptor, for TCPClient and TCPServer. Traces "create".
  Socket();
  // Traces "destroy", then closes.
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Appends one field, preceded by the separator unless it is the first since
  // the buffer was emptied. Never writes the terminator.
  void Add(const char* field);
  void End() { buffer += terminator; }
  // Empties the buffer and resets the read position and the field flag.
  void Clear() {
    buffer.clear();
    pos = 0;
    hasField = false;
  }

  // Sends the whole buffer, which stays as it is. Returns true once every
  // byte has gone out; throws "send" from "Socket::Save" on failure (the
  // socket is closed first). A peer that has gone never raises SIGPIPE.
  bool Save();
  // One receive of at most 2048 bytes appended to the buffer. Returns false at
  // end of stream; throws "recv" from "Socket::Read" on failure, a signal or
  // an expired read time limit or deadline included (the socket is closed
  // first).
  bool Read();
  // Takes the next field of the incoming message into `field`, receiving more
  // bytes while readable. Returns false, with the read position restored and
  // `field` unchanged, when the bytes run out before a delimiter and no more
  // can come. Throws as Read.
  bool GetIdentifier(CString& field);
  // Traces "closing: %d", empties the buffer, closes the descriptor if any.
  // Closing twice is harmless.
  void Close();

  // Bounds every later receive to `milliseconds` (0: no limit); an expired
  // limit fails the receive as above. Throws "setsockopt(SO_RCVTIMEO)" from
  // "Socket::SetReadTimeout".
  void SetReadTimeout(unsigned long milliseconds);
  // Bounds all later reading as a whole, however the bytes trickle in: a
  // receive waits at most until `when`; once it has passed, a receive takes
  // only bytes already waiting and otherwise fails (ETIMEDOUT) as above.
  void SetDeadline(std::chrono::steady_clock::time_point when) { deadline = when; }

  // When the descriptor was adopted (for an accepted connection, its accept).
  const std::chrono::steady_clock::time_point attachedAt = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  bool hasField = false;
  int fd = -1;
  int pos = 0;
  char terminator = '\n';
  char separator = '\t';
  std::string buffer;
  bool readable = true;
  bool writable = true;
  bool readAgain = true;

 private:
  // Waits, at most until the deadline, for something to receive.
  void AwaitBytes();
};
