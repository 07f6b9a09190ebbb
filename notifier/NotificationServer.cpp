#include "NotificationServer.h"

#include <glib.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "CString.h"
#include "Error.h"
#include "Socket.h"
#include "Thread.h"
#include "Tracer.h"

using kvlib::network::socket::ConnectionStream;

namespace {

// The listener thread: the accept loop of the stream. When it fails (the
// port is taken, or accept fails) the notifier stays up without accepting;
// the Error is dropped without a report, and no exception leaves the thread.
void* Listen(void* argument) {
  ConnectionStream* stream = static_cast<ConnectionStream*>(argument);
  try {
    Kolvane::Tracer("main").print("accepting requests!");
    stream->listen();
  } catch (Error* error) {
    delete error;
  } catch (...) {
  }
  return nullptr;
}

using Clock = std::chrono::steady_clock;

// The text as libnotify can pass it on: the desktop bus carries UTF-8 only
// and refuses a whole notification for one bad byte, so each invalid
// sequence is shown as U+FFFD instead.
std::string Displayable(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result(valid);
  g_free(valid);
  return result;
}

}  // namespace

NotificationServer::NotificationServer(int port) { stream.port = port; }

void NotificationServer::Start() {
  Thread listener;
  listener.Open(Listen, &stream);
}

void NotificationServer::Serve() {
  // Nothing may leave Serve: the listener thread goes on using `stream`.
  try {
    Kolvane::Tracer("main").print("processing requests!");
  } catch (Error* error) {
    delete error;
  }
  for (;;) ServeOne();
}

bool NotificationServer::ReadMessage(Socket& connection, std::string fields[3]) {
  const Clock::time_point deadline = readLimit == 0
                                         ? Clock::time_point::max()
                                         : Clock::now() + std::chrono::milliseconds(readLimit);
  std::string& bytes = connection.buffer;
  size_t scanned = 0;
  int found = 0;
  size_t starts[4] = {0, 0, 0, 0};
  for (;;) {
    // Exactly three fields; whatever follows the third one's delimiter is
    // never looked at.
    for (; scanned < bytes.size() && found < 3; ++scanned) {
      if (bytes[scanned] == connection.separator || bytes[scanned] == connection.terminator)
        starts[++found] = scanned + 1;
    }
    if (found == 3) break;
    // A message that has not ended within its size is no message.
    if (bytes.size() >= maxMessageBytes) return false;
    int wait = -1;
    if (readLimit != 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The limit holds for the whole message, however its bytes trickle in.
      if (left <= 0) return false;
      wait = static_cast<int>(left);
    }
    struct pollfd ready = {connection.fd, POLLIN, 0};
    const int n = poll(&ready, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw new Error(1, "poll", "NotificationServer::ReadMessage");
    if (n == 0) return false;
    char chunk[2048];
    const size_t room = maxMessageBytes - bytes.size();
    const ssize_t got = recv(connection.fd, chunk, room < sizeof chunk ? room : sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw new Error(1, "recv", "Socket::Read");
    if (got == 0) return false;
    bytes.append(chunk, static_cast<size_t>(got));
  }
  for (int i = 0; i < 3; ++i) fields[i] = bytes.substr(starts[i], starts[i + 1] - 1 - starts[i]);
  return true;
}

void NotificationServer::ServeOne() {
  try {
    std::unique_ptr<Socket> connection(stream.next());
    if (!connection) return;
    Kolvane::Tracer("main").print("\tgot a request");
    std::string fields[3];
    if (ReadMessage(*connection, fields))
      Show(Displayable(fields[0]).c_str(), Displayable(fields[1]).c_str(),
           Displayable(fields[2]).c_str());
    // Leaving the scope closes the connection, on every path.
  } catch (Error* error) {
    // A lost or stalled connection concerns only its sender; the notifier
    // goes on with the next one.
    delete error;
  } catch (const char*) {
  } catch (const std::exception&) {
  }
}

bool NotificationServer::Show(const char* summary, const char* body, const char* icon) {
  return notifier.notify(summary, body, icon, kShowSeconds);
}
