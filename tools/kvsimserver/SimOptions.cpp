/*
 * Turns the command line into the settings the simulated server runs with, and holds the help
 * text. Parse walks the arguments once, storing each plain setting in its own field and handing
 * the fault options to the script, which keeps them as rules in the order given. It stops at the
 * first error with a reason for the user, so the fields are complete only when the outcome is
 * kRun. The server relies on the checks made here, for example when it converts the listening
 * address without testing the result.
 */
#include "SimOptions.h"

#include <arpa/inet.h>

namespace kvsim {

// The doubled backslashes print as single ones, so the reader sees the escapes as they are typed
// for --raw-reply. The option names and TARGET forms described here are matched by hand in Parse,
// SimScript::IsRuleOption and SimTarget::Parse, so a change there needs one here.
const char kUsage[] =
    "Usage: kvsimserver [OPTION]... PORT\n"
    "\n"
    "A simulated accounting server for tests and demonstrations. It listens on\n"
    "127.0.0.1:PORT (0: any free port; --address for another), serves every connection on its own\n"
    "thread, and reads messages of tab-separated fields ended by a line feed,\n"
    "several per connection. It records each message it receives, byte for byte\n"
    "with its line feed, before it acts on it, and then:\n"
    "  REG    is answered STATUS<tab>REGISTRATION-ID<lf>\n"
    "  ACC    is answered STATUS<tab>JOB-ID<tab>MESSAGE<lf>\n"
    "  DEL, UNREG and anything else are not answered.\n"
    "Identifiers count up by one for each reply, across all connections.\n"
    "\n"
    "Options:\n"
    "  --record FILE      append every received message to FILE ('-', the\n"
    "                     default: standard output), flushed message by message\n"
    "  --journal FILE     append to FILE one line per event, fields separated by\n"
    "                     tabs: 'open PID CONN' when a connection is accepted,\n"
    "                     'read PID CONN N MESSAGE' before message N is acted\n"
    "                     on, 'answered PID CONN N REPLY' once its whole reply\n"
    "                     is sent ('cut' instead for --cut), 'closed PID CONN'\n"
    "                     once the connection is closed;\n"
    "                     MESSAGE and REPLY escaped as in the trace. One write\n"
    "                     per line, so other programs may append their own\n"
    "                     lines to the same file and keep one order of events\n"
    "  --ready            once listening, print the line\n"
    "                     'kvsimserver: listening on 127.0.0.1:PORT' on standard\n"
    "                     output (before any record), with the actual port\n"
    "  --quiet            no trace on standard error\n"
    "  --address ADDR     listen on the IPv4 address ADDR instead of 127.0.0.1\n"
    "                     (a fleet of agents in other network namespaces)\n"
    "  --clock            begin each journal line with the wall-clock time in\n"
    "                     milliseconds since 1970 and a tab\n"
    "  --message TEXT     MESSAGE field of ACC replies (default: empty)\n"
    "  --first-reg-id N   first registration identifier (default 1)\n"
    "  --first-job-id N   first job identifier (default 1)\n"
    "  --slow-after-signal MS\n"
    "                     on SIGUSR1, answer the next ACC MS milliseconds late\n"
    "                     (on top of any --delay); the journal gets the line\n"
    "                     'armed PID' once the signal is taken, so a test\n"
    "                     knows which job will be slow\n"
    "  --help             show this text and exit\n"
    "\n"
    "Fault script. Each option below applies to the messages named by TARGET,\n"
    "written KIND[@WHICH]. KIND is REG, ACC, DEL, UNREG or ANY (every message).\n"
    "WHICH counts the messages of that kind from 1, across connections, in the\n"
    "order they are read: N (the Nth only), N-M (the Nth to the Mth), N- (the\n"
    "Nth and later) or %N (every Nth); without it, all of them. Options may be\n"
    "repeated; where several match a message, the last one on the command line\n"
    "wins for its setting (status, delay, or what is sent).\n"
    "  --status TARGET=S      reply status S to REG or ACC (default 0; a non-zero\n"
    "                         REG status refuses, ACC status 3 means the job\n"
    "                         was not accounted)\n"
    "  --delay TARGET=MS      wait MS milliseconds before replying or closing\n"
    "  --say TARGET=TEXT      MESSAGE field of these ACC replies, instead of\n"
    "                         --message's (no tab or line feed)\n"
    "  --silent TARGET        never reply; the connection stays open\n"
    "  --close TARGET         close the connection right after the message,\n"
    "                         without replying\n"
    "  --cut TARGET[=N]       send only the first N bytes of the reply, then\n"
    "                         close (default: up to and including the first tab)\n"
    "  --raw-reply TARGET=BYTES\n"
    "                         send BYTES instead of the reply (a malformed\n"
    "                         reply); escapes \\t \\n \\r \\\\ \\xHH; the\n"
    "                         connection stays open\n"
    "  --await-fifo TARGET=PATH\n"
    "                         before replying or closing (after any delay), open\n"
    "                         the FIFO PATH and read one byte from it: a test\n"
    "                         releases the reply by writing to it\n"
    "Bytes that follow a message closed by --close or --cut are dropped unrecorded.\n"
    "The server keeps accepting new connections whatever happened to earlier ones.\n"
    "\n"
    "Examples:\n"
    "  kvsimserver --ready --record sent.log --message 'Impressão registrada.' 7400\n"
    "  kvsimserver --status ACC@1=3 --close REG@%2 --delay ANY=200 7400\n"
    "  kvsimserver --raw-reply 'REG@1=0\\n' --cut ACC@2-3=4 0\n"
    "\n"
    "Exit status: 2 on a usage error, 1 when the port cannot be bound or the record\n"
    "file opened; otherwise it runs until killed.\n";

// Options and PORT may come in any order. A plain option given twice keeps its last value, while
// fault options add up. Fields are set as the arguments are read, so after kError some may already
// be changed.
SimOptions::Outcome SimOptions::Parse(int argc, const char* const* argv, std::string& error) {
  bool havePort = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Whatever does not begin with two dashes is taken as the PORT. So "-5" arrives here as well
    // and is refused, because ParseNumber is told to allow no minus sign.
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      long value = 0;
      if (havePort) {
        error = "more than one PORT given: '" + arg + "'";
        return Outcome::kError;
      }
      // The upper limit keeps the later conversion to a 16-bit port number exact. Port 0 passes,
      // and the system then picks a free port at bind.
      if (!ParseNumber(arg, false, value) || value > 65535) {
        error = "PORT must be a number from 0 to 65535, not '" + arg + "'";
        return Outcome::kError;
      }
      port = static_cast<int>(value);
      havePort = true;
      continue;
    }

    // --name VALUE or --name=VALUE
    const size_t equals = arg.find('=');
    // Only the first equals sign separates name and value. "--status=ACC@1=3" has it at position
    // 8, so the name is the 6 characters "status" and the value "ACC@1=3", whose own equals sign
    // is left for AddRule.
    const std::string name =
        arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const bool inlineValue = equals != std::string::npos;
    // The switches are handled before any value is looked for; otherwise "--quiet 7400" would
    // swallow the port as the value of --quiet.
    if (name == "help" || name == "ready" || name == "quiet" || name == "clock") {
      if (inlineValue) {
        error = "--" + name + " takes no value";
        return Outcome::kError;
      }
      // Help wins at once, without a PORT and without a look at the arguments after it. An error
      // in an earlier argument has already ended the parse.
      if (name == "help") return Outcome::kHelp;
      (name == "ready" ? ready : name == "quiet" ? quiet : clock) = true;
      continue;
    }
    // The name is checked before its value is fetched, so a mistyped option is reported as unknown
    // and not as lacking a value. A new option with a value must be added both here and in the
    // chain below, where an unhandled name falls through to AddRule.
    const bool known = name == "record" || name == "journal" || name == "message" ||
                       name == "address" ||
                       name == "first-reg-id" || name == "first-job-id" || name == "slow-after-signal" ||
                       SimScript::IsRuleOption(name);
    if (!known) {
      error = "unknown option --" + name;
      return Outcome::kError;
    }
    std::string value;
    if (inlineValue) {
      // An inline value may be empty: "--message=" sets an empty message, while options that
      // cannot work with an empty value refuse it below.
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like, so "--message --quiet" sets the message
      // to "--quiet" and does not silence the trace. The increment keeps the loop from reading it
      // again as an option.
      value = argv[++i];
    } else {
      error = "--" + name + " needs a value";
      return Outcome::kError;
    }

    if (name == "record") {
      if (value.empty()) {
        error = "--record needs a file name or '-'";
        return Outcome::kError;
      }
      record = value;
    } else if (name == "journal") {
      // An empty journal name means no journal to the server, so accepting one would turn the
      // option off without a word.
      if (value.empty()) {
        error = "--journal needs a file name";
        return Outcome::kError;
      }
      journal = value;
    } else if (name == "address") {
      // The parsed form serves only as a check; the text itself is kept, and the server converts
      // it again when it binds.
      in_addr parsed{};
      if (inet_pton(AF_INET, value.c_str(), &parsed) != 1) {
        error = "--address needs an IPv4 address, not '" + value + "'";
        return Outcome::kError;
      }
      address = value;
    } else if (name == "slow-after-signal") {
      long ms = 0;
      // Zero is refused because it is the field's value for "SIGUSR1 is not taken": the server
      // would install no handler, and the signal's default action would end it.
      if (!ParseNumber(value, false, ms) || ms == 0) {
        error = "--slow-after-signal needs a number of milliseconds above 0";
        return Outcome::kError;
      }
      slowAfterSignalMs = static_cast<unsigned long>(ms);
    } else if (name == "message") {
      message = value;
    } else if (name == "first-reg-id" || name == "first-job-id") {
      long id = 0;
      // Negative first identifiers are allowed; with -1 the replies carry -1, 0, 1 and so on.
      if (!ParseNumber(value, true, id)) {
        error = "--" + name + ": '" + value + "' is not a whole number";
        return Outcome::kError;
      }
      (name == "first-reg-id" ? firstRegistrationId : firstJobId) = id;
    } else if (!script.AddRule(name, value, error)) {
      // AddRule has already put the reason, with the option's name, into `error`.
      return Outcome::kError;
    }
  }
  // Checked after the loop because PORT may stand anywhere among the options.
  if (!havePort) {
    error = "no PORT given";
    return Outcome::kError;
  }
  return Outcome::kRun;
}

}  // namespace kvsim
