// kolvanereport as a real process on a real store: its answers as raw bytes
// on a real socket, and its page in a real headless browser (Debian's
// chromium), whose DOM must hold one bar per day with the known pages.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <regex>

#include "SqliteStorage.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "TestCharge.h"

using namespace kvserver;

namespace {

// SetUp passes no port on the command line, so this must be the one the tool picks by itself. The
// same number is written out in the awaited readiness line and in the browser's URL; change all
// three together.
const int kPort = 7080;

// Sends `request` and reads until the server closes, at most 10 s.
std::string Exchange(const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test program. After a failed connect or a short send the reply stays empty,
  // which the caller's status line check catches.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    // The deadline is set once and each poll gets only what is left of it, so a server that
    // trickles bytes cannot stretch the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      struct pollfd wait = {fd, POLLIN, 0};
      // The check for zero or less comes before poll because a negative timeout would make poll
      // wait without limit.
      if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[65536];
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      reply.append(buffer, static_cast<size_t>(got));
    }
  }
  close(fd);
  return reply;
}

class ReportE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    const int64_t now = time(nullptr);
    // Midnight UTC, since Unix time counts 86400 seconds to a day: 1700050000 % 86400 is 43600,
    // which gives 1700006400.
    const int64_t today = now - now % 86400;
    SqliteStorage store(dir_ / "accounting.db");
    // ann: 4 pages two days ago, none yesterday, 8 today; lab has them all.
    // The second user's name is markup, which must stay text.
    const struct {
      const char* job;
      const char* user;
      const char* printer;
      int64_t pages;
      int64_t time;
    } charges[] = {
        {"1", "ann", "lab", 4, today - 2 * 86400 + 60},
        {"2", "ann", "lab", 5, today + 1},
        {"3", "ann", "lab", 3, today + 2},
        {"4", "<b>x</b>", "hall", 2, today - 86400 + 5},
    };
    // All rows are in the store before the process starts. The two charges of 5 and 3 pages fall
    // on one day, so the report has to add them up to 8.
    for (const auto& c : charges)
      store.InsertCharge(TestCharge(c.job, c.user, c.printer, c.pages, c.time));
    report_ = std::make_unique<Subprocess>(std::vector<std::string>{
        KV_REPORT_BIN, "--database", dir_ / "accounting.db", "--days", "3"});
    // Once this line has come the tests connect without retrying. A failure here also keeps the
    // test body from running.
    ASSERT_TRUE(report_->WaitForError("serving on 127.0.0.1:7080")) << report_->err();
    day_[0] = Day(today - 2 * 86400);
    day_[1] = Day(today - 86400);
    day_[2] = Day(today);
  }
  // Uses gmtime_r, not local time, so the dates agree with the UTC midnights worked out in SetUp
  // whatever the machine's time zone.
  static std::string Day(int64_t time) {
    const time_t seconds = time;
    char text[16];
    struct tm day;
    strftime(text, sizeof text, "%Y-%m-%d", gmtime_r(&seconds, &day));
    return text;
  }

  // Members are destroyed in reverse order, so the process object goes before the directory that
  // holds its database.
  TempDir dir_;
  std::unique_ptr<Subprocess> report_;
  std::string day_[3];
};

// The oversized request never sends the blank line that ends its headers, so the server must
// refuse it by size rather than wait for the rest.
TEST_F(ReportE2eTest, AnswersEachRequestAndCloses) {
  const struct {
    std::string request;
    std::string statusLine;
    bool body;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: r\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"GET /data.json HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"GET /etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", true},
      {"DELETE / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true},
      {"hello\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET / HTTP/1.1\r\n" + std::string(9000, 'x'),
       "HTTP/1.1 431 Request Header Fields Too Large", true},
  };
  for (const auto& c : cases) {
    const std::string reply = Exchange(c.request);
    SCOPED_TRACE(c.request.substr(0, 30));
    // The line end is part of the comparison, so a status line with extra text after the expected
    // words fails.
    EXPECT_EQ(c.statusLine + "\r\n", reply.substr(0, c.statusLine.size() + 2));
    const size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, end);
    // The match holds iterators into `reply`, which therefore has to stay alive and unchanged
    // while `length` is used.
    const std::smatch length = [&] {
      std::smatch match;
      std::regex_search(reply, match, std::regex("Content-Length: (\\d+)\r\n"));
      return match;
    }();
    ASSERT_FALSE(length.empty());
    // The body is what follows the four bytes of the blank line: with `end` at 120 and a reply of
    // 150 bytes it is 26. HEAD must still send a Content-Length, but no body bytes.
    EXPECT_EQ(c.body ? std::stoul(length[1]) : 0u, reply.size() - end - 4);
  }
  EXPECT_NE(std::string::npos, Exchange("GET /data.json?days=3 HTTP/1.1\r\n\r\n")
                                   .find("{\"key\":\"ann\",\"pages\":[4,0,8]}"));
}

// One figure per series, each with its bars in the order the page's script
// set their attributes.
std::map<std::string, std::vector<std::pair<std::string, std::string>>> Charts(
    const std::string& dom, std::map<std::string, std::vector<double>>& heights) {
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> charts;
  // The lazy `.*?` stops at the first closing tag; a greedy one would swallow all the figures into
  // a single match.
  const std::regex figure("<figure class=\"chart\" data-key=\"([^\"]*)\">(.*?)</figure>");
  const std::regex bar(
      "<rect class=\"bar\" x=\"[0-9.]+\" width=\"[0-9.]+\" y=\"[0-9.]+\" height=\"([0-9.]+)\" "
      "data-day=\"([0-9-]+)\" data-pages=\"([0-9]+)\">");
  // A default-constructed iterator marks the end of any search, so the inner loop shares `end`. A
  // figure in which no bar matches gets no entry in `charts`.
  for (std::sregex_iterator f(dom.begin(), dom.end(), figure), end; f != end; ++f) {
    const std::string key = (*f)[1];
    // A named copy is needed: the inner iterator keeps pointing into this string for its whole
    // loop.
    const std::string inside = (*f)[2];
    for (std::sregex_iterator b(inside.begin(), inside.end(), bar); b != end; ++b) {
      charts[key].emplace_back((*b)[2], (*b)[3]);
      heights[key].push_back(std::stod((*b)[1]));
    }
  }
  return charts;
}

TEST_F(ReportE2eTest, TheBrowserDrawsTheKnownBars) {
  const Subprocess::Result browser =
      Subprocess::Run({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                       "--no-first-run", "--user-data-dir=" + (dir_ / "browser"), "--dump-dom",
                       "--virtual-time-budget=10000", "http://127.0.0.1:7080/"},
                      90000);
  ASSERT_EQ(0, browser.status) << browser.err;
  const std::string& dom = browser.out;
  ASSERT_NE(std::string::npos, dom.find("data-drawn=\"yes\"")) << dom;

  std::map<std::string, std::vector<double>> heights;
  const auto charts = Charts(dom, heights);
  using Bars = std::vector<std::pair<std::string, std::string>>;
  const std::map<std::string, Bars> expected = {
      {"ann", {{day_[0], "4"}, {day_[1], "0"}, {day_[2], "8"}}},
      {"&lt;b&gt;x&lt;/b&gt;", {{day_[0], "0"}, {day_[1], "2"}, {day_[2], "0"}}},
      {"lab", {{day_[0], "4"}, {day_[1], "0"}, {day_[2], "8"}}},
      {"hall", {{day_[0], "0"}, {day_[1], "2"}, {day_[2], "0"}}},
  };
  // The map sorts by key, so the order of the figures on the page is not checked, but the order of
  // the bars within each one is.
  EXPECT_EQ(expected, charts);
  // Heights against each chart's busiest day (the drawing's 100 units).
  const std::vector<double> annHeights = {50, 0, 100};
  // With 8 pages as the busiest day, 4 pages give 4 / 8 * 100 = 50. All of ann's charges went to
  // lab, so both charts have the same heights.
  EXPECT_EQ(annHeights, heights["ann"]);
  EXPECT_EQ(annHeights, heights["lab"]);
  // The markup in a name stayed text.
  EXPECT_EQ(std::string::npos, dom.find("<b>x</b>"));
  EXPECT_NE(std::string::npos, dom.find("<figcaption>&lt;b&gt;x&lt;/b&gt;: 2 pages"));
}

}  // namespace
