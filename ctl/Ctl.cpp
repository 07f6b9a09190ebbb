/*
 * Turns a command line into one action and an exit status. Help and ack-damaged are handled first
 * and return at once; status and jobs each gather a report from the configured paths, write it as
 * text or JSON, and take the exit status from the report itself. Text goes through a buffer so
 * that it can be escaped as a whole, while JSON goes straight to the output.
 */
#include "Ctl.h"

#include <sstream>

#include "DamagedAck.h"
#include "JobsReport.h"
#include "Printable.h"
#include "StatusReport.h"

const char* Ctl::Usage() {
  return "Usage: kolvanectl status [--json]\n"
         "       kolvanectl jobs [--json]\n"
         "       kolvanectl ack-damaged\n"
         "status: whether the Kolvane agent runs and since when, its configuration and\n"
         "        what is wrong with it, whether the accounting server accepts\n"
         "        connections, the jobs kept offline and the last events.\n"
         "        Exit status 0 healthy, 1 warning, 2 critical: the agent not\n"
         "        running, its configuration unusable, root left out of hook_users,\n"
         "        the hook port not the agent's, or damaged job records not yet\n"
         "        acknowledged.\n"
         "jobs:   every job kept offline, sent or not, and the damaged records.\n"
         "ack-damaged: the damaged job records there are now have been handled;\n"
         "        only records added later make the status critical again.\n"
         "--json: the same as one JSON object.\n";
}

int Ctl::Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    out << Usage();
    return 0;
  }
  // Accepts no further argument: "ack-damaged --json" falls through to the usage error below.
  // Success prints nothing.
  if (args.size() == 1 && args[0] == "ack-damaged") {
    const std::string failure = DamagedAck::Acknowledge(paths_.damaged, paths_.damagedAck);
    if (failure.empty()) return 0;
    err << "kolvanectl: " << failure << "\n";
    return kInternalError;
  }
  // --json counts only in second place, so "--json status" is refused with the usage text on `err`
  // and status 64.
  const bool json = args.size() == 2 && args[1] == "--json";
  if (args.empty() || args.size() > 2 || (args.size() == 2 && !json) ||
      (args[0] != "status" && args[0] != "jobs")) {
    err << Usage();
    return kUsageError;
  }
  // The reports quote the events log and the jobs file, which hold what
  // users typed (titles) and servers sent: the text form reaches a terminal
  // only escaped (JSON escapes by its own rules).
  std::ostringstream text;
  // Set by both branches below, as the checks above let only status and jobs through. It does not
  // depend on the output form, so scripts get the same exit status with or without --json.
  int verdict;
  if (args[0] == "status") {
    const StatusReport report = StatusReport::Gather(paths_);
    if (json)
      report.WriteJson(out);
    else
      report.WriteText(text);
    verdict = report.Verdict();
  } else {
    const JobsReport report = JobsReport::Gather(paths_);
    if (json)
      report.WriteJson(out);
    else
      report.WriteText(text);
    verdict = report.ExitStatus();
  }
  if (!json) out << Printable::Escape(text.str(), true);
  return verdict;
}
