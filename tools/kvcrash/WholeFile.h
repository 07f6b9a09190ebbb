#pragma once

#include <string>

namespace kvcrash {

// The whole content of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace kvcrash
