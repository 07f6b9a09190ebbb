#pragma once

#include <string>

// The string class of the interfaces between the parts of the system: a
// standard string in every respect, constructible from a C string.
class CString : public std::string {
 public:
  using std::string::string;
  CString() = default;
  CString(const std::string& text) : std::string(text) {}  // NOLINT: implicit by design
  CString(const char* text) : std::string(text) {}         // NOLINT: implicit by design
};
