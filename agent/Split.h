#pragma once

#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace kvlib {
namespace algorithm {

// Writes the fields of `text`, split at `separator`, to `out` in order. Every
// separator ends a field, so two in a row give an empty field and a leading
// one an empty first field; the text after the last separator is a field
// only when it is not empty (a trailing separator adds no empty field); an
// empty text gives no fields. Any other byte, a line feed too, is content.
template <typename OutputIterator>
void split(const std::string& text, char separator, OutputIterator out) {
  std::stringstream stream(text, std::ios::in | std::ios::out);
  std::string field;
  while (std::getline(stream, field, separator)) *out++ = field;
}

// The fields of `text` as split above.
inline std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> fields;
  split(text, separator, std::back_inserter(fields));
  return fields;
}

}  // namespace algorithm
}  // namespace kvlib
