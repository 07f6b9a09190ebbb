/*
 * Checks that configuration text ends up in the right settings, with units converted, and that a
 * bad line is refused with its number and text. Parse takes the text itself, while Load takes a
 * path and also tells the caller whether the file was missing. Both return false on failure and
 * put the reason in the caller's string.
 */
#include "ServerConfig.h"

#include <gtest/gtest.h>

#include "TempDir.h"

using kvserver::ServerConfig;

namespace {

TEST(ServerConfigTest, ReadsEveryKeyAndRefusesWhatItDoesNotKnow) {
  ServerConfig config;
  std::string error;
  ASSERT_TRUE(
      config.Parse("# a comment\n"
                   "\n"
                   "listen = 127.0.0.1\n"
                   "port=7100\n"
                   "  database =  /srv/kv.db  \n"
                   "log =\n"
                   "dedup_window_days = 30\n"
                   "period = weekly\n"
                   "max_connections = 500\n"
                   "max_per_address = 3\n"
                   "rate = 10\n"
                   "burst = 20\r\n"
                   "line_timeout_seconds = 5\n",
                   error))
      << error;
  EXPECT_EQ("127.0.0.1", config.listen);
  EXPECT_EQ(7100, config.port);
  EXPECT_EQ("/srv/kv.db", config.database);
  EXPECT_EQ("", config.log);
  // The file gives days and the setting holds seconds, so 30 becomes 2592000; likewise the line
  // timeout of 5 seconds is held as 5000 ms.
  EXPECT_EQ(30 * 86400, config.server.accounting.dedupWindow);
  EXPECT_EQ(kvserver::Period::Kind::kWeekly, config.server.accounting.period);
  EXPECT_EQ(500u, config.server.maxConnections);
  EXPECT_EQ(3, config.server.maxPerAddress);
  EXPECT_EQ(10, config.server.rate);
  EXPECT_EQ(20, config.server.burst);
  EXPECT_EQ(5000, config.server.lineTimeoutMs);

  // Ports 0 and 65536 lie just outside the valid range. An empty value is refused for `burst`,
  // though `log` accepts one above.
  const char* bad[] = {"prot = 7100",
                       "port = 0",
                       "port = 65536",
                       "port = 7x",
                       "period = yearly",
                       "dedup_window_days = 0",
                       "max_connections = -1",
                       "rate",
                       "line_timeout_seconds = 3601",
                       "burst ="};
  for (const char* line : bad) {
    ServerConfig fresh;
    error.clear();
    EXPECT_FALSE(fresh.Parse(std::string("# first\n") + line + "\n", error)) << line;
    EXPECT_EQ(std::string("line 2: bad setting: ") + line, error) << line;
  }
}

TEST(ServerConfigTest, AMissingFileMeansDefaultsAndAnOversizedOneIsRefused) {
  TempDir dir;
  ServerConfig config;
  bool missing = false;
  std::string error;
  ASSERT_TRUE(config.Load(dir / "server.conf", missing, error));
  EXPECT_TRUE(missing);
  EXPECT_EQ(7000, config.port);
  EXPECT_EQ("/var/lib/kolvane-server/accounting.db", config.database);

  WriteFile(dir / "server.conf", "port = 7200\n");
  ASSERT_TRUE(config.Load(dir / "server.conf", missing, error));
  // `missing` is still true from the first Load, so this shows that a successful read resets it.
  EXPECT_FALSE(missing);
  EXPECT_EQ(7200, config.port);

  // One byte over the limit, and all of it a comment, so nothing but the size can be the reason
  // for refusal.
  WriteFile(dir / "big.conf", std::string(ServerConfig::kMaxBytes + 1, '#'));
  EXPECT_FALSE(config.Load(dir / "big.conf", missing, error));
  EXPECT_NE(std::string::npos, error.find("longer than")) << error;
}

}  // namespace
