/*
 * Turns the harness's command line into the CrashOptions fields that CrashRun later reads, and
 * holds the help text. Parsing walks the arguments once, left to right, and stops at the first bad
 * one, with the reason in `error`. An option that is not given leaves the default set in the
 * struct's declaration. Rules that involve several options, or a missing one, are checked after
 * the walk, so the order of options does not matter.
 */
#include "CrashOptions.h"

#include <cstdlib>

namespace kvcrash {

// The defaults quoted here are typed by hand and repeat the member initialisers in CrashOptions.h,
// so change both together. The exit statuses likewise mirror what CrashRun::Run returns.
const char kUsage[] =
    "Usage: kvcrash --agent KOLVANECLIENT --server KVSIMSERVER [OPTION]...\n"
    "\n"
    "The crash-consistency run. Inside kvsandbox only (it writes\n"
    "/etc/opt/kolvane/client.conf and uses the fixed ports 7000 and 7002):\n"
    "starts the simulated accounting server on 127.0.0.1:7000 and the agent,\n"
    "keeps printing hooks sending jobs with distinct identifiers, kills the\n"
    "agent with SIGKILL at random moments and starts it again, and now and\n"
    "then kills the server and starts it again. Then, with the server\n"
    "up and the agent's jobs file drained, it checks that every job the hook\n"
    "was told was accounted or stored reached the server, and that a job\n"
    "reached it more than once only when a kill or a server crash cut its\n"
    "exchange after the server had read it, one job per cut at most. It\n"
    "prints the figures and every broken invariant.\n"
    "\n"
    "Files, under /var/log/crash: journal (the server's events and the\n"
    "harness's, in one order), server.record, hooks (what each job was told),\n"
    "agent.out.\n"
    "\n"
    "Options:\n"
    "  --seed N             the random seed (default: drawn, and printed)\n"
    "  --kills N            agent kills (default 300)\n"
    "  --signal kill|term   how each agent is ended (default kill): term\n"
    "                       sends SIGTERM, the orderly stop, and then also\n"
    "                       requires that each agent exits 0, that no stop\n"
    "                       explains a job charged twice, and that every\n"
    "                       job that reached the server had its hook answered\n"
    "  --hooks N            printing hooks sending at once (default 3)\n"
    "  --min-up-ms N        an agent lives at least N ms once it listens\n"
    "                       (default 0)\n"
    "  --max-up-ms N        and at most N ms (default 1500)\n"
    "  --server-toggle P    in P percent of the agent's lives the server\n"
    "                       changes state (killed, or started again) at a\n"
    "                       random moment (default 40)\n"
    "  --pace-ms N          each hook waits 0..N ms between jobs (default 20)\n"
    "  --settle-seconds N   before the final restart, let the last agent live\n"
    "                       on with the server up and no more jobs, and\n"
    "                       require that it replays every stored job by\n"
    "                       itself, sending nothing for at most N seconds\n"
    "                       at a time (more than its retry pause); 0 (the\n"
    "                       default) skips this\n"
    "  --late-answer-ms N   before the final restart, let the server answer\n"
    "                       one live job N ms late (beyond the agent's wait\n"
    "                       for an answer, 30000): it must still reach the\n"
    "                       server once only; 0 (the default) skips this\n"
    "  --drain-seconds N    the final agent's replay may send nothing for at\n"
    "                       most N seconds at a time (default 60)\n"
    "  --start-seconds N    bound on an agent's or server's start (default 20)\n"
    "  --time-limit N       stop killing after N seconds (default 540)\n"
    "  --help               show this text and exit\n"
    "\n"
    "Exit status: 0 every invariant held, 1 one was broken, 2 the run could\n"
    "not be made (usage, not in a sandbox, a program that did not start).\n";

namespace {

// Refuses empty text, which strtoul would turn into 0 with nothing left over, and a leading minus,
// which strtoul would accept and wrap: "-1" would become the largest unsigned long. `value` may be
// overwritten even when the result is false.
bool Unsigned(const std::string& text, unsigned long& value) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  value = strtoul(text.c_str(), &end, 10);
  // The whole text must be consumed: "20ms" stops at the 'm' and is refused.
  return *end == '\0';
}

}  // namespace

CrashOptions::Outcome CrashOptions::Parse(int argc, const char* const* argv, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    // Tested before a value is looked for, since this option takes none. Returning here also skips
    // the check for --agent and --server.
    if (name == "--help") return Outcome::kHelp;
    if (i + 1 >= argc) {
      error = "unknown option or missing value: " + name;
      return Outcome::kError;
    }
    // Takes the next argument whatever it looks like, and the loop's own step then moves on to the
    // next name. In "--kills --help", "--help" is the value and fails as a number.
    const std::string value = argv[++i];
    if (name == "--agent") {
      agent = value;
      continue;
    }
    if (name == "--server") {
      server = value;
      continue;
    }
    // Options with text values must be handled above the number parsing below, which would refuse
    // "term".
    if (name == "--signal") {
      if (value != "kill" && value != "term") {
        error = "--signal takes kill or term, not '" + value + "'";
        return Outcome::kError;
      }
      terminate = value == "term";
      continue;
    }
    unsigned long number = 0;
    // Runs before the name is matched, so an unknown option with a non-numeric value gets this
    // message, not "unknown option".
    if (!Unsigned(value, number)) {
      error = name + " needs a whole number, not '" + value + "'";
      return Outcome::kError;
    }
    const unsigned small = static_cast<unsigned>(number);
    if (name == "--seed") {
      seed = number;
      // Kept apart from the number so that "--seed 0" counts as given; Run draws a seed only when
      // this is false.
      seedGiven = true;
    } else if (name == "--kills") {
      kills = small;
    } else if (name == "--hooks") {
      hooks = small;
    } else if (name == "--min-up-ms") {
      minUpMs = small;
    } else if (name == "--max-up-ms") {
      maxUpMs = small;
    } else if (name == "--server-toggle") {
      serverTogglePercent = small;
    } else if (name == "--pace-ms") {
      paceMs = small;
    } else if (name == "--drain-seconds") {
      drainSeconds = small;
    } else if (name == "--settle-seconds") {
      settleSeconds = small;
    } else if (name == "--late-answer-ms") {
      lateAnswerMs = small;
    } else if (name == "--start-seconds") {
      startSeconds = small;
    } else if (name == "--time-limit") {
      timeLimitSeconds = small;
    } else {
      error = "unknown option " + name;
      return Outcome::kError;
    }
  }
  if (agent.empty() || server.empty()) {
    error = "--agent and --server are required";
    return Outcome::kError;
  }
  // Defaults take part: "--min-up-ms 2000" alone fails against the default maximum of 1500. Live
  // takes a random number modulo maxUpMs - minUpMs + 1, so bounds of 5 and 4 would divide by zero,
  // while equal bounds give a fixed life.
  if (hooks == 0 || minUpMs > maxUpMs || serverTogglePercent > 100) {
    error = "need --hooks >= 1, --min-up-ms <= --max-up-ms, --server-toggle <= 100";
    return Outcome::kError;
  }
  return Outcome::kRun;
}

}  // namespace kvcrash
