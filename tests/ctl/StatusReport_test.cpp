/*
 * Checks how the findings about a workstation are reduced to one verdict and printed as text and
 * JSON, and how the command line handles its arguments. The StatusReport tests fill in a report by
 * hand, starting from a healthy one, so they need no agent, server or files. The Ctl test instead
 * goes through Run with paths into an empty temporary directory, and checks the return value
 * together with what goes to each stream.
 */
#include "StatusReport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "Ctl.h"
#include "TempDir.h"

namespace {

using Running = AgentProbe::Running;
using Usable = ConfigCheck::Usable;

// The verdict cases depend on the state and on which list the job is put in; the index and the
// three fields only give the writers something to print.
KeptJobs::Job JobIn(KeptJobs::State state) {
  KeptJobs::Job job;
  job.index = 1;
  job.state = state;
  job.fields = {"ACC", "7", "alice"};
  return job;
}

// A report of a healthy workstation, for the cases to spoil one part of.
StatusReport Healthy() {
  StatusReport report;
  report.agent.running = Running::kYes;
  report.agent.pid = 42;
  report.config.usable = Usable::kYes;
  // Marks the server result as a real one: reachable counts as a finding only together with this
  // flag.
  report.serverChecked = true;
  report.server.reachable = true;
  return report;
}

// Each case changes a healthy report and names the level expected. A critical finding outranks a
// warning, as when the agent is down and jobs wait. Damaged records alone are a warning, but bytes
// not yet acknowledged make the report critical.
TEST(StatusReport, VerdictFollowsTheMonitoringConvention) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; they change the
    // report passed to them.
    void (*spoil)(StatusReport&);
    StatusReport::Level level;
  } cases[] = {
      {"healthy", [](StatusReport&) {}, StatusReport::kHealthy},
      {"jobs sent only",
       [](StatusReport& r) { r.jobs.jobs.push_back(JobIn(KeptJobs::State::kSent)); },
       StatusReport::kHealthy},
      {"a job waiting",
       [](StatusReport& r) { r.jobs.jobs.push_back(JobIn(KeptJobs::State::kWaiting)); },
       StatusReport::kWarning},
      {"a damaged record",
       [](StatusReport& r) { r.damaged.jobs.push_back(JobIn(KeptJobs::State::kDamaged)); },
       StatusReport::kWarning},
      {"server out of reach", [](StatusReport& r) { r.server.reachable = false; },
       StatusReport::kWarning},
      {"configuration problem", [](StatusReport& r) { r.config.problems.push_back("x"); },
       StatusReport::kWarning},
      {"agent not running", [](StatusReport& r) { r.agent.running = Running::kNo; },
       StatusReport::kCritical},
      {"configuration unusable",
       [](StatusReport& r) {
         r.config.usable = Usable::kNo;
         // With no usable configuration there is no server to try, so the report must be critical
         // through the configuration alone.
         r.serverChecked = false;
       },
       StatusReport::kCritical},
      {"not running and jobs waiting",
       [](StatusReport& r) {
         r.agent.running = Running::kNo;
         r.jobs.jobs.push_back(JobIn(KeptJobs::State::kWaiting));
       },
       StatusReport::kCritical},
      {"root left out of hook_users", [](StatusReport& r) { r.config.rootAllowed = false; },
       StatusReport::kCritical},
      {"hook port held by another",
       [](StatusReport& r) {
         // Both fields are set, since a holder means something only when the port was checked.
         // Healthy leaves the check out, and that alone does not lower the verdict.
         r.hookPortChecked = true;
         r.hookPort.holder = HookPortProbe::Holder::kOther;
       },
       StatusReport::kCritical},
      {"nobody on the hook port",
       [](StatusReport& r) {
         r.hookPortChecked = true;
         r.hookPort.holder = HookPortProbe::Holder::kNobody;
       },
       StatusReport::kCritical},
      {"hook port held by the agent",
       [](StatusReport& r) {
         r.hookPortChecked = true;
         r.hookPort.holder = HookPortProbe::Holder::kAgent;
       },
       StatusReport::kHealthy},
      {"damaged records not acknowledged", [](StatusReport& r) { r.damagedAck.newBytes = 2049; },
       StatusReport::kCritical},
      // What could not be read is said, and does not change the verdict.
      {"hook port unknown",
       [](StatusReport& r) {
         r.hookPortChecked = true;
         // Not knowing the holder differs from finding nobody there: the first stays healthy, the
         // second is critical.
         r.hookPort.holder = HookPortProbe::Holder::kUnknown;
         r.hookPort.error = "socket: Permission denied";
       },
       StatusReport::kHealthy},
      {"agent unknown", [](StatusReport& r) { r.agent.running = Running::kUnknown; },
       StatusReport::kHealthy},
      {"jobs unreadable",
       [](StatusReport& r) { r.jobs.error = "jobs.log: open: Permission denied"; },
       StatusReport::kHealthy},
  };
  for (const auto& c : cases) {
    // A fresh report for each case keeps one case's damage out of the next.
    StatusReport report = Healthy();
    c.spoil(report);
    EXPECT_EQ(report.Verdict(), c.level) << c.name;
    std::ostringstream text, json;
    report.WriteText(text);
    report.WriteJson(json);
    // Indexed by the level, so the order must match its values: 0 healthy, 1 warning, 2 critical.
    const char* names[] = {"healthy", "warning", "critical"};
    // The label with its padding is 15 characters, so "healthy" compares the first 15 + 7 = 22.
    // Only the start is compared, because a reason may follow the level.
    EXPECT_EQ(text.str().compare(0, 15 + strlen(names[c.level]),
                                 std::string("status:        ") + names[c.level]),
              0)
        << c.name << "\n"
        << text.str();
    // The number after exit_status is the level itself, so a warning reads
    // "status":"warning","exit_status":1.
    EXPECT_NE(json.str().find(std::string("\"status\":\"") + names[c.level] +
                              "\",\"exit_status\":" + std::to_string(c.level)),
              std::string::npos)
        << c.name << "\n"
        << json.str();
  }
}

TEST(StatusReport, ListsWhatCouldNotBeRead) {
  StatusReport report = Healthy();
  // The jobs error has to show up on the offline jobs line, in place of a count that would look
  // like a real one. The events error has no such line and goes under "not read".
  report.jobs.error = "/var/log/kolvane/jobs.log: open: Permission denied";
  report.events.error = "/var/log/kolvane/events_0.log: open: Permission denied";
  std::ostringstream text, json;
  report.WriteText(text);
  report.WriteJson(json);
  EXPECT_NE(text.str().find("offline jobs:  unknown (could not read: /var/log/kolvane/jobs.log: "
                            "open: Permission denied)"),
            std::string::npos)
      << text.str();
  EXPECT_NE(
      text.str().find("not read:      /var/log/kolvane/events_0.log: open: Permission denied"),
      std::string::npos)
      << text.str();
  // The comma at the end of the searched text shows that the jobs error comes first in the list
  // and that another error follows it.
  EXPECT_NE(
      json.str().find("\"not_read\":[\"/var/log/kolvane/jobs.log: open: Permission denied\","),
      std::string::npos)
      << json.str();
}

TEST(Ctl, RefusesWhatItDoesNotUnderstand) {
  TempDir dir;
  // Each path points into the empty directory, so the result does not depend on what is installed
  // on the machine running the test.
  CtlPaths paths;
  paths.config = dir / "client.conf";
  paths.pidFile = dir / "kolvaneclient.pid";
  paths.jobs = dir / "jobs.log";
  paths.damaged = dir / "jobs.damaged";
  paths.events = dir / "events.log";
  const Ctl ctl(paths);
  // No command, an unknown command, an unknown option, an extra argument after a valid option, and
  // an option with no command before it.
  const std::vector<std::vector<std::string>> wrong = {
      {}, {"stat"}, {"status", "--xml"}, {"status", "--json", "x"}, {"--json"}};
  for (const auto& args : wrong) {
    std::ostringstream out, err;
    EXPECT_EQ(ctl.Run(args, out, err), Ctl::kUsageError);
    // Usage after a mistake goes to the error stream alone, so a program reading the output gets
    // nothing to misread. When asked for with --help, it goes to standard output and the result is
    // 0.
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find("Usage: kolvanectl status"), std::string::npos);
  }
  std::ostringstream out, err;
  EXPECT_EQ(ctl.Run({"--help"}, out, err), 0);
  EXPECT_NE(out.str().find("Usage: kolvanectl status"), std::string::npos);
  // Nothing there: no agent, no configuration.
  std::ostringstream status, none;
  // For status, Run returns the verdict's level, so a missing agent gives 2 here.
  EXPECT_EQ(ctl.Run({"status"}, status, none), StatusReport::kCritical);
  EXPECT_NE(status.str().find("agent:         NOT RUNNING (no pid file "), std::string::npos)
      << status.str();
  // Without a configuration there is no address to probe, and the report says so instead of
  // calling the server unreachable.
  EXPECT_NE(status.str().find("server:        not checked"), std::string::npos) << status.str();
  std::ostringstream jobs;
  // A missing jobs file means that nothing is kept, which is no failure: jobs returns 0 in the
  // same directory where status is critical.
  EXPECT_EQ(ctl.Run({"jobs"}, jobs, none), 0);
  EXPECT_EQ(jobs.str(), dir / "jobs.log" + ": no jobs kept offline\n");
}

}  // namespace
