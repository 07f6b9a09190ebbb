// The server's replies: KolvaneServer::Register or AddClientJob (the first
// byte chooses) reading any bytes back from the server. The connection is one
// end of a socket pair adopted as the open connection; a thread at the other
// end takes the message and then sends the whole reply (bytes waiting before
// the message goes out would be unasked ones, which cost the connection), and
// the end stays open (a connection whose server has ended it is replaced
// before the next message), so a reply without a line feed ends at the reply
// time limit, made short here.
// The request must reach the server intact; an exchange that succeeds read
// one line: its status and identifier are the line's first two fields (empty
// when missing), numbers read as strtol reads them and cut to the width they
// travel in, and the message for the user is its third field, or empty.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Error.h"
#include "KolvaneServer.h"

namespace {

// The fields of the reply's first line; false when it has no line feed.
bool Fields(const std::string& reply, std::vector<std::string>& fields) {
  const size_t end = reply.find('\n');
  if (end == std::string::npos) return false;
  size_t start = 0;
  for (size_t tab; (tab = reply.find('\t', start)) < end; start = tab + 1)
    fields.push_back(reply.substr(start, tab - start));
  fields.push_back(reply.substr(start, end - start));
  while (fields.size() < 3) fields.emplace_back();
  return true;
}

long Number(const std::string& field) { return strtol(field.c_str(), nullptr, 10); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool registration = data[0] & 1;
  const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  std::string received;
  std::thread serverEnd([&] {
    char chunk[128];
    while (received.find('\n') == std::string::npos) {
      const ssize_t n = recv(pair[1], chunk, sizeof chunk, 0);
      if (n <= 0) return;
      received.append(chunk, static_cast<size_t>(n));
    }
    // Far below the socket's buffer for the input sizes fuzzed: never blocks.
    // The agent may have given up already (its reply time limit is short
    // here); then the exchange failed and nothing is checked of the reply.
    ssize_t ignored = send(pair[1], reply.data(), reply.size(), MSG_NOSIGNAL);
    (void)ignored;
  });

  std::string request = registration ? "REG\tws01\t4\n" : "ACC\t101\talice\tlaser-1\t3\t1\tws01\n";
  const std::string sent = request;
  const std::string untouched = "untouched";
  std::string text = untouched;
  long id = -1;
  short status = -1;
  bool answered = false;
  {
    KolvaneServer server(false);
    server.client->fd = pair[0];  // an open connection: Open keeps it
    server.replyReadTimeout = 10;  // long enough for the other thread to answer
    try {
      if (registration)
        server.Register(request, id, status);
      else
        server.AddClientJob(request, id, status, text);
      answered = true;
    } catch (Error* error) {
      delete error;
    }
  }
  // The agent's end is closed: the thread's recv ends if it was still waiting.
  serverEnd.join();

  if (answered) {
    std::vector<std::string> fields;
    if (!Fields(reply, fields)) abort();
    if (status != static_cast<int16_t>(Number(fields[0]))) abort();
    const long expectedId =
        registration ? static_cast<int32_t>(Number(fields[1])) : Number(fields[1]);
    if (id != expectedId) abort();
    if (!registration && text != fields[2]) abort();
  }

  if (received != sent) abort();
  close(pair[1]);
  return 0;
}
