// Who may speak to the hook port, and how refusals are summarised; the
// peer lookup and the clock are played by the test.
#include "HookGate.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "Error.h"

namespace {

using std::chrono::seconds;

const char kSummary[] =
    "Conexões locais recusadas por não virem de um usuário do sistema de impressão "
    "(hook_users): ";

class HookGateTest : public testing::Test {
 protected:
  void SetUp() override {
    gate.allowed = {0, 7};
    gate.report = [this](const std::string& text) { reports.push_back(text); };
    gate.now = [this] { return start + elapsed; };
    // The peer of descriptor N is uid N; descriptor -5 has no known owner.
    gate.lookup = [](int fd, uid_t& uid) {
      if (fd == -5) return false;
      if (fd == -9) throw new Error("lookup broken");
      uid = static_cast<uid_t>(fd);
      return true;
    };
  }

  HookGate gate;
  std::vector<std::string> reports;
  HookGate::Clock::time_point start = HookGate::Clock::now();
  HookGate::Clock::duration elapsed{};
};

TEST_F(HookGateTest, AdmitsOnlyTheAllowedUsers) {
  EXPECT_TRUE(gate.Admit(0));
  EXPECT_TRUE(gate.Admit(7));
  EXPECT_FALSE(gate.Admit(1000));
  EXPECT_FALSE(gate.Admit(-5)) << "an unknown owner is nobody allowed";
  EXPECT_FALSE(gate.Admit(-9)) << "a lookup that fails lets nobody in";
  EXPECT_EQ(3u, gate.refused.load());
}

// The first refusal is reported at once; the rest of the minute's are
// counted and summarised once the minute is over, with the last uid.
TEST_F(HookGateTest, RefusalsAreSummarisedAtMostOnceAMinute) {
  EXPECT_EQ(-1, gate.DueInMs());
  EXPECT_FALSE(gate.Admit(1000));
  ASSERT_EQ(std::vector<std::string>{std::string(kSummary) + "1; último uid: 1000."}, reports);
  EXPECT_EQ(-1, gate.DueInMs()) << "nothing left to summarise";

  for (int i = 1; i <= 3; ++i) {
    elapsed = seconds(10 * i);
    EXPECT_FALSE(gate.Admit(1000 + i));
  }
  EXPECT_EQ(1u, reports.size());
  EXPECT_EQ(30000, gate.DueInMs());
  elapsed = seconds(59);
  EXPECT_FALSE(gate.Admit(-5));
  EXPECT_EQ(1u, reports.size());
  EXPECT_EQ(1000, gate.DueInMs());
  gate.Due();
  EXPECT_EQ(1u, reports.size()) << "called early, the minute still holds";

  elapsed = seconds(60);
  EXPECT_EQ(0, gate.DueInMs());
  gate.Due();
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(std::string(kSummary) + "4; último uid: desconhecido.", reports[1]);
  EXPECT_EQ(-1, gate.DueInMs());
  gate.Due();
  EXPECT_EQ(2u, reports.size()) << "nothing new, nothing said";

  // A refusal a minute after the last summary is reported at once again.
  elapsed = seconds(125);
  EXPECT_FALSE(gate.Admit(1000));
  ASSERT_EQ(3u, reports.size());
  EXPECT_EQ(std::string(kSummary) + "1; último uid: 1000.", reports[2]);
  EXPECT_EQ(6u, gate.refused.load());
}

TEST_F(HookGateTest, AFailedLookupIsNamedInTheSummary) {
  EXPECT_FALSE(gate.Admit(-9));
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(std::string(kSummary) + "1; último uid: desconhecido.\nlookup broken", reports[0]);
}

// Through the real lookup: an accepted loopback connection of root's.
TEST(HookGateRealTest, TheRealLookupAdmitsRootWhenAllowed) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in any = {};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<struct sockaddr*>(&any), sizeof any));
  ASSERT_EQ(0, listen(listener, 2));
  socklen_t length = sizeof any;
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<struct sockaddr*>(&any), &length));
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(0, connect(client, reinterpret_cast<struct sockaddr*>(&any), sizeof any));
  const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  HookGate gate;
  gate.allowed = {geteuid()};
  EXPECT_TRUE(gate.Admit(accepted));
  gate.allowed = {geteuid() + 1};
  EXPECT_FALSE(gate.Admit(accepted));
  close(accepted);
  close(client);
  close(listener);
}

}  // namespace
