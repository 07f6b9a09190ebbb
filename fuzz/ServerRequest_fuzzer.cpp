// The accounting server's line parser on any bytes: each line of the input
// (split at LF, as the server splits what a connection sends) is taken apart.
// Whatever the bytes, the fields joined again with TAB give the line back, a
// valid message has its kind's number of fields and numbers within their
// bounds, and the answer to a job carries exactly three fields.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Accountant.h"
#include "Request.h"

using kvserver::Accountant;
using kvserver::Request;

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

void OneLine(std::string_view line) {
  Request r = Request::Parse(line);
  if (line.size() >= Request::kMaxLine) {
    Check(!r.valid && r.fields.empty());
    return;
  }
  std::string joined;
  for (size_t i = 0; i < r.fields.size(); ++i) joined += (i ? "\t" : "") + r.fields[i];
  Check(joined == line);
  Check(r.valid == r.why.empty());
  if (!r.valid) return;
  switch (r.kind) {
    case Request::Kind::kReg:
      Check(r.fields.size() == 3 && !r.host().empty());
      break;
    case Request::Kind::kAcc: {
      Check(r.fields.size() == 10);
      Check(r.pages >= 0 && r.pages <= Request::kMaxPages);
      Check(r.copies >= 1 && r.copies <= Request::kMaxCopies);
      Check(!r.jobId().empty() && !r.user().empty() && !r.printer().empty());
      Check(Accountant::Fingerprint(r).size() == 16);
      std::string reply = Accountant::JobReply({0, r.registration, r.title()});
      size_t tabs = 0;
      for (char c : reply) tabs += c == '\t';
      Check(tabs == 2 && reply.back() == '\n');
      break;
    }
    case Request::Kind::kDel:
      Check(r.fields.size() == 5);
      break;
    case Request::Kind::kUnreg:
      Check(r.fields.size() == 3);
      break;
    case Request::Kind::kUnknown:
      Check(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (size_t end; (end = input.find('\n', start)) != std::string_view::npos; start = end + 1) {
    OneLine(input.substr(start, end - start));
  }
  OneLine(input.substr(start));
  return 0;
}
