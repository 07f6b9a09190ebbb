#pragma once

#include <string>

namespace kvserver {

// JSON string literals for text from outside (user, group and printer names
// come from print jobs). Any thread.
class JsonText {
 public:
  // `text` as a quoted JSON string: quote and backslash escaped, control
  // bytes as \u00XX, and every byte that starts no valid UTF-8 sequence
  // (overlong forms and surrogates included) as U+FFFD, so the result is
  // always valid UTF-8 JSON.
  static std::string Quote(const std::string& text);
};

}  // namespace kvserver
