#pragma once

#include <string>
#include <vector>

// Builds one JSON text, member by member, for fleet tooling. Strings are
// written as valid UTF-8 whatever bytes they hold: quotes, backslashes and
// control bytes are escaped, and a byte that is not part of a well-formed
// UTF-8 sequence becomes U+FFFD. Used by one thread.
class JsonWriter {
 public:
  // Objects and arrays: Begin/End in matching pairs. Inside an object, every
  // value is preceded by Key.
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(const std::string& name);
  JsonWriter& String(const std::string& value);
  JsonWriter& Number(long long value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  // The text so far.
  const std::string& Text() const { return text_; }

  // `value` as a JSON string literal, quotes included.
  static std::string Quote(const std::string& value);

 private:
  // Writes the comma before a value or key when one is due.
  void Separate();

  std::string text_;
  // One flag per open object or array: whether it has a member yet.
  std::vector<bool> hasMember_;
  bool afterKey_ = false;
};
