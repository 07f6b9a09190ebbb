#include "SimServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

SimServer::SimServer(int port, const std::vector<std::string>& args) {
  std::vector<std::string> words{KV_SIMSERVER_BIN, "--ready", "--quiet", "--record",
                                 dir_ / "record"};
  words.insert(words.end(), args.begin(), args.end());
  words.push_back(std::to_string(port));
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(ready[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(ready[1]);
  // The readiness line comes before anything else on its standard output.
  std::string line;
  struct pollfd wait = {ready[0], POLLIN, 0};
  char byte;
  while (line.find('\n') == std::string::npos && poll(&wait, 1, 10000) > 0 &&
         read(ready[0], &byte, 1) == 1)
    line += byte;
  close(ready[0]);
  if (line.find("listening on") == std::string::npos) {
    Kill();
    throw std::runtime_error("kvsimserver did not come up: " + line);
  }
}

SimServer::~SimServer() { Kill(); }

void SimServer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string SimServer::Record() const { return ReadFile(dir_ / "record"); }

bool SimServer::WaitForRecord(const std::string& text, int milliseconds) const {
  struct Context {
    const SimServer* server;
    const std::string* text;
  } context{this, &text};
  return WaitForChange(
      dir_.path(),
      [](const void* c) {
        const Context* context = static_cast<const Context*>(c);
        return context->server->Record().find(*context->text) != std::string::npos;
      },
      &context, milliseconds);
}

bool WaitForChange(const std::string& dir, bool (*condition)(const void*), const void* context,
                   int milliseconds) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) throw std::runtime_error("inotify_init1");
  inotify_add_watch(watch, dir.c_str(),
                    IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_CLOSE_WRITE);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  bool held = condition(context);
  while (!held) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    struct pollfd wait = {watch, POLLIN, 0};
    poll(&wait, 1, static_cast<int>(left));
    char events[4096];
    while (read(watch, events, sizeof events) > 0) {
    }
    held = condition(context);
  }
  close(watch);
  return held;
}
