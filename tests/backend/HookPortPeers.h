#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Stand-ins on the agent's port, 127.0.0.1:7002, for the backend's tests.

// A listening socket on 127.0.0.1:7002 (address reused), or -1.
int ListenOnHookPort();

// Another user's listener (a child under uid 65534): it accepts one
// connection, answers at once as an agent would ("0<tab>1<tab>ok"), and
// counts the bytes it reads until the other end closes. One per test.
class StrangerOnThePort {
 public:
  StrangerOnThePort();
  ~StrangerOnThePort();
  StrangerOnThePort(const StrangerOnThePort&) = delete;
  StrangerOnThePort& operator=(const StrangerOnThePort&) = delete;

  bool listening() const { return listening_; }
  // The count of bytes it read, in decimal, once the connection has ended
  // (waits at most 10 s for that).
  std::string Heard();

 private:
  pid_t pid_ = -1;
  int heard_ = -1;
  bool listening_ = false;
};

// A root listener serving connections in order, one step each: it reads a
// request up to its line feed, then replies with `reply` and closes, or
// (kClose) closes at once, or (kSilent) keeps quiet until the other end
// closes. Records every request. It serves in a child process, so that the
// test process has no thread when it forks a backend; the child ends once
// the steps are done, or after 10 s without a connection. One per test.
class ScriptedAgent {
 public:
  static const char* const kClose;
  static const char* const kSilent;

  explicit ScriptedAgent(const std::vector<std::string>& steps);
  ~ScriptedAgent();
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;

  // Waits for the steps to be served (or given up); the requests read.
  std::vector<std::string> Finish();
  // Whether a connection is waiting that no step took, now.
  bool Pending() const;

 private:
  int listener_ = -1;
  pid_t pid_ = -1;
  int heard_ = -1;
  std::vector<std::string> requests_;
};
