// DDST, the stream of foo2ddst (Ricoh SP 100/111/112/201/204 and kin): the
// whole job is PJL lines, each page framed by "@PJL SET PAGESTATUS=START"
// and "=END", its copies in "@PJL SET COPIES=n", and its JBIG raster in the
// "@PJL SET IMAGELEN=n" bytes right after that line, skipped unread.
// Unlike the other counters this one reads from the job's first byte: the
// pages are in the PJL that Pjl.h would pass over.
#include <cctype>
#include <cstring>
#include <string>

#include "Languages.h"

namespace {

const char kUel[] = "\x1b%-12345X";
const size_t kUelLength = sizeof kUel - 1;
// PJL lines of this stream are under 64 bytes.
constexpr size_t kMaxLine = 256;
// A page's JBIG raster is a few hundred KiB at most.
constexpr uint64_t kMaxImageBytes = 64u << 20;
// Digits of a number on a line: more than 9 is past any bound here.
constexpr size_t kMaxDigits = 9;

std::string At(const ByteSource& in) { return " at byte " + std::to_string(in.Offset()); }

// The number after `key` in `line` (spaces and case already dropped), or -1.
long Value(const std::string& line, const std::string& key) {
  if (line.compare(0, key.size(), key) != 0) return -1;
  const std::string digits = line.substr(key.size());
  if (digits.empty() || digits.size() > kMaxDigits ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stol(digits);
}

}  // namespace

StreamCount CountDdst(ByteSource& in) {
  CopyTally tally;
  bool inPage = false;
  bool started = false;
  long copies = 1;
  for (;;) {
    const int c = in.Peek();
    if (c < 0) break;
    if (c == '\r' || c == '\n' || c == 0 || c == ' ') {
      in.Consume(1);
      continue;
    }
    if (c == 0x1b && in.Fill(kUelLength) >= kUelLength &&
        memcmp(in.Data(), kUel, kUelLength) == 0) {
      // The job's closing UEL ends it; the opening one only opens the PJL.
      if (started) break;
      in.Consume(kUelLength);
      continue;
    }
    if (c != '@') return StreamCount::Uncountable("bytes outside PJL" + At(in));
    const size_t got = in.Fill(kMaxLine);
    const void* end = memchr(in.Data(), '\n', got);
    if (end == nullptr) return StreamCount::Uncountable("a PJL line too long or cut" + At(in));
    const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(end) - in.Data());
    std::string line;
    for (size_t i = 0; i < length; ++i) {
      const uint8_t b = in.Data()[i];
      if (b != ' ' && b != '\t' && b != '\r') line += static_cast<char>(toupper(b));
    }
    in.Consume(length + 1);
    if (line.compare(0, 4, "@PJL") != 0) return StreamCount::Uncountable("not a PJL line" + At(in));
    if (line == "@PJLSETPAGESTATUS=START") {
      if (inPage) return StreamCount::Uncountable("a page started inside a page" + At(in));
      inPage = started = true;
      copies = 1;
    } else if (line == "@PJLSETPAGESTATUS=END") {
      if (!inPage) return StreamCount::Uncountable("a page ended that never started" + At(in));
      inPage = false;
      if (!tally.Page(copies)) return StreamCount::Uncountable("pages or copies past the bounds");
    } else if (line.compare(0, 15, "@PJLSETIMAGELEN") == 0) {
      const long bytes = Value(line, "@PJLSETIMAGELEN=");
      if (!inPage || bytes < 0 || static_cast<uint64_t>(bytes) > kMaxImageBytes)
        return StreamCount::Uncountable("an image length out of place or bounds" + At(in));
      if (!in.Skip(static_cast<uint64_t>(bytes)))
        return StreamCount::Uncountable("an image cut short" + At(in));
    } else if (line.compare(0, 14, "@PJLSETCOPIES=") == 0 && inPage) {
      copies = Value(line, "@PJLSETCOPIES=");
      if (copies < 0) return StreamCount::Uncountable("unreadable copies" + At(in));
      if (copies > kMaxCopies) return StreamCount::Uncountable("pages or copies past the bounds");
    }
  }
  if (in.Failed()) return StreamCount::Uncountable("the stream could not be read");
  if (!started) return StreamCount::Uncountable("no DDST page");
  // A page whose end never came may or may not come out of the printer.
  if (inPage) return StreamCount::Uncountable("the stream ends inside a page");
  return tally.Result(true);
}
