#pragma once

#include <sys/types.h>

#include <string>

// Who listens on the hook port (the configuration's localport): the printing
// hook's only way to the agent. Asked of the kernel's socket diagnostics
// (inet_diag, every listening TCP socket of IPv4 and IPv6 on that port, with
// its inode and owner), then compared with the sockets among the agent's
// open files (/proc/<pid>/fd, "socket:[inode]"). When those cannot be read
// (kolvanectl run by another user than root), a listener of root's is taken
// to be the agent's, the agent being root's and the only root program meant
// to listen there. Any thread.
class HookPortProbe {
 public:
  enum class Holder {
    kAgent,    // the agent's own socket (or root's, when the fds are hidden)
    kNobody,   // nothing listens on the port
    kOther,    // another process listens there
    kUnknown,  // the kernel could not be asked
  };
  struct Result {
    int port = 0;
    Holder holder = Holder::kUnknown;
    // The other listener's owner, for kOther.
    uid_t uid = 0;
    // Whether the agent's open files were compared (false: the uid rule).
    bool fdsCompared = false;
    // Why kUnknown.
    std::string error;
  };

  // `port` as the agent reads localport (strtol; 0 when none); `agentPid` 0
  // when no agent runs. `procRoot` is where process information is read.
  static Result Probe(const std::string& port, long agentPid,
                      const std::string& procRoot = "/proc");
  // One line for a report: "held by the agent", "nobody listens on 7002", ...
  static std::string Describe(const Result& result);
};
