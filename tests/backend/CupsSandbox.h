#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"

// A real cupsd with the kolvane backend, the real agent and the simulated
// accounting server, all in the test process's private mount and network
// namespace: cupsd has its own ServerRoot, spool, state, logs and ServerBin
// (the system's filters and backends, kolvane at mode 0700 and the test
// device), and listens on 127.0.0.1:631 and a socket of its own; tmpfs
// mounts stand for /etc/opt, /var/log and /var/spool, so the agent and the
// backend use their fixed paths. A fake printer on 127.0.0.1:9100 (behind
// CUPS's socket backend) records what it receives. Everything started is
// ended by the destructor. One per test process.
class CupsSandbox {
 public:
  CupsSandbox();
  ~CupsSandbox();
  CupsSandbox(const CupsSandbox&) = delete;
  CupsSandbox& operator=(const CupsSandbox&) = delete;

  // Starts cupsd, with `extraConf` appended to its cupsd.conf, and waits
  // until it answers.
  void StartCups(const std::string& extraConf = "");
  // kvsimserver on 127.0.0.1:7000 with its fault script, recording to
  // ServerRecord(); waits until it listens.
  void StartServer(const std::vector<std::string>& args = {});
  void StopServer();
  // kolvaneclient with `extraConfig` after its server and port; waits until
  // it listens on 7002.
  void StartAgent(const std::string& extraConfig = "");
  void StopAgent();
  // Rewrites /etc/opt/kolvane/client.conf (the backend reads it per job).
  void WriteConfig(const std::string& extraConfig);

  // The fake printer. `stall`: it accepts but never reads nor closes.
  void StartPrinter(bool stall = false);
  // Bytes of each connection the printer took, in order.
  std::vector<std::string> Printed() const;

  // A CUPS command (lpadmin, lp, lpstat, cancel...) against this cupsd;
  // returns its standard output and error; fails the test on a non-zero
  // exit when `mustSucceed`.
  std::string Command(const std::vector<std::string>& args, bool mustSucceed = true);
  // lp's job id from its "request id is Q-N" line, or -1.
  static int JobIdFrom(const std::string& lpOutput);

  struct Job {
    int state = 0;  // IPP job-state: 3 pending ... 7 canceled, 9 completed
    std::string message;  // job-printer-state-message
    std::string reasons;  // job-state-reasons, comma-separated
  };
  Job GetJob(int id) const;
  // printer-state (3 idle, 4 processing, 5 stopped) and its message.
  int PrinterState(const std::string& queue, std::string* message = nullptr) const;

  // Waits at most `milliseconds` until `condition` holds, re-checking it on
  // every change of CUPS's logs, the printer's record, the test device's
  // records, the server's record and the agent's files.
  bool WaitFor(const std::function<bool()>& condition, int milliseconds = 20000) const;
  bool WaitForJobState(int id, int state, int milliseconds = 20000) const;

  std::string ServerRecord() const;
  std::string AgentFile(const std::string& name) const;  // under /var/log/kolvane
  // The test device's folder for a queue "kolvane:kvtestdevice:<folder>".
  std::string DeviceDir() const { return dir_ / "device"; }
  std::string CupsLog() const;
  const TempDir& dir() const { return dir_; }

 private:
  // One IPP request to this cupsd; the response, or null.
  struct _ipp_s* Ask(struct _ipp_s* request) const;
  pid_t Spawn(const std::vector<std::string>& args, int outFd);
  void KillAndReap(pid_t& pid);
  void PrinterLoop(bool stall);

  TempDir dir_;
  std::string socketPath_;
  pid_t cupsd_ = -1;
  pid_t server_ = -1;
  std::vector<std::string> mounted_;
  int printerListener_ = -1;
  std::thread printer_;
  std::atomic<bool> stopPrinter_{false};
  std::vector<int> stalled_;
  int printerWake_ = -1;
};
