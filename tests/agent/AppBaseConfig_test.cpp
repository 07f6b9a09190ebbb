// Reading /etc/opt/kolvane/client.conf, on real files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "AppBase.h"
#include "Error.h"
#include "TempDir.h"

namespace {

// Both messages are compared whole, so each character counts, down to "Talve" here and "Talvez" in
// kNoPort.
const char kNoServer[] =
    "Não foi possível encontrar o nome ou endereço IP do servidor Kolvane no arquivo de "
    "configuração. Talve seja preciso re-instalar este aplicativo.";
const char kNoPort[] =
    "Não foi possível encontrar o número da porta do servidor Kolvane no arquivo de "
    "configuração. Talvez seja preciso re-instalar este aplicativo.";

// When failure is set, the fields after it are not compared; the rows fill them with empty strings
// and zeros.
struct Case {
  const char* name;
  const char* content;
  const char* failure;  // the message Error expected, or nullptr
  const char* server;
  const char* port;
  const char* localPort;
  int action;
  int remote;
};

class ConfigTest : public testing::TestWithParam<Case> {};

TEST_P(ConfigTest, ReadsKeysAsWritten) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string path = dir / "client.conf";
  WriteFile(path, c.content);
  // The configuration path is the only one of these arguments that names a real file.
  AppBase app(static_cast<AppBase::TypeClient>(4), "test", path.c_str(), "/nonexistent.pid", "");

  std::unique_ptr<Error> error;
  try {
    app.OpenConfig();
  } catch (Error* thrown) {
    // OpenConfig throws a pointer to a heap object, so the catcher owns it; the unique_ptr frees
    // it on each way out of the test.
    error.reset(thrown);
  }
  if (c.failure != nullptr) {
    // ASSERT leaves the test here if nothing was thrown, which keeps the next line from
    // dereferencing null.
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(c.failure, error->message);
    return;
  }
  // The streamed message is evaluated only when the assertion fails, that is, when error is not
  // null.
  ASSERT_EQ(nullptr, error) << error->message;
  EXPECT_EQ(c.server, app.serverHost);
  EXPECT_EQ(c.port, app.serverPort);
  EXPECT_EQ(c.localPort, app.localPort);
  EXPECT_EQ(c.action, app.onAccountErrorAction);
  EXPECT_EQ(c.remote, app.accountRemote);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique
// within the suite, which is why the rows use CamelCase.
std::string CaseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

// Absent keys default to localPort 7002, action 3 and remote 1. A line that is empty, has no
// equals sign or has nothing after it ends the reading: in "server=acct\nport=\nport=5000\n" the
// second port is never reached, so the port counts as missing. Keys match in any case but are not
// trimmed, and values keep their spaces and carriage returns. An action other than 1 or 2 becomes
// 3, and a remote value other than 0 becomes 1. Numbers are taken from leading digits, so " 2abc"
// is 2 and "no" is 0.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigTest,
    testing::Values(
        Case{"OnlyRequiredKeys", "server=acct\nport=5000\n", nullptr, "acct", "5000", "7002", 3, 1},
        Case{"LastLineWithoutLineFeed", "server=acct\nport=5000", nullptr, "acct", "5000", "7002",
             3, 1},
        Case{"KeysInAnyCase", "SERVER=acct\nPort=5000\nLocalPort=7100\n", nullptr, "acct", "5000",
             "7100", 3, 1},
        Case{"SpacesAroundEqualsMakeAnotherKey", "server = acct\nport=5000\n", kNoServer, "", "",
             "", 0, 0},
        Case{"EmptyLineEndsReading", "server=acct\nport=5000\n\nlocalport=9\n", nullptr, "acct",
             "5000", "7002", 3, 1},
        Case{"NothingAfterEqualsEndsReading", "server=acct\nport=\nport=5000\n", kNoPort, "", "",
             "", 0, 0},
        Case{"LineWithoutEqualsEndsReading", "server=acct\n# comment\nport=5000\n", kNoPort, "",
             "", "", 0, 0},
        Case{"HashLineWithValueIsAnUnknownKey", "#server=x\nserver=acct\nport=5000\n", nullptr,
             "acct", "5000", "7002", 3, 1},
        Case{"FurtherEqualsBelongToValue", "server=a=b\nport=5000\n", nullptr, "a=b", "5000",
             "7002", 3, 1},
        Case{"LastOccurrenceWins", "server=one\nserver=two\nport=5000\n", nullptr, "two", "5000",
             "7002", 3, 1},
        Case{"CarriageReturnStaysInValue", "server=acct\r\nport=5000\r\nlocalport=7100\r\n",
             nullptr, "acct\r", "5000\r", "7100\r", 3, 1},
        Case{"ActionOneAndRemoteZero",
             "server=a\nport=1\non_account_error_action=1\naccount_remote=0\n", nullptr, "a", "1",
             "7002", 1, 0},
        Case{"ActionTwo", "server=a\nport=1\non_account_error_action=2\n", nullptr, "a", "1",
             "7002", 2, 1},
        Case{"ActionZeroBecomesThree", "server=a\nport=1\non_account_error_action=0\n", nullptr,
             "a", "1", "7002", 3, 1},
        Case{"ActionFourBecomesThree", "server=a\nport=1\non_account_error_action=4\n", nullptr,
             "a", "1", "7002", 3, 1},
        Case{"ActionTextBecomesThree", "server=a\nport=1\non_account_error_action=x\n", nullptr,
             "a", "1", "7002", 3, 1},
        Case{"ActionLeadingDigitsCount", "server=a\nport=1\non_account_error_action= 2abc\n",
             nullptr, "a", "1", "7002", 2, 1},
        // Only the low 32 bits are looked at: 2^32 + 2 reads as 2.
        Case{"ActionLow32Bits", "server=a\nport=1\non_account_error_action=4294967298\n", nullptr,
             "a", "1", "7002", 2, 1},
        Case{"RemoteNoReadsAsZero", "server=a\nport=1\naccount_remote=no\n", nullptr, "a", "1",
             "7002", 3, 0},
        Case{"RemoteFiveBecomesOne", "server=a\nport=1\naccount_remote=5\n", nullptr, "a", "1",
             "7002", 3, 1},
        Case{"RemoteLow32BitsZero", "server=a\nport=1\naccount_remote=4294967296\n", nullptr, "a",
             "1", "7002", 3, 0},
        Case{"ServerMissing", "port=5000\n", kNoServer, "", "", "", 0, 0},
        Case{"PortMissing", "server=acct\n", kNoPort, "", "", "", 0, 0},
        Case{"EmptyFile", "", kNoServer, "", "", "", 0, 0}),
    CaseName);

// Here hookUsers is the raw text expected from the file, before any name is looked up.
struct HookUsersCase {
  const char* name;
  const char* content;
  const char* hookUsers;
};

// A separate fixture is needed because a parameterized fixture has a single parameter type.
class HookUsersConfigTest : public testing::TestWithParam<HookUsersCase> {};

// hook_users is read like every other key; keys the agent does not know
// (the print system's backend reads this file too) change nothing.
TEST_P(HookUsersConfigTest, ReadsHookUsersAsWritten) {
  const HookUsersCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "client.conf";
  // Each row includes server and port, since OpenConfig throws when either is missing and nothing
  // here catches it.
  WriteFile(path, c.content);
  AppBase app(static_cast<AppBase::TypeClient>(4), "test", path.c_str(), "/nonexistent.pid", "");
  app.OpenConfig();
  EXPECT_EQ(c.hookUsers, app.hookUsers);
  // The default is 7002, so 7100 shows that reading went on past the line under test.
  EXPECT_EQ("7100", app.localPort) << "the line after it was read";
}

// The rows show that the default is "root,lp", that a value given replaces it instead of adding to
// it, and that spaces and a carriage return stay in the value. An unknown key neither changes the
// list nor ends the reading.
INSTANTIATE_TEST_SUITE_P(
    Files, HookUsersConfigTest,
    testing::Values(
        HookUsersCase{"Default", "server=a\nport=1\nlocalport=7100\n", "root,lp"},
        HookUsersCase{"Set", "server=a\nport=1\nhook_users=lp,cups\nlocalport=7100\n", "lp,cups"},
        HookUsersCase{"AnyCaseNothingTrimmed",
                      "server=a\nport=1\nHOOK_USERS= lp ,root\r\nlocalport=7100\n", " lp ,root\r"},
        HookUsersCase{"OthersKeysIgnored",
                      "server=a\nport=1\nhook_when_agent_down=refuse\nlocalport=7100\n",
                      "root,lp"}),
    [](const testing::TestParamInfo<HookUsersCase>& info) { return info.param.name; });

// Each name becomes its uid; a name that is no user is written to the events
// log and left out; empty names between commas are nothing.
TEST(HookUsersTest, NamesBecomeUidsAndUnknownNamesAreReported) {
  TempDir dir;
  AppBase app(static_cast<AppBase::TypeClient>(4), "test", "/nonexistent", "/nonexistent.pid", "");
  // The path set here has no number, yet the entries are read below from events_0.log, the newest
  // generation.
  app.eventLogPath = dir / "events.log";
  // Splitting at commas gives root (uid 0), an empty name that is skipped, an unknown name that is
  // reported, nobody (65534), " root" with its space, which is no user and is reported too, and a
  // last empty name after the final comma.
  app.hookUsers = "root,,no-such-kv-user,nobody, root,";
  // The order follows the list. The uid of nobody comes from the machine's user database, so the
  // test needs one where it is 65534.
  EXPECT_EQ((std::vector<uid_t>{0, 65534}), app.OpenHookUsers());
  const std::string log = ReadFile(dir / "events_0.log");
  // The tab after the closing parenthesis marks an error entry, and the name appears in quotes
  // exactly as written, which makes the stray space in " root" visible.
  EXPECT_NE(std::string::npos,
            log.find(")\tO usuário \"no-such-kv-user\" de hook_users não existe neste computador e "
                     "foi ignorado.\n"))
      << log;
  EXPECT_NE(std::string::npos,
            log.find(")\tO usuário \" root\" de hook_users não existe neste computador e foi "
                     "ignorado.\n"))
      << log;
}

TEST(ConfigFileTest, MissingFileIsReported) {
  AppBase app(static_cast<AppBase::TypeClient>(4), "test", "/nonexistent/client.conf", "", "");
  try {
    app.OpenConfig();
    // Without this line a call that returned normally would pass the test. FAIL returns from the
    // test and does not throw, so the catch below is not entered.
    FAIL() << "no Error thrown";
  } catch (Error* thrown) {
    std::unique_ptr<Error> error(thrown);
    EXPECT_EQ("O arquivo de configuração deste aplicativo não pôde ser aberto.", error->message);
  }
}

TEST(ConfigFileTest, RecordsTheHostNameEvenWhenTheFileIsMissing) {
  char expected[256] = {0};
  // Passing 255 for a zeroed buffer of 256 leaves a terminator even if the name fills the space.
  ASSERT_EQ(0, gethostname(expected, 255));
  AppBase app(static_cast<AppBase::TypeClient>(4), "test", "/nonexistent/client.conf", "", "");
  try {
    app.OpenConfig();
  } catch (Error* thrown) {
    // Only the side effect matters here, so the error is freed unread; MissingFileIsReported
    // checks its message.
    delete thrown;
  }
  // This holds only if OpenConfig stores the host name before it throws over the missing file, so
  // that order has to be kept.
  EXPECT_EQ(std::string(expected), app.hostName);
}

}  // namespace
