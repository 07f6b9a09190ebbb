/*
 * Turns the text of a configuration file into a ServerConfig. Load reads the file into memory and
 * gives it to Parse, which splits it into lines and passes each key and value to Apply. Apply
 * writes straight into the config, so the settings of earlier lines stay applied when a later line
 * makes Parse return false. A key given twice keeps its last value.
 */
#include "ServerConfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "Request.h"

namespace kvserver {

namespace {

// A carriage return counts as blank, so files with CRLF line ends parse the same. Blanks inside
// the text stay.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// A whole number in [low, high].
bool Number(const std::string& text, int64_t low, int64_t high, int64_t& value) {
  return Request::ParseNumber(text, value) && value >= low && value <= high;
}

// The numeric keys: their bounds and where each goes.
struct NumberKey {
  const char* key;
  // Both ends are allowed. The bounds also keep the setters' casts to int in range: the largest
  // result is 3600 * 1000 = 3600000.
  int64_t low, high;
  void (*set)(ServerConfig&, int64_t);
};
// dedup_window_days is stored in seconds: 90 becomes 90 * 86400 = 7776000.
const NumberKey kNumberKeys[] = {
    {"port", 1, 65535, [](ServerConfig& c, int64_t n) { c.port = static_cast<int>(n); }},
    {"dedup_window_days", 1, 3650,
     [](ServerConfig& c, int64_t n) { c.server.accounting.dedupWindow = n * 86400; }},
    {"max_connections", 1, 1000000,
     [](ServerConfig& c, int64_t n) { c.server.maxConnections = static_cast<size_t>(n); }},
    {"max_per_address", 1, 1000000,
     [](ServerConfig& c, int64_t n) { c.server.maxPerAddress = static_cast<int>(n); }},
    {"rate", 1, 1000000, [](ServerConfig& c, int64_t n) { c.server.rate = static_cast<int>(n); }},
    {"burst", 1, 1000000, [](ServerConfig& c, int64_t n) { c.server.burst = static_cast<int>(n); }},
    {"line_timeout_seconds", 1, 3600,
     [](ServerConfig& c, int64_t n) { c.server.lineTimeoutMs = static_cast<int>(n * 1000); }},
};

bool Apply(ServerConfig& config, const std::string& key, const std::string& value) {
  std::string* text = key == "listen"     ? &config.listen
                      : key == "database" ? &config.database
                      : key == "log"      ? &config.log
                                          : nullptr;
  // Text values are stored as they stand, empty ones included; a wrong address or path shows only
  // when it is used.
  if (text) {
    *text = value;
    return true;
  }
  if (key == "period") return Period::Parse(value, config.server.accounting.period);
  for (const NumberKey& number : kNumberKeys) {
    int64_t n = 0;
    if (key != number.key) continue;
    if (!Number(value, number.low, number.high, n)) return false;
    number.set(config, n);
    return true;
  }
  return false;
}

}  // namespace

bool ServerConfig::Parse(const std::string& text, std::string& error) {
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    size_t equals = line.find('=');
    // The first '=' splits the line, so a value may hold more of them: "database = host=db" gives
    // the value "host=db".
    std::string key = Trim(line.substr(0, equals));
    std::string value = equals == std::string::npos ? "" : Trim(line.substr(equals + 1));
    if (equals == std::string::npos || !Apply(*this, key, value)) {
      error = "line " + std::to_string(number) + ": bad setting: " + line;
      return false;
    }
  }
  return true;
}

bool ServerConfig::Load(const std::string& path, bool& missing, std::string& error) {
  missing = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return true;
    }
    error = path + ": " + strerror(errno);
    return false;
  }
  std::string text;
  char buffer[4096];
  ssize_t got;
  // The size test stops the loop soon after the limit is passed, so a huge file is not read whole:
  // text holds at most 65536 + 4096 = 69632 bytes.
  while ((got = read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxBytes) {
    text.append(buffer, got);
  }
  // close may change errno, so the read's error is kept first.
  int readErrno = errno;
  close(fd);
  if (got < 0) {
    error = path + ": " + strerror(readErrno);
    return false;
  }
  if (text.size() > kMaxBytes) {
    error = path + ": longer than " + std::to_string(kMaxBytes) + " bytes";
    return false;
  }
  if (!Parse(text, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

}  // namespace kvserver
