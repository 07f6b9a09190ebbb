#include "Pjl.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

const char kUel[] = "\x1b%-12345X";
const size_t kUelLength = sizeof kUel - 1;
// The longest ENTER LANGUAGE line looked into; longer ones name no language.
const size_t kMaxEnterLine = 128;

// The language an "@PJL ENTER LANGUAGE = x" line at `line` names, upper
// case, or empty when the line is another one or does not end within
// kMaxEnterLine bytes.
std::string EnteredLanguage(const uint8_t* line, size_t size) {
  if (size > kMaxEnterLine) size = kMaxEnterLine;
  const void* end = memchr(line, '\n', size);
  if (end == nullptr) return "";
  std::string text;
  for (const uint8_t* at = line; at < static_cast<const uint8_t*>(end); ++at)
    if (*at != ' ' && *at != '\t' && *at != '\r') text += static_cast<char>(toupper(*at));
  const std::string prefix = "@PJLENTERLANGUAGE=";
  if (text.compare(0, prefix.size(), prefix) != 0) return "";
  return text.substr(prefix.size());
}

// Passes over a PJL line: to its line feed, or to the ESC of a UEL that
// follows it without one (foo2zjs ends its last line with a NUL).
void SkipLine(ByteSource& in) {
  for (;;) {
    if (in.Available() == 0 && in.Fill(ByteSource::kWindow) == 0) return;
    const uint8_t* data = in.Data();
    const size_t size = in.Available();
    const void* feed = memchr(data, '\n', size);
    const size_t lineEnd =
        feed ? static_cast<size_t>(static_cast<const uint8_t*>(feed) - data) : size;
    const void* escape = memchr(data, 0x1b, lineEnd);
    if (escape != nullptr) {
      in.Consume(static_cast<size_t>(static_cast<const uint8_t*>(escape) - data));
      return;
    }
    if (feed != nullptr) {
      in.Consume(lineEnd + 1);
      return;
    }
    in.Consume(size);
  }
}

}  // namespace

PjlHeader ReadPjl(ByteSource& in) {
  PjlHeader header;
  for (;;) {
    const int c = in.Peek();
    if (c == 0 || c == 4 || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      in.Consume(1);
      continue;
    }
    if (c == 0x1b && in.Fill(kUelLength) >= kUelLength &&
        memcmp(in.Data(), kUel, kUelLength) == 0) {
      header.present = true;
      in.Consume(kUelLength);
      continue;
    }
    if (c == '@' && in.Fill(4) >= 4 && memcmp(in.Data(), "@PJL", 4) == 0) {
      header.present = true;
      in.Fill(kMaxEnterLine);
      const std::string language = EnteredLanguage(in.Data(), in.Available());
      SkipLine(in);
      // The language's first byte follows its ENTER line, whatever it is: a
      // QPDL page opens with a NUL that is not PJL's to skip.
      if (!language.empty()) {
        header.language = language;
        return header;
      }
      continue;
    }
    return header;
  }
}
