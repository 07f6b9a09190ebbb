#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Error.h"
#include "Socket.h"

// An outgoing IPv4 TCP connection. Used by one thread.
class TCPClient : public Socket {
 public:
  TCPClient() = default;

  // Connects to `host` (a name, or a dotted address when it starts with a
  // digit, which is then never looked up) and `port` (number or service).
  // Tries each resolved address in turn; each failed address is reported
  // through Kolvane::Report and the next is tried. Throws ErrorAI for a failed
  // resolution, or the message Error "Não foi possível conectar ao servidor
  // informado.Verifique mensagens anteriores neste log." when no address
  // connects; the socket is closed whenever it throws.
  // Each connect is bounded by connectTimeout (a failed "connect" with
  // ETIMEDOUT, reported like any other failed address).
  void Open(std::string& host, std::string& port);

  // Milliseconds one address may take to connect: one that drops packets
  // must not hold the caller for the kernel's minutes of retries.
  unsigned long connectTimeout = 10000;
  // When set, each failed address's Error is kept here for the caller to
  // report or drop, instead of being reported at once.
  std::vector<std::unique_ptr<Error>>* failures = nullptr;

 private:
  // A failed address's Error, reported or kept as `failures` says.
  void Fail(Error* error);
};
