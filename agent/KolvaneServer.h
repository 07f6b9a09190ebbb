#pragma once

#include <memory>
#include <string>
#include <vector>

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

  // Connects to `host`:`port` unless a usable connection is open. A kept
  // connection that the server ended, or on which bytes wait that no message
  // asked for (they would be read as the next reply), is closed and
  // replaced; the latter is traced. Throws what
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
  // registration identifier. A reply is one line: complete at its line feed,
  // and the fields a complete reply lacks are empty (read as 0). Throws as
  // Save, "recv" from "Socket::Read" when the whole reply takes longer than
  // replyReadTimeout (the connection is closed), or the message Error
  // "O servidor encaminhou uma resposta inválida." when the server ends the
  // connection before a needed field is complete, or the reply grows beyond
  // kMaxReplyBytes without its line feed (the connection is closed); outputs
  // already read keep their values.
  void Register(std::string& message, long& registrationId, short& status);
  // Sends a job accounting message and reads its reply: status, job
  // identifier and the message for the user (empty when a complete reply
  // lacks it; left as it is when the server ended the connection after the
  // identifier). Throws as Register.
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
  // Time limit in milliseconds of a whole reply (and of each receive, set on
  // every new connection): a server that never answers, or trickles bytes,
  // fails the exchange ("recv" from "Socket::Read") instead of holding the
  // sender thread for ever.
  unsigned long replyReadTimeout = 60000;
  // Time limit in milliseconds of connecting to one address: one that drops
  // packets must not hold the sender for the kernel's minutes of retries.
  unsigned long connectTimeout = 10000;
  // The longest reply line taken: a server streaming bytes without a line
  // feed must not grow the agent without bound.
  static constexpr size_t kMaxReplyBytes = 64 * 1024;

 private:
  // The receive limit set on the current connection, in milliseconds.
  unsigned long receiveLimit = 0;

  // Reads one reply: up to its line feed (`complete`), or to the end of the
  // stream. Returns its fields (at the end of the stream, only those a
  // separator ended). Throws as Register.
  std::vector<std::string> ReadReply(bool& complete);
  // Field `index`, empty when a complete reply lacks it; the invalid-reply
  // Error when a reply cut short by the server lacks it.
  static std::string Field(const std::vector<std::string>& fields, size_t index, bool complete);
};
