/*
 * Checks how a log kept as numbered generation files becomes a list of entries, oldest first.
 * Generation builds a numbered file's name, Parse splits one text into entries, and Read gathers
 * entries across generations until it has as many as asked for. Read is given the plain events.log
 * name, while the tests create only events_0.log and its older neighbours.
 */
#include "EventsTail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "TempDir.h"

namespace {

// Has neither the leading date nor the tab that Entry writes, so Parse must drop it and not join
// it to the entry before it.
const char kTrace[] = "kolvane:4242:[16/12 17:20:03]:AppBase:open receiver...\n";

std::string Entry(const std::string& time, const std::string& text) {
  return "2026-12-16 (" + time + ")\t" + text + "\n";
}

TEST(EventsTail, GenerationNamesFollowTheLog) {
  EXPECT_EQ(EventsTail::Generation("/var/log/kolvane/events.log", 0),
            "/var/log/kolvane/events_0.log");
  EXPECT_EQ(EventsTail::Generation("/var/log/kolvane/events.log", 9),
            "/var/log/kolvane/events_9.log");
}

TEST(EventsTail, ParsesEntriesAndSkipsTraceLines) {
  const std::string multiLine =
      "Uma função do programa retornou um resultado inesperado.\n"
      "Função que provocou o problema:connect\n"
      "Chamado de:Socket::Open\n";
  // The second entry ends in two line feeds, its own and the one Entry adds. Neither these, the
  // trace line after it nor the line without a tab may turn up in its text.
  const std::string text = std::string(kTrace) + Entry("17:20:03", "primeiro") + kTrace + kTrace +
                           Entry("17:20:04", multiLine) + kTrace +
                           // a time stamp without the tab is not an entry
                           "2026-12-16 (17:20:05) no tab\n" + Entry("17:20:06", "");
  const std::vector<EventsTail::Entry> entries = EventsTail::Parse(text);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].time, "2026-12-16 (17:20:03)");
  EXPECT_EQ(entries[0].text, "primeiro");
  EXPECT_EQ(entries[1].text,
            "Uma função do programa retornou um resultado inesperado.\n"
            "Função que provocou o problema:connect\n"
            "Chamado de:Socket::Open");
  // An entry with nothing after its tab still counts.
  EXPECT_EQ(entries[2].time, "2026-12-16 (17:20:06)");
  EXPECT_EQ(entries[2].text, "");
}

TEST(EventsTail, ReadsOlderGenerationsUntilEnoughEntries) {
  TempDir dir;
  const std::string log = dir / "events.log";
  std::string gen0, gen1, gen2;
  for (int i = 0; i < 2; ++i)
    gen0 += kTrace + Entry("10:00:0" + std::to_string(i), "new" + std::to_string(i));
  for (int i = 0; i < 4; ++i)
    gen1 += Entry("09:00:0" + std::to_string(i), "mid" + std::to_string(i)) + kTrace;
  gen2 = Entry("08:00:00", "old");
  WriteFile(dir / "events_0.log", gen0);
  WriteFile(dir / "events_1.log", gen1);
  WriteFile(dir / "events_2.log", gen2);

  // Generation 0 holds 2 entries, too few for 5, so the 4 of generation 1 are needed as well. That
  // makes 6, and the oldest, mid0, is dropped.
  const EventsTail::Result result = EventsTail::Read(log, 5);
  EXPECT_TRUE(result.exists);
  EXPECT_EQ(result.error, "");
  ASSERT_EQ(result.entries.size(), 5u);
  const char* expected[] = {"mid1", "mid2", "mid3", "new0", "new1"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(result.entries[i].text, expected[i]) << i;

  // Fewer entries than asked for in all generations: every one, oldest first;
  // a missing generation ends the search.
  const EventsTail::Result all = EventsTail::Read(log, 50);
  // 2 + 4 + 1 entries from the three generations.
  ASSERT_EQ(all.entries.size(), 7u);
  EXPECT_EQ(all.entries.front().text, "old");
}

TEST(EventsTail, ReportsAMissingLogAsNoLog) {
  TempDir dir;
  const EventsTail::Result result = EventsTail::Read(dir / "events.log", 5);
  EXPECT_FALSE(result.exists);
  EXPECT_EQ(result.error, "");
  EXPECT_TRUE(result.entries.empty());
}

TEST(EventsTail, SaysWhyALogCannotBeRead) {
  TempDir dir;
  // A directory where the file should be: open works, read fails.
  mkdir((dir / "events_0.log").c_str(), 0755);
  const EventsTail::Result result = EventsTail::Read(dir / "events.log", 5);
  EXPECT_NE(result.error.find("events_0.log: read: "), std::string::npos) << result.error;
}

}  // namespace
