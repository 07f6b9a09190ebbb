// The web report's request-head parser over any bytes: it never reads past
// them, and a head it calls complete has an upper-case method and a path
// from "/" without space or control byte. The query reader must accept
// whatever query came with it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "HttpRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  kvserver::HttpRequest request;
  const kvserver::HttpRequest::Status status = kvserver::HttpRequest::Parse(bytes, request);
  if (status == kvserver::HttpRequest::Status::kComplete) {
    if (request.method.empty() || request.path.empty() || request.path[0] != '/') abort();
    for (char c : request.method)
      if (c < 'A' || c > 'Z') abort();
    for (char c : request.path + request.query)
      if (c <= 0x20 || c >= 0x7F) abort();
    const long days = kvserver::HttpRequest::QueryNumber(request.query, "days", 31, 366);
    if (days < 0 || days > 366) abort();
  }
  if (status == kvserver::HttpRequest::Status::kIncomplete &&
      size >= kvserver::HttpRequest::kMaxHead)
    abort();
  return 0;
}
