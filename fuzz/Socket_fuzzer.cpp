// The message framing: the fields Socket::GetIdentifier takes from a stream
// that arrives in pieces of any size. Each piece travels as one datagram of a
// SOCK_SEQPACKET socket pair, so each receive gets exactly one piece and the
// split points are the fuzzer's, not the kernel's. Every field must be the
// bytes of the stream up to the next tab or line feed, in order.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "CString.h"
#include "Error.h"
#include "Socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool readAgain = input.ConsumeBool();
  std::vector<std::string> pieces;
  std::string stream;
  while (input.remaining_bytes() > 0) {
    // Never empty: an empty datagram would read as the end of the stream.
    std::string piece = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(1, 2048));
    if (piece.empty()) break;
    stream += piece;
    pieces.push_back(std::move(piece));
  }

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) abort();
  // A writer of its own: the socket queues only a few datagrams. It stops
  // when the reader has closed its end.
  std::thread writer([&pieces, fd = pair[1]] {
    for (const std::string& piece : pieces)
      if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
    close(fd);
  });

  size_t taken = 0;  // bytes of the stream the fields so far stood for
  {
    Socket reader(pair[0]);
    reader.readAgain = readAgain;
    CString field;
    bool failed = false;
    try {
      while (reader.GetIdentifier(field)) {
        if (stream.compare(taken, field.size(), field) != 0) abort();
        taken += field.size();
        if (taken >= stream.size() || (stream[taken] != '\t' && stream[taken] != '\n')) abort();
        ++taken;
      }
    } catch (Error* error) {
      delete error;
      failed = true;
    }
    // What is left was read to the end of the stream: it holds no delimiter.
    if (readAgain && !failed && stream.find_first_of("\t\n", taken) != std::string::npos) abort();
  }
  writer.join();
  return 0;
}
