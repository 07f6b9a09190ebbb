// The printing hook's side: the listener and receiver threads, and one
// request served per connection.
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "AppBase.h"
#include "Tracer.h"

namespace {

// The listener thread: accepts connections on the local port for ever. When
// the port cannot be served (held by another process, or accept fails) the
// failure is logged and the thread ends; the agent goes on without it.
void* Listen(void* arg) {
  AppBase::Intake* intake = static_cast<AppBase::Intake*>(arg);
  intake->app->Guarded([intake] { intake->stream.listen(); });
  return nullptr;
}

// The receiver thread: serves the queued connections one at a time, in the
// order they were accepted. A connection that ends in an error is counted by
// the intake's RequestFaults, which decides whether the events log gets it
// in full, and the next is served.
void* ProcessRequests(void* arg) {
  AppBase::Intake* intake = static_cast<AppBase::Intake*>(arg);
  for (;;) {
    intake->app->Guarded([intake] {
      // One event for this thread's job requests, made anew after a failure.
      CEvent event;
      for (;;) {
        Socket* connection = intake->stream.next();
        // A hook is served whole or not at all: once the agent stops, the
        // connections still queued are closed unanswered (their jobs never
        // left), and the hook's backend treats the agent as down.
        OrderlyStop::Work work(intake->app->orderlyStop);
        if (!work) {
          delete connection;
          continue;
        }
        std::string failure;
        try {
          intake->app->handleRequest(connection, event);
          continue;
        } catch (Error* error) {
          std::unique_ptr<Error> owned(error);
          failure = owned->message;
        } catch (const char* message) {
          failure = message;
        }
        intake->faults.Note(failure);
        return;
      }
    });
  }
}

// Whether bytes beyond what was read are already waiting on the connection.
bool MoreWaiting(const Socket& socket) {
  char byte;
  return recv(socket.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

std::string Decimal(long value) {
  char text[30];
  snprintf(text, sizeof text, "%ld", value);
  return text;
}

}  // namespace

void AppBase::StartReceiver(Intake& intake, Thread& receiver) {
  receiver.Open(&ProcessRequests, &intake);
}

void AppBase::StartListener(Intake& intake, Thread& listener) {
  listener.Open(&Listen, &intake);
}

void AppBase::handleRequest(Socket* connection, CEvent& event) {
  std::unique_ptr<Socket> socket(connection);
  // The whole request must be in within the limit from its accept, however
  // the bytes trickle in: a hook that stalls or dribbles must not hold up the
  // printing of everyone after it. A connection that waited in the queue
  // past its limit is still served from the bytes already there.
  socket->SetDeadline(socket->attachedAt + std::chrono::milliseconds(requestReadTimeout));
  // A request is one line, ended by its first line feed. Anything after that
  // line feed would reach the server as a message of its own (and the jobs
  // file as part of this one), and the jobs file's text ends at a NUL: such a
  // connection is refused whole, nothing of it goes further.
  for (;;) {
    if (!socket->Read())
      throw new Error(
          "A conexão local foi encerrada antes de um pedido completo; nenhuma resposta foi "
          "enviada.");
    if (socket->buffer.find('\0') != std::string::npos)
      throw new Error(
          "Foi recebido um pedido local com um byte nulo; a conexão foi encerrada sem resposta.");
    const size_t end = socket->buffer.find(socket->terminator);
    if (end != std::string::npos) {
      if (end + 1 != socket->buffer.size() || MoreWaiting(*socket))
        throw new Error(
            "Foi recebido um pedido local com mais de uma linha; a conexão foi encerrada sem "
            "resposta.");
      break;
    }
    if (socket->buffer.size() > maxRequestBytes)
      throw new Error(
          "Foi recebido um pedido local maior do que o permitido; a conexão foi encerrada sem "
          "resposta.");
  }
  CString request(socket->buffer);
  Kolvane::Tracer("AppBase").print("request: %s", request.c_str());

  const std::string command = request.substr(0, 3);
  if (command == "ACC") {
    long jobId = 0;
    short status = 0;
    CString message;
    const HookWait hook{socket->fd, socket->attachedAt + std::chrono::milliseconds(hookWaitMs)};
    if (!AddClientJob(event, request, jobId, status, message, &hook)) {
      Kolvane::Tracer("AppBase").print("dropped: the hook has stopped waiting");
      throw new Error(HookWait::DroppedText(request).c_str());
    }
    socket->Clear();
    socket->Add(Decimal(status).c_str());
    socket->Add(Decimal(jobId).c_str());
    socket->Add(message.c_str());
  } else if (command == "DEL") {
    deleteServerJob(request);
    socket->Clear();
  } else {
    // Not a request of the hook's: answered with an empty line, never with
    // its own bytes, and then reported like a broken request.
    socket->Clear();
    socket->End();
    socket->Save();
    throw new Error("Foi recebido um pedido local desconhecido; respondido com uma linha vazia.");
  }
  socket->End();
  socket->Save();
}
