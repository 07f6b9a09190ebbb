#pragma once

#include <strings.h>

#include <cstddef>
#include <string>

// Character traits whose comparison ignores case, so that configuration keys
// match whatever case an administrator wrote them in. Lengths must still be
// equal for two strings to compare equal.
struct traits_nocase : std::char_traits<char> {
  static int compare(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }
};

using NoCaseString = std::basic_string<char, traits_nocase>;
