#include "ConfigCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempDir.h"

namespace {

using Usable = ConfigCheck::Usable;

const char kGood[] = "server=acct.example.org\nport=7000\n";

struct ConfigCase {
  const char* name;
  std::string content;
  Usable usable;
  // Expected values when usable.
  std::string server;
  std::string localPort;
  int action;
  int remote;
  // A text each problem must contain, in order; no other problem.
  std::vector<std::string> problems;
  // A text the error must contain (when not usable).
  std::string error;
};

TEST(ConfigCheck, ReadsAsTheAgentAndSaysWhatIsWrong) {
  const ConfigCase cases[] = {
      {"minimal", kGood, Usable::kYes, "acct.example.org", "7002", 3, 1, {}, ""},
      {"every key",
       "server=s\nport=1\nlocalport=7100\non_account_error_action=2\n"
       "account_remote=0\nhook_users=root\nhook_when_agent_down=cancel\n",
       Usable::kYes,
       "s",
       "7100",
       2,
       0,
       {},
       ""},
      {"keys in capitals", "SERVER=s\nPort=1\n", Usable::kYes, "s", "7002", 3, 1, {}, ""},
      {"the shipped template",
       "server=\nport=7000\nlocalport=7002\n",
       Usable::kNo,
       "",
       "7002",
       3,
       1,
       {"line 1: \"server=\" has no value",
        "line 1: reading stops at nothing after '='; "
        "the 2 line(s) after it are ignored"},
       "servidor Kolvane"},
      {"blanks around =",
       "server = s\nport=1\n",
       Usable::kNo,
       "",
       "",
       3,
       1,
       {"line 1: unknown key \"server \" is ignored (blanks around '=' belong to the key)"},
       "servidor Kolvane"},
      {"no port", "server=s\n", Usable::kNo, "", "", 3, 1, {}, "porta do servidor"},
      {"an empty line hides the rest",
       std::string(kGood) + "\nlocalport=7100\n",
       Usable::kYes,
       "acct.example.org",
       "7002",
       3,
       1,
       {"line 3: reading stops at an empty line; the 1 line(s) after it are ignored"},
       ""},
      {"a line without =",
       std::string(kGood) + "# comment\nlocalport=7100\n",
       Usable::kYes,
       "acct.example.org",
       "7002",
       3,
       1,
       {"line 3: reading stops at a line without '='"},
       ""},
      {"carriage returns",
       "server=s\r\nport=1\r\n",
       Usable::kYes,
       "s\r",
       "7002",
       3,
       1,
       {"line 1: ends in a carriage return", "line 2: ends in a carriage return"},
       ""},
      {"unknown key",
       std::string(kGood) + "sever=x\n",
       Usable::kYes,
       "acct.example.org",
       "7002",
       3,
       1,
       {"line 3: unknown key \"sever\" is ignored"},
       ""},
      {"key given twice",
       "server=a\nport=1\nserver=b\n",
       Usable::kYes,
       "b",
       "7002",
       3,
       1,
       {"line 3: server given again (line 1); this one counts"},
       ""},
      {"action out of range",
       std::string(kGood) + "on_account_error_action=7\n",
       Usable::kYes,
       "acct.example.org",
       "7002",
       3,
       1,
       {"on_account_error_action \"7\" is read as 3"},
       ""},
      {"remote as a word",
       std::string(kGood) + "account_remote=no\n",
       Usable::kYes,
       "acct.example.org",
       "7002",
       3,
       0,
       {"account_remote \"no\" is read as 0"},
       ""},
      {"local port not a number",
       std::string(kGood) + "localport=hook\n",
       Usable::kYes,
       "acct.example.org",
       "hook",
       3,
       1,
       {"localport \"hook\" is not a port number"},
       ""},
      {"hook user missing",
       std::string(kGood) + "hook_users=root,nosuchuser_kv\n",
       Usable::kYes,
       "acct.example.org",
       "7002",
       3,
       1,
       {"hook_users: no user \"nosuchuser_kv\""},
       ""},
      {"hook user with a blank",
       std::string(kGood) + "hook_users=root, lp\n",
       Usable::kYes,
       "acct.example.org",
       "7002",
       3,
       1,
       {"hook_users: no user \" lp\""},
       ""},
      {"backend choice unknown",
       std::string(kGood) + "hook_when_agent_down=maybe\n",
       Usable::kYes,
       "acct.example.org",
       "7002",
       3,
       1,
       {"hook_when_agent_down \"maybe\" is not retry, print or cancel"},
       ""},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "client.conf", c.content);
    const ConfigCheck::Report report = ConfigCheck::Check(dir / "client.conf");
    EXPECT_EQ(report.usable, c.usable);
    if (c.usable == Usable::kYes) {
      EXPECT_EQ(report.server, c.server);
      EXPECT_EQ(report.localPort, c.localPort);
      EXPECT_EQ(report.onAccountErrorAction, c.action);
      EXPECT_EQ(report.accountRemote, c.remote);
      EXPECT_EQ(report.error, "");
    } else {
      EXPECT_NE(report.error.find(c.error), std::string::npos) << report.error;
    }
    ASSERT_EQ(report.problems.size(), c.problems.size());
    for (size_t i = 0; i < c.problems.size(); ++i)
      EXPECT_NE(report.problems[i].find(c.problems[i]), std::string::npos) << report.problems[i];
  }
}

TEST(ConfigCheck, KeysOfOtherPartsHaveTheirDefaults) {
  TempDir dir;
  WriteFile(dir / "client.conf", kGood);
  const ConfigCheck::Report report = ConfigCheck::Check(dir / "client.conf");
  EXPECT_EQ(report.hookUsers, "root,lp");
  EXPECT_EQ(report.hookWhenAgentDown, "retry");
}

TEST(ConfigCheck, MissingFileIsUnusable) {
  TempDir dir;
  const ConfigCheck::Report report = ConfigCheck::Check(dir / "client.conf");
  EXPECT_EQ(report.usable, Usable::kNo);
  EXPECT_NE(report.error.find("client.conf: open: No such file or directory"), std::string::npos)
      << report.error;
}

}  // namespace
