#pragma once

#include <memory>
#include <string>

#include "CCriticalSection.h"
#include "TCPClient.h"

// The agent's link to the accounting server: one TCP connection, opened when
// the first message has to go out and kept for all later ones. Four messages
// go out (registration, job accounting, job deletion, unregistration), each a
// complete line composed by the caller; the replies to registration and job
// accounting are read back field by field.
//
// The agent constructs it with `locking` false and uses it from its sender
// thread only. With `locking` true, Register, AddClientJob and deleteJob may
// be called from several threads: each holds `lock` from before its message
// goes out until its reply has been read, so no caller takes another's reply.
// Save called directly never locks.
//
// Every operation reports failure by throwing Error*; the caller owns it. The
// link stays usable afterwards: the next message connects afresh whenever the
// old connection has failed or the server has ended it.
class KolvaneServer {
 public:
  // The lock's creation may throw its system-call Errors.
  explicit KolvaneServer(bool locking);
  // Closes an open connection.
  ~KolvaneServer() = default;
  KolvaneServer(const KolvaneServer&) = delete;
  KolvaneServer& operator=(const KolvaneServer&) = delete;

  // Connects to `host`:`port` unless a usable connection is open. Throws what
  // TCPClient::Open throws, or "setsockopt(SO_RCVTIMEO)" from
  // "Socket::SetReadTimeout" (the new connection is closed then).
  void Open();
  // Sends one complete message (terminator included) and reads nothing; bytes
  // of an earlier reply still unread are dropped. Throws what Open throws
  // (nothing is sent or traced then), or "send" from "Socket::Save" (the
  // connection is closed).
  void Save(const std::string& message);
  // Sends a job deletion message as it is; no reply is read.
  void deleteJob(const std::string& message);
  // Sends a registration message and reads its reply: status, then
  // registration identifier. Throws as Save, "recv" from "Socket::Read" (also
  // when the reply takes longer than replyReadTimeout), or the message Error
  // "O servidor encaminhou uma resposta inválida." when the reply ends before
  // a field is complete; outputs already read keep their values.
  void Register(std::string& message, long& registrationId, short& status);
  // Sends a job accounting message and reads its reply: status, job
  // identifier and, when the reply carries it, the message for the user
  // (`text` is left as it is otherwise). Throws as Register.
  void AddClientJob(std::string& message, long& jobId, short& status, std::string& text);

  bool locking;
  // The current connection; its Socket buffer carries the outgoing message
  // and then the incoming reply. Each connection gets a TCPClient of its own:
  // a Socket that has met the end of a stream stays unreadable across Close
  // and Open, so a dead connection's object is never reused for the next.
  std::unique_ptr<TCPClient> client;
  CCriticalSection lock;
  std::string host;
  std::string port;
  // Time limit in milliseconds of each receive of a reply, set on every new
  // connection: a server that never answers fails the exchange ("recv" from
  // "Socket::Read") instead of holding the sender thread for ever.
  unsigned long replyReadTimeout = 60000;

 private:
  // Reads the next reply field into `field`; false when the reply ended first.
  bool NextField(std::string& field);
  // The reply field that must be there, or the invalid-reply Error.
  std::string RequiredField();
};
