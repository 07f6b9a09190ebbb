#pragma once

#include <string>

#include "CountingChild.h"

// The CUPS backend `kolvane`: run by the scheduler in front of a printer's own
// backend (device URI "kolvane:" + the printer's URI), it reads the job,
// counts its pages, asks the agent on the local port whether the job may
// print, and then runs the printer's backend with the document or ends the
// job. Messages for CUPS go to standard error as CUPS's log lines ("ERROR:",
// "WARNING:", "INFO:", "DEBUG:"). The pages are counted in a bounded child
// process (CountingChild): from the stream the backend was given, else from
// the job's own documents in the scheduler's spool under the job's options,
// else from the impressions the client announced, else 0 with a warning;
// the copies are charged where they are made (ChargedCopies). The agent is
// told nothing unless its port is root's; a job the agent cannot answer
// waits for it (hook_when_agent_down=retry) across runs that CUPS starts
// again at once; what was asked, answered or withdrawn is kept per job
// (Ledger), so that a job run again is charged once. One per process.
class Backend {
 public:
  // Fixed paths of an installed system; tests point them elsewhere.
  struct Settings {
    std::string configPath = "/etc/opt/kolvane/client.conf";
    std::string ledgerPath = "/var/spool/kolvane/ledger";
    // How long the agent may take to answer a job.
    int agentTimeoutMs = 90000;
    // How long the agent may take to take a withdrawal.
    int withdrawTimeoutMs = 10000;
    // While a job waits for the agent (hook_when_agent_down=retry), the
    // pauses between questions: from the first, doubling up to the last.
    long agentFirstPauseMs = 1000;
    long agentMaxPauseMs = 30000;
    // The unprivileged user CUPS runs backends as.
    std::string cupsUser = "lp";
    // The bounds of the counting child.
    CountingChild::Limits countLimits;
    // For tests only, never set by the installed program: a FIFO the
    // counting child opens for writing, writes one byte to, and then waits
    // on for ever, so that a test knows the count is under way.
    std::string countLatch;
    // For tests only, likewise: a FIFO the backend writes one byte to just
    // before it asks the agent, and then waits for one byte on the FIFO
    // named like it with ".go" added.
    std::string askLatch;
  };

  explicit Backend(Settings settings) : settings_(std::move(settings)) {}

  // Runs with the backend's arguments; returns the exit status for CUPS
  // (or ends the process with the real backend's fatal signal).
  int Run(int argc, char** argv);

  // Whether CUPS would run a backend of this file mode as root.
  static bool RunsAsRoot(unsigned mode);

 private:
  Settings settings_;
};
