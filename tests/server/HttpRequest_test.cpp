// The web report's request parser: raw request heads as a table, every split
// point of a request, and the bounds.
#include "HttpRequest.h"

#include <gtest/gtest.h>

using kvserver::HttpRequest;
using Status = kvserver::HttpRequest::Status;

namespace {

// Bare LF line ends and one empty line ahead of the request line are accepted; a doubled space, a
// lower-case method, an absolute URL or a raw non-ASCII byte makes the head bad.
TEST(HttpRequest, ParsesTheRequestLineAndChecksTheHeaders) {
  // The two size rows are built from the parser's own limits. A slash plus kMaxTarget letters is a
  // target of kMaxTarget + 1 bytes, which is bad; a 16-byte request line plus kMaxHead letters is
  // too large even though no blank line has come.
  const struct {
    std::string bytes;
    Status status;
    const char* method;
    const char* path;
    const char* query;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", Status::kComplete, "GET", "/", ""},
      {"GET /data.json?days=7 HTTP/1.0\r\n\r\n", Status::kComplete, "GET", "/data.json", "days=7"},
      {"HEAD /?a=1&days=2 HTTP/1.1\nHost: x\n\n", Status::kComplete, "HEAD", "/", "a=1&days=2"},
      {"\r\nGET / HTTP/1.1\r\n\r\n", Status::kComplete, "GET", "/", ""},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", Status::kComplete, "POST", "/", ""},
      {"GET / HTTP/1.1\r\n", Status::kIncomplete, "", "", ""},
      {"GET / HTTP/1.1\r\nHost: x\r\n", Status::kIncomplete, "", "", ""},
      {"", Status::kIncomplete, "", "", ""},
      {"GET / HTTP/2.0\r\n\r\n", Status::kBad, "", "", ""},
      {"GET /  HTTP/1.1\r\n\r\n", Status::kBad, "", "", ""},
      {"GET / HTTP/1.1 extra\r\n\r\n", Status::kBad, "", "", ""},
      {"get / HTTP/1.1\r\n\r\n", Status::kBad, "", "", ""},
      {"GET x HTTP/1.1\r\n\r\n", Status::kBad, "", "", ""},
      {"GET http://a/ HTTP/1.1\r\n\r\n", Status::kBad, "", "", ""},
      {"GET /\x01 HTTP/1.1\r\n\r\n", Status::kBad, "", "", ""},
      {"GET /\xC3\xA9 HTTP/1.1\r\n\r\n", Status::kBad, "", "", ""},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", Status::kBad, "", "", ""},
      {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", Status::kBad, "", "", ""},
      {"GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n", Status::kBad, "", "", ""},
      {"GET / HTTP/1.1\r\nX: tab\tok\r\n\r\n", Status::kComplete, "GET", "/", ""},
      {"GET /" + std::string(HttpRequest::kMaxTarget, 'a') + " HTTP/1.1\r\n\r\n", Status::kBad, "",
       "", ""},
      {"GET / HTTP/1.1\r\n" + std::string(HttpRequest::kMaxHead, 'a'), Status::kTooLarge, "", "",
       ""},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    // Cutting the message to 60 bytes keeps a failing size row from printing all its filler.
    EXPECT_EQ(c.status, HttpRequest::Parse(c.bytes, request)) << c.bytes.substr(0, 60);
    // Rows with another status hold empty strings as placeholders, so their fields are not
    // compared.
    if (c.status != Status::kComplete) continue;
    EXPECT_EQ(c.method, request.method);
    EXPECT_EQ(c.path, request.path);
    EXPECT_EQ(c.query, request.query);
  }
}

TEST(HttpRequest, IsIncompleteAtEverySplitPointBeforeTheBlankLine) {
  const std::string whole = "GET /?days=3 HTTP/1.1\r\nHost: report\r\nAccept: */*\r\n\r\n";
  // Runs from no bytes at all to everything but the last LF, so a head ending in CR LF CR must
  // still wait.
  for (size_t length = 0; length < whole.size(); ++length) {
    HttpRequest request;
    EXPECT_EQ(Status::kIncomplete, HttpRequest::Parse(whole.substr(0, length), request)) << length;
  }
  HttpRequest request;
  EXPECT_EQ(Status::kComplete, HttpRequest::Parse(whole, request));
}

TEST(HttpRequest, BoundsTheHeaderCount) {
  std::string head = "GET / HTTP/1.1\r\n";
  // The head stays without its blank line so both checks can extend it: exactly kMaxHeaders lines
  // pass, one more does not. Repeats of one name count separately.
  for (size_t i = 0; i < HttpRequest::kMaxHeaders; ++i) head += "X: 1\r\n";
  HttpRequest request;
  EXPECT_EQ(Status::kComplete, HttpRequest::Parse(head + "\r\n", request));
  EXPECT_EQ(Status::kTooLarge, HttpRequest::Parse(head + "X: 1\r\n\r\n", request));
}

// 31 is the fallback and 366 the largest value accepted: 367 gives 31, not a clamped 366. The name
// must match whole, so xdays is not days.
TEST(HttpRequest, ReadsANumberFromTheQuery) {
  const struct {
    const char* query;
    long value;
  } cases[] = {{"days=7", 7},     {"a=1&days=30", 30},     {"days=", 31},   {"days=-1", 31},
               {"days=1x", 31},   {"days=367", 31},        {"xdays=5", 31}, {"", 31},
               {"days=366", 366}, {"days=99999999999", 31}};
  for (const auto& c : cases)
    EXPECT_EQ(c.value, HttpRequest::QueryNumber(c.query, "days", 31, 366)) << c.query;
}

}  // namespace
