#include "Tracer.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TestHooks.h"

namespace {

struct tm Calendar(int day, int month, int hour, int minute, int second) {
  struct tm when;
  memset(&when, 0, sizeof when);
  when.tm_year = 2024 - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  return when;
}

struct LineCase {
  unsigned long threadId;
  struct tm when;
  const char* channel;
  const char* text;
  const char* line;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.line; }

class FormatLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(FormatLineTest, LaysOutTheLine) {
  const LineCase& c = GetParam();
  EXPECT_EQ(c.line, Kolvane::Tracer::FormatLine(c.threadId, c.when, c.channel, c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatLineTest,
    ::testing::Values(LineCase{4242, Calendar(5, 3, 14, 3, 9), "Socket", "closing: 7",
                               "kolvane:4242:[05/03 14:03:09]:Socket:closing: 7"},
                      // Leading zeros everywhere: five seconds past midnight on 1 January.
                      LineCase{1, Calendar(1, 1, 0, 0, 5), "main", "",
                               "kolvane:1:[01/01 00:00:05]:main:"},
                      LineCase{4294967295ul, Calendar(31, 12, 23, 59, 59), "ConnectionStream", "x",
                               "kolvane:4294967295:[31/12 23:59:59]:ConnectionStream:x"},
                      // Tabs and line feeds in the text are written as they are.
                      LineCase{77, Calendar(9, 10, 8, 7, 6), "AppBase", "a\tb\nc",
                               "kolvane:77:[09/10 08:07:06]:AppBase:a\tb\nc"}),
    [](const ::testing::TestParamInfo<LineCase>& info) {
      return "Line" + std::to_string(info.index);
    });

unsigned long Gettid() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

std::string LocalFormat(unsigned long threadId, time_t when, const char* channel,
                        const std::string& text) {
  struct tm local;
  localtime_r(&when, &local);
  return Kolvane::Tracer::FormatLine(threadId, local, channel, text.c_str());
}

class TracerPrintTest : public ::testing::Test {
 protected:
  void SetUp() override { testhooks::TakeTraceLines(); }

  // print on this thread must give exactly one line, equal to the layout of
  // this thread's id, the channel and `text` at the time of the call (the
  // second may tick over during the call).
  void ExpectOneLine(const char* channel, const std::string& text, time_t before, time_t after) {
    const std::vector<std::string> lines = testhooks::TakeTraceLines();
    ASSERT_EQ(1u, lines.size());
    const std::string early = LocalFormat(Gettid(), before, channel, text);
    const std::string late = LocalFormat(Gettid(), after, channel, text);
    EXPECT_TRUE(lines[0] == early || lines[0] == late) << lines[0] << "\nexpected\n"
                                                       << early << "\nor\n"
                                                       << late;
  }
};

TEST_F(TracerPrintTest, WritesFormattedTextWithThreadIdAndLocalTime) {
  const time_t before = time(nullptr);
  Kolvane::Tracer("Socket").print("closing: %d", 7);
  const time_t after = time(nullptr);
  ExpectOneLine("Socket", "closing: 7", before, after);
}

// A format without any text still gives a line, ending in the channel and ":".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
TEST_F(TracerPrintTest, EmptyFormatEndsInChannelAndColon) {
  const time_t before = time(nullptr);
  Kolvane::Tracer("Epoll").print("");
  const time_t after = time(nullptr);
  ExpectOneLine("Epoll", "", before, after);
}
#pragma GCC diagnostic pop

TEST_F(TracerPrintTest, KeepsItsOwnCopyOfTheName) {
  char name[] = "Original";
  Kolvane::Tracer tracer(name);
  memcpy(name, "Changed!", sizeof name);
  const time_t before = time(nullptr);
  tracer.print("text");
  const time_t after = time(nullptr);
  ExpectOneLine("Original", "text", before, after);
}

class TracerLengthTest : public TracerPrintTest, public ::testing::WithParamInterface<size_t> {};

// The formatted text is cut to its first 2047 bytes; the line is still
// written.
TEST_P(TracerLengthTest, CutsTextTo2047Bytes) {
  std::string text;
  for (size_t i = 0; i < GetParam(); ++i) text += static_cast<char>('a' + i % 26);
  const time_t before = time(nullptr);
  Kolvane::Tracer("Socket").print("%s", text.c_str());
  const time_t after = time(nullptr);
  ExpectOneLine("Socket", text.substr(0, 2047), before, after);
}

INSTANTIATE_TEST_SUITE_P(Lengths, TracerLengthTest,
                         ::testing::Values(size_t{2046}, size_t{2047}, size_t{2048},
                                           size_t{10000}));

// Two tracers of the same name on two threads: each line carries the kernel
// thread id of the thread that wrote it.
TEST_F(TracerPrintTest, EachLineCarriesTheWritingThreadsId) {
  unsigned long ids[2] = {0, 0};
  auto write = [&ids](int which) {
    ids[which] = Gettid();
    Kolvane::Tracer("Same").print("from %d", which);
  };
  std::thread first(write, 0);
  first.join();
  std::thread second(write, 1);
  second.join();
  ASSERT_NE(ids[0], ids[1]);
  ASSERT_NE(Gettid(), ids[0]);

  std::vector<std::string> lines = testhooks::TakeTraceLines();
  ASSERT_EQ(2u, lines.size());
  for (int which = 0; which < 2; ++which) {
    const std::string& line = lines[static_cast<size_t>(which)];
    const std::string prefix = "kolvane:" + std::to_string(ids[which]) + ":[";
    const std::string suffix = "]:Same:from " + std::to_string(which);
    EXPECT_EQ(0u, line.find(prefix)) << line;
    ASSERT_GE(line.size(), suffix.size());
    EXPECT_EQ(suffix, line.substr(line.size() - suffix.size())) << line;
  }
}

}  // namespace
