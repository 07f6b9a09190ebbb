#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "TempDir.h"

// Runs real programs (kolvaneclient first of all) inside kvsandbox: a private
// mount, network and pid namespace whose /etc/opt/kolvane is this fixture's
// etc/ and whose /var/log is its log/, so the programs use their fixed paths
// and ports without touching the machine's, and nothing outlives the sandbox.
// The files stay readable here after the programs have ended.
class AgentSandbox {
 public:
  struct Result {
    int status = -1;  // the first process's exit status (128 + signal if killed)
    std::string out;  // its standard output
    std::string err;  // its standard error
  };
  // One process that ended in the sandbox, in the order they ended.
  struct Ended {
    int pid;
    bool signalled;
    int code;  // exit status, or the signal
  };

  AgentSandbox();
  ~AgentSandbox();

  // kolvaneclient with these arguments, as a command for Run or Start.
  static std::vector<std::string> Agent(const std::vector<std::string>& args = {});
  // A command that starts the simulated accounting server on `port` with its
  // fault script `serverArgs`, recording into /var/log/sim.record (see
  // ServerRecord), and a stand-in for the desktop notifier on port 7001
  // (kvsimserver again: it records every message and answers none), waits
  // until both listen and then runs kolvaneclient. A `port` of 0 starts no
  // accounting server.
  static std::vector<std::string> AgentWithServer(int port,
                                                  const std::vector<std::string>& serverArgs = {});
  // What that server and the notifier stand-in have received so far.
  std::string ServerRecord() const { return ReadFile(dir_ / "log/sim.record"); }
  std::string NotifierRecord() const { return ReadFile(dir_ / "log/notifier.record"); }

  // A TCP connection to 127.0.0.1:`port` inside the running sandbox's network
  // (the printing hook's side of the agent's local port). Returns the
  // descriptor, or -1 when nothing accepts there.
  int Connect(int port) const;
  // How many processes named `name` run in the sandbox now.
  int CountProcesses(const std::string& name) const;
  // The pid, as this test sees it, of the process that is `sandboxPid` in
  // the running sandbox, or -1.
  int HostPid(int sandboxPid) const;
  // A path of the running sandbox's own file system (its private /run, say)
  // as this test can open it. An absolute link on the way (/var/run) would
  // resolve in the test's file system: give the path without it.
  std::string InsidePath(const std::string& path) const;
  // Runs `command` inside the running sandbox (its mounts, network and
  // pids) until it ends, beside what runs there already.
  Result RunInside(const std::vector<std::string>& command);
  // The pid (as seen from outside) of one process named `name` in the
  // sandbox, or -1.
  int ProcessId(const std::string& name) const;
  // The sandbox's network namespace, for nsenter --net=; empty when none runs.
  std::string NetworkNamespace() const;

  // Writes /etc/opt/kolvane/client.conf as the agent will see it.
  void WriteConfig(const std::string& content);
  // A path under /var/log/kolvane as seen from outside.
  std::string LogFile(const std::string& name) const;
  std::string EventsLog(int generation = 0) const;

  // Runs `command` in a new sandbox until no process is left in it.
  Result Run(const std::vector<std::string>& command);
  // Starts `command` in a new sandbox that lasts until Stop.
  void Start(const std::vector<std::string>& command);
  // Ends the sandbox started by Start, killing whatever still runs in it.
  Result Stop();

  // The pid (inside the sandbox) of the first process, and every process
  // that has ended so far, from the sandbox's report.
  int StartedPid() const;
  std::vector<Ended> EndedProcesses() const;

  // Waits, at most `milliseconds`, until `condition` holds, re-checking it
  // whenever a file of the sandbox changes. Returns whether it came to hold.
  bool WaitFor(const std::function<bool()>& condition, int milliseconds = 10000) const;
  // Shorthand: until the file `path` contains `text`.
  bool WaitForText(const std::string& path, const std::string& text,
                   int milliseconds = 10000) const;

  const TempDir& dir() const { return dir_; }

 private:
  // The sandbox's first process (as the test sees it), or -1.
  int InitPid() const;
  // The pids (from outside) of the processes named `name` in the sandbox.
  std::vector<int> ProcessIds(const std::string& name) const;
  pid_t Spawn(const std::vector<std::string>& command, bool untilEof);
  // Starts `argv` with standard input from `input` (or /dev/null), and
  // standard output and error into this fixture's files `files`stdout and
  // `files`stderr; Wait collects it from there.
  pid_t Exec(std::vector<std::string> argv, int input, const std::string& files);
  Result Collect();
  Result Wait(pid_t pid, const std::string& files);

  TempDir dir_;
  pid_t running_ = -1;
  int input_ = -1;
};
