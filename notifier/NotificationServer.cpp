#include "NotificationServer.h"

#include <exception>
#include <memory>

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

void NotificationServer::ServeOne() {
  try {
    std::unique_ptr<Socket> connection(stream.next());
    if (!connection) return;
    Kolvane::Tracer("main").print("\tgot a request");
    connection->SetReadTimeout(readLimit);
    // Exactly three fields; whatever follows the third one's delimiter is
    // never read. An expired limit fails the receive (an Error, caught below).
    CString summary;
    CString body;
    CString icon;
    if (connection->GetIdentifier(summary) && connection->GetIdentifier(body) &&
        connection->GetIdentifier(icon))
      Show(summary.c_str(), body.c_str(), icon.c_str());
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
