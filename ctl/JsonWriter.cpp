/*
 * Builds JSON by appending to one string. Values and keys first go through Separate, which decides
 * on a comma from two pieces of state: a flag for each open object or array, and a mark that a key
 * was just written. Begin calls push a flag and End calls pop it, so the caller must keep them
 * paired. Strings and keys pass through Quote, which relies on Utf8Length to find the bytes it has
 * to replace.
 */
#include "JsonWriter.h"

#include <cstdio>

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when there is
// none (overlong forms, surrogates and values past U+10FFFF included).
size_t Utf8Length(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length;
  unsigned long point;
  // 0x80 to 0xbf are continuation bytes, and 0xc0 and 0xc1 could start only overlong forms, so
  // two-byte leads begin at 0xc2.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    point = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    point = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    point = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac.
    point = point << 6 | (byte(i + k) & 0x3f);
  }
  // The lead byte alone cannot rule these out: e0 80 80 decodes to 0, an overlong form, and ed a0
  // 80 to 0xd800, a surrogate.
  if (length == 3 && (point < 0x800 || (point >= 0xd800 && point <= 0xdfff))) return 0;
  if (length == 4 && (point < 0x10000 || point > 0x10ffff)) return 0;
  return length;
}

}  // namespace

std::string JsonWriter::Quote(const std::string& value) {
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      const size_t length = Utf8Length(value, i);
      if (length == 0) {
        out += "\xef\xbf\xbd";  // U+FFFD for one stray byte
        ++i;
        continue;
      }
      out.append(value, i, length);
      i += length;
      continue;
    }
    ++i;
  }
  return out + "\"";
}

void JsonWriter::Separate() {
  // A value right after its key takes no comma, as the call for the key already wrote the one that
  // was due.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasMember_.empty()) return;
  if (hasMember_.back()) text_ += ',';
  hasMember_.back() = true;
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  text_ += '{';
  hasMember_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  text_ += '}';
  // The Begin call already marked this object as a member of the outer one, so the next comma
  // there comes out right.
  hasMember_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  text_ += '[';
  hasMember_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  text_ += ']';
  hasMember_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(const std::string& name) {
  Separate();
  text_ += Quote(name) + ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(const std::string& value) {
  Separate();
  text_ += Quote(value);
  return *this;
}

JsonWriter& JsonWriter::Number(long long value) {
  Separate();
  text_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  Separate();
  text_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  text_ += "null";
  return *this;
}
