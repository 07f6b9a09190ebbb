// Text from outside, escaped for logs and terminals: byte-level cases of
// every class of byte the escape must catch or let through.
#include "Printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Rejected bytes are escaped one at a time as \x and two lowercase hex digits, so the three-byte
// surrogate ED A0 80 becomes three escapes, while a tab passes in both modes.
TEST(PrintableTest, EscapesControlsAndInvalidUtf8AndKeepsTheRest) {
  struct Case {
    const char* name;
    // A std::string rather than a char pointer, so that the "NUL inside" input keeps its length of
    // 3.
    std::string in;
    std::string lineFeedsKept;
    std::string lineFeedsEscaped;
  };
  // "2J" is a separate literal because a hex escape takes every hex digit that follows, and would
  // swallow the 2.
  const Case cases[] = {
      {"plain", "ACC\tuser\tdoc.pdf", "ACC\tuser\tdoc.pdf", "ACC\tuser\tdoc.pdf"},
      {"line feed", "a\nb", "a\nb", "a\\x0ab"},
      {"terminal title", "\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07", "\\x1b]0;pwned\\x07"},
      {"clear screen and colour", "\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred",
       "\\x1b[2J\\x1b[31mred"},
      {"carriage return and DEL", "a\rb\x7f", "a\\x0db\\x7f", "a\\x0db\\x7f"},
      {"accented UTF-8 kept", "Relat\xc3\xb3rio", "Relat\xc3\xb3rio", "Relat\xc3\xb3rio"},
      {"four-byte character kept", "\xf0\x9f\x96\xa8", "\xf0\x9f\x96\xa8", "\xf0\x9f\x96\xa8"},
      {"C1 control (CSI)", "\xc2\x9b" "2J", "\\xc2\\x9b" "2J", "\\xc2\\x9b" "2J"},
      {"stray bytes", "\xff\xfe", "\\xff\\xfe", "\\xff\\xfe"},
      {"lone continuation", "a\x80", "a\\x80", "a\\x80"},
      {"cut at the end", "a\xc3", "a\\xc3", "a\\xc3"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
      {"NUL inside", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.lineFeedsKept, Printable::Escape(c.in, true)) << c.name;
    EXPECT_EQ(c.lineFeedsEscaped, Printable::Escape(c.in, false)) << c.name;
    // The expected answer is derived: escaping is needed exactly when it changes the text, so
    // "a\nb" with line feeds kept needs none.
    EXPECT_EQ(c.in != c.lineFeedsKept, Printable::NeedsEscape(c.in.data(), c.in.size(), true))
        << c.name;
  }
}

// A buffer too small takes whole escapes and whole characters only.
TEST(PrintableTest, EscapeIntoCutsBeforeAnythingThatWouldNotFitWhole) {
  struct Case {
    size_t size;
    const char* out;
  };
  const std::string in = "ab\x1b\xc3\xb3";
  // The size includes the closing NUL: 6 leaves 5 bytes, too few for "ab" plus a four-byte escape,
  // and 8 leaves one spare byte, not enough for the two-byte character.
  const Case cases[] = {{1, ""}, {3, "ab"}, {6, "ab"}, {7, "ab\\x1b"}, {8, "ab\\x1b"},
                        {9, "ab\\x1b\xc3\xb3"}};
  for (const Case& c : cases) {
    char out[16];
    const size_t n = Printable::EscapeInto(in.data(), in.size(), true, out, c.size);
    EXPECT_EQ(std::string(c.out), std::string(out, n)) << c.size;
    // The returned length excludes the NUL, which EscapeInto must write itself since the array
    // starts uninitialised.
    EXPECT_EQ('\0', out[n]) << c.size;
  }
}

}  // namespace
