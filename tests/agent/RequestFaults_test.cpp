// How the hook port's failed connections reach the events log: a few in
// full each minute, the rest counted into one summary; the clock and the
// inner filter are played by the test.
#include "RequestFaults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using std::chrono::seconds;

const char kSummary[] =
    "Conexões locais encerradas por erro e não registradas uma a uma no último minuto: ";

// A gate that admits even descriptors and has a summary due at a set time.
class FakeGate : public ConnectionFilter {
 public:
  bool Admit(int fd) override { return fd % 2 == 0; }
  int DueInMs() override { return due; }
  void Due() override { ++dueCalls; }
  int due = -1;
  int dueCalls = 0;
};

class RequestFaultsTest : public testing::Test {
 protected:
  void SetUp() override {
    faults.inner = &gate;
    faults.report = [this](const std::string& text) { reports.push_back(text); };
    faults.now = [this] { return start + elapsed; };
  }
  // Notes `count` failures "bad N" from `first` on.
  void NoteMany(int first, int count) {
    for (int i = first; i < first + count; ++i) faults.Note("bad " + std::to_string(i));
  }

  FakeGate gate;
  RequestFaults faults;
  std::vector<std::string> reports;
  RequestFaults::Clock::time_point start = RequestFaults::Clock::now();
  RequestFaults::Clock::duration elapsed{};
};

TEST_F(RequestFaultsTest, AFewAMinuteInFullTheRestInOneSummaryWhenTheMinuteEnds) {
  const unsigned full = RequestFaults::kFullPerInterval;
  NoteMany(1, 12000);
  ASSERT_EQ(full, reports.size());
  EXPECT_EQ("bad 1", reports.front());
  EXPECT_EQ("bad " + std::to_string(full), reports.back());
  // The accept loop wakes when the minute is over, not before.
  elapsed = seconds(20);
  EXPECT_EQ(40000, faults.DueInMs());
  faults.Due();
  EXPECT_EQ(full, reports.size()) << "an early wake writes nothing";
  elapsed = seconds(60);
  EXPECT_EQ(0, faults.DueInMs());
  faults.Due();
  ASSERT_EQ(full + 1, reports.size());
  EXPECT_EQ(std::string(kSummary) + std::to_string(12000 - full) + "; a última: bad 12000",
            reports.back());
  EXPECT_EQ(-1, faults.DueInMs()) << "nothing left to summarise";
  // A new minute: full entries again.
  faults.Note("next");
  EXPECT_EQ("next", reports.back());
}

// A failure after a quiet minute brings the summary of the counted ones
// first, even when the accept loop has not woken for it.
TEST_F(RequestFaultsTest, TheNextFailureAfterTheMinuteWritesThePendingSummaryFirst) {
  NoteMany(1, RequestFaults::kFullPerInterval + 3);
  reports.clear();
  elapsed = seconds(61);
  faults.Note("later");
  EXPECT_EQ((std::vector<std::string>{std::string(kSummary) + "3; a última: bad 13", "later"}),
            reports);
}

// As the hook port's filter it speaks for the gate inside it: the gate's
// verdicts, and the earlier of the two wake-ups.
TEST_F(RequestFaultsTest, AsTheFilterItAdmitsAsTheGateAndWakesForBoth) {
  EXPECT_TRUE(faults.Admit(4));
  EXPECT_FALSE(faults.Admit(5));
  EXPECT_EQ(-1, faults.DueInMs());
  gate.due = 5000;
  EXPECT_EQ(5000, faults.DueInMs());
  NoteMany(1, RequestFaults::kFullPerInterval + 1);
  elapsed = seconds(58);
  EXPECT_EQ(2000, faults.DueInMs()) << "ours is earlier";
  gate.due = 1000;
  EXPECT_EQ(1000, faults.DueInMs()) << "the gate's is earlier";
  faults.Due();
  EXPECT_EQ(1, gate.dueCalls);
}

}  // namespace
