/*
 * Runs kvsimserver as a child process: the constructor returns once the readiness line has come
 * through a pipe, and the test then follows the server through its record file.
 */
#include "SimServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

SimServer::SimServer(int port, const std::vector<std::string>& args) {
  std::vector<std::string> words{KV_SIMSERVER_BIN, "--ready", "--quiet", "--record",
                                 dir_ / "record"};
  words.insert(words.end(), args.begin(), args.end());
  words.push_back(std::to_string(port));
  std::vector<char*> argv;
  // The pointers reach into words, which must not change from here to execv.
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
  // With this end still open here, a child that died early would never show as end of file.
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
    // A throwing constructor gets no destructor call, so the child is ended here.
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
  // Makes a second Kill, such as the destructor's, a no-op.
  pid_ = -1;
}

std::string SimServer::Record() const { return ReadFile(dir_ / "record"); }

bool SimServer::WaitForRecord(const std::string& text, int milliseconds) const {
  return WaitForChange(
      {dir_.path()}, [&] { return Record().find(text) != std::string::npos; }, milliseconds);
}
