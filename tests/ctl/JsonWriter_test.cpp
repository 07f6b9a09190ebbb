/*
 * Pins the exact bytes of the JSON output, for single quoted strings and for a nested document.
 * Quote is checked on its own against a table; the writer's chained calls are checked through the
 * text they build up, where a Key comes before each value inside an object.
 */
#include "JsonWriter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct QuoteCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(JsonWriter, QuotesEveryKindOfByte) {
  // Invalid UTF-8 is replaced byte by byte with U+FFFD (ef bf bd): the overlong c0 af gives two,
  // the surrogate ed a0 80 three. The explicit length of 3 keeps the NUL and the b after it in the
  // input.
  const QuoteCase cases[] = {
      {"plain", "abc", "\"abc\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line feed, tab, return", "a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {"other control bytes", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {"NUL inside", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"two-byte UTF-8 kept", "impress\xc3\xa3o", "\"impress\xc3\xa3o\""},
      {"three-byte UTF-8 kept", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
      {"four-byte UTF-8 kept", "\xf0\x9f\x96\xa8", "\"\xf0\x9f\x96\xa8\""},
      {"stray continuation byte", "a\x80z", "\"a\xef\xbf\xbdz\""},
      {"Latin-1 byte", "S\xe3o", "\"S\xef\xbf\xbdo\""},
      {"truncated sequence at the end", "a\xc3", "\"a\xef\xbf\xbd\""},
      {"overlong slash", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"overlong three-byte", "\xe0\x80\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const QuoteCase& c : cases) EXPECT_EQ(JsonWriter::Quote(c.in), c.out) << c.name;
}

TEST(JsonWriter, PutsCommasBetweenMembersAndElementsOnly) {
  JsonWriter json;
  json.BeginObject();
  json.Key("a").Number(-1);
  // Once the inner object and the array are closed, the writer must be back in the outer object,
  // so that the next key gets its comma.
  json.Key("b").BeginArray().String("x").Bool(true).Null().BeginObject().EndObject().EndArray();
  json.Key("c").BeginObject().Key("d").Bool(false).EndObject();
  json.Key("e").BeginArray().EndArray();
  json.EndObject();
  EXPECT_EQ(json.Text(), "{\"a\":-1,\"b\":[\"x\",true,null,{}],\"c\":{\"d\":false},\"e\":[]}");
}

}  // namespace
