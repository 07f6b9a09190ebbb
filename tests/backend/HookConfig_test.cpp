// The backend's reading of the agent's configuration file.
#include "HookConfig.h"

#include <gtest/gtest.h>

#include "TempDir.h"

namespace {

using When = HookConfig::WhenAgentDown;

// Each row goes through a fresh HookConfig, so a value left by one row cannot make the next one
// pass. The default port is 7002 whether or not `port` is in the file; of the keys tried here,
// `localport` is what moves it.
TEST(HookConfigTest, ReadsThePortAndTheAgentDownSettingAsTheAgentReadsItsFile) {
  struct Case {
    const char* name;
    const char* content;
    const char* port;
    When when;
    bool warns;
  };
  // kRetry is also the default, so the warning flag tells two outcomes apart: "maybe" is read and
  // refused (warning), while a print line after a stop or under another key is never taken (no
  // warning). A carriage return spoils "print\r" as a word, but 7100 followed by one still gives
  // "7100".
  const Case cases[] = {
      {"defaults", "server=s\nport=7000\n", "7002", When::kRetry, false},
      {"port and print", "server=s\nlocalport=7100\nhook_when_agent_down=print\n", "7100",
       When::kPrint, false},
      {"cancel, any case", "HOOK_WHEN_AGENT_DOWN=Cancel\n", "7002", When::kCancel, false},
      {"retry", "hook_when_agent_down=retry\n", "7002", When::kRetry, false},
      {"last one wins", "hook_when_agent_down=print\nhook_when_agent_down=cancel\n", "7002",
       When::kCancel, false},
      {"unknown value", "hook_when_agent_down=maybe\n", "7002", When::kRetry, true},
      {"blank around = is another key", "hook_when_agent_down = print\n", "7002", When::kRetry,
       false},
      {"reading stops at an empty line", "localport=7100\n\nhook_when_agent_down=print\n", "7100",
       When::kRetry, false},
      {"reading stops at a line without value", "localport=\nhook_when_agent_down=print\n",
       "7002", When::kRetry, false},
      {"a carriage return is part of the value", "hook_when_agent_down=print\r\n", "7002",
       When::kRetry, true},
      {"the port read as a number", "localport=7100\r\n", "7100", When::kRetry, false},
      {"no final line feed", "hook_when_agent_down=cancel", "7002", When::kCancel, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    WriteFile(dir / "client.conf", c.content);
    HookConfig config;
    std::string warning;
    config.Load((dir / "client.conf").c_str(), warning);
    EXPECT_EQ(c.port, config.localPort) << c.name;
    EXPECT_EQ(c.when, config.whenAgentDown) << c.name;
    EXPECT_EQ(c.warns, !warning.empty()) << c.name << ": " << warning;
  }
}

TEST(HookConfigTest, TheWaitForTheAgentIsSecondsWithinBounds) {
  struct Case {
    const char* value;
    int seconds;
    bool warns;
  };
  // Both edges are tried from each side: 1 and 86400 are taken, 0 and 86401 are not. A refused
  // value gives the default 600 and is not clamped to the nearest bound. "10s" and "60\r" show
  // that trailing characters spoil the whole value, unlike for localport.
  const Case cases[] = {
      {"1", 1, false},      {"90", 90, false}, {"86400", 86400, false}, {"0", 600, true},
      {"86401", 600, true}, {"-5", 600, true}, {"10s", 600, true},      {"60\r", 600, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    WriteFile(dir / "client.conf", std::string("hook_agent_wait=") + c.value + "\n");
    HookConfig config;
    std::string warning;
    config.Load((dir / "client.conf").c_str(), warning);
    EXPECT_EQ(c.seconds, config.agentWaitSeconds) << c.value;
    EXPECT_EQ(c.warns, !warning.empty()) << c.value << ": " << warning;
  }
}

TEST(HookConfigTest, AMissingFileLeavesTheDefaults) {
  HookConfig config;
  std::string warning;
  // A file that cannot be found is an ordinary case, so the warning must stay empty too.
  config.Load("/nonexistent/client.conf", warning);
  EXPECT_EQ("7002", config.localPort);
  EXPECT_EQ(When::kRetry, config.whenAgentDown);
  EXPECT_EQ(600, config.agentWaitSeconds);
  EXPECT_TRUE(warning.empty());
}

}  // namespace
