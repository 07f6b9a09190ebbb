/*
 * Checks and splits the head of an HTTP request held in a growing buffer. Parse cuts the buffer
 * into lines up to the first blank one, then has the request line split and each header line
 * checked. It keeps nothing between calls, so the caller passes the whole buffer again after each
 * read. QueryNumber works separately on the query that Parse stored.
 */
#include "HttpRequest.h"

#include <algorithm>
#include <vector>

namespace kvserver {

namespace {

bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
// Visible ASCII: no space, no control byte, nothing past 0x7E.
bool Visible(char c) { return c > 0x20 && c < 0x7F; }

// The request line's three words; false when it is not "METHOD TARGET
// HTTP/1.x".
bool ParseRequestLine(const std::string& line, HttpRequest& request) {
  const size_t first = line.find(' ');
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // 4. A third space is refused.
  const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
  if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos) return false;
  const std::string method = line.substr(0, first);
  const std::string target = line.substr(first + 1, second - first - 1);
  const std::string version = line.substr(second + 1);
  if (method.empty() || method.size() > 16 || !std::all_of(method.begin(), method.end(), Upper))
    return false;
  if (target.empty() || target[0] != '/' || target.size() > HttpRequest::kMaxTarget ||
      !std::all_of(target.begin(), target.end(), Visible))
    return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  const size_t mark = target.find('?');
  // The fields are filled only once the whole line has passed; a bad header found later still
  // leaves them set.
  request.method = method;
  request.path = target.substr(0, mark);
  request.query = mark == std::string::npos ? "" : target.substr(mark + 1);
  return true;
}

// "Name: value": a token name, and no control byte but tab in the value.
bool HeaderLine(const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string::npos) return false;
  // Refuses a space before the colon, and also a continuation line, which begins with a space or
  // tab.
  for (size_t i = 0; i < colon; ++i)
    if (!Visible(line[i])) return false;
  for (size_t i = colon + 1; i < line.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up are not taken for negative values below 0x20.
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

HttpRequest::Status HttpRequest::Parse(const std::string& bytes, HttpRequest& request) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = bytes.find('\n', start);
    // Offsets count from the start of the buffer, so blank lines and line ends use up kMaxHead
    // too.
    if (end == std::string::npos || end >= kMaxHead)
      return bytes.size() >= kMaxHead ? Status::kTooLarge : Status::kIncomplete;
    std::string line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    if (line.empty()) {
      // Robustness as HTTP allows: blank lines before the request line.
      if (lines.empty()) continue;
      break;
    }
    lines.push_back(line);
    // The extra one is the request line: 65 lines pass, the 66th is too many.
    if (lines.size() > kMaxHeaders + 1) return Status::kTooLarge;
  }
  if (!ParseRequestLine(lines[0], request)) return Status::kBad;
  for (size_t i = 1; i < lines.size(); ++i)
    if (!HeaderLine(lines[i])) return Status::kBad;
  return Status::kComplete;
}

long HttpRequest::QueryNumber(const std::string& query, const std::string& name, long fallback,
                              long max) {
  size_t start = 0;
  // `<=` lets an empty last pair through once; `start` then becomes size + 1 and ends the loop.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    // Including "=" keeps "days" from matching "days2=5". The first match decides, even when its
    // value is unusable.
    if (pair.compare(0, name.size() + 1, name + "=") == 0) {
      const std::string digits = pair.substr(name.size() + 1);
      // Nine digits, at most 999999999, fit even a 32-bit long, so stol cannot throw.
      if (digits.empty() || digits.size() > 9 ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fallback;
      const long value = std::stol(digits);
      return value <= max ? value : fallback;
    }
    start = end + 1;
  }
  return fallback;
}

}  // namespace kvserver
