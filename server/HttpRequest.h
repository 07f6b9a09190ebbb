#pragma once

#include <cstddef>
#include <string>

namespace kvserver {

// The head of one HTTP/1.x request, as the report page's small server needs
// it: method, path and query of the request line; header lines are checked
// for form and counted, their content ignored (the server answers every
// request the same way and closes). A pure function over the bytes received
// so far; no state. Any thread.
struct HttpRequest {
  static constexpr size_t kMaxHead = 8192;    // request line and headers together
  static constexpr size_t kMaxTarget = 2048;  // path and query
  static constexpr size_t kMaxHeaders = 64;

  enum class Status {
    kIncomplete,  // no blank line yet, and under kMaxHead: read more
    kComplete,
    kBad,       // not an HTTP/1.x request head: 400
    kTooLarge,  // no end within kMaxHead, or too many headers: 431
  };

  std::string method;  // "GET", "HEAD", ...: an upper-case token
  std::string path;    // from "/", before any '?'
  std::string query;   // after '?', still encoded

  // Parses the head at the start of `bytes` (lines end with CRLF or LF).
  static Status Parse(const std::string& bytes, HttpRequest& request);
  // The decimal value of `name` in the query ("days=30&x=1"), if present,
  // all digits and at most `max`; otherwise `fallback`.
  static long QueryNumber(const std::string& query, const std::string& name, long fallback,
                          long max);
};

}  // namespace kvserver
