/*
 * Reads key=value lines into the public members and passes over unknown keys in silence. Values
 * read before the line that stops the loop are kept, and a later line can replace what an earlier
 * one set. `warning` holds only the latest problem, as each one overwrites the last.
 */
#include "HookConfig.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

// The lengths are compared first, so a longer key that merely begins with `name` does not match.
bool SameKey(const std::string& key, const char* name) {
  return key.size() == strlen(name) && strncasecmp(key.c_str(), name, key.size()) == 0;
}

}  // namespace

void HookConfig::Load(const char* path, std::string& warning) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    const size_t equals = line.find('=');
    if (line.empty() || equals == std::string::npos || equals + 1 == line.size()) break;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (SameKey(key, "localport")) {
      // The agent reads its port as a number (strtol), so "7002\r" still
      // means 7002; so does the backend.
      localPort = std::to_string(strtol(value.c_str(), nullptr, 10));
    } else if (SameKey(key, "hook_agent_wait")) {
      char* end = nullptr;
      const long seconds = strtol(value.c_str(), &end, 10);
      // The whole value must be a number: "10s" or "600\r" is refused, and the value held so far
      // stays.
      if (*end == '\0' && seconds >= 1 && seconds <= kMaxAgentWaitSeconds)
        agentWaitSeconds = static_cast<int>(seconds);
      else
        warning = "O valor \"" + value +
                  "\" de hook_agent_wait não é um número de segundos de 1 a " +
                  std::to_string(kMaxAgentWaitSeconds) + "; vale " +
                  std::to_string(agentWaitSeconds) + ".";
    } else if (SameKey(key, "hook_when_agent_down")) {
      if (SameKey(value, "retry")) {
        whenAgentDown = WhenAgentDown::kRetry;
      } else if (SameKey(value, "print")) {
        whenAgentDown = WhenAgentDown::kPrint;
      } else if (SameKey(value, "cancel")) {
        whenAgentDown = WhenAgentDown::kCancel;
      } else {
        // Set again because an earlier line may have chosen print or cancel; a bad value does not
        // leave that choice standing.
        whenAgentDown = WhenAgentDown::kRetry;
        warning = "O valor \"" + value +
                  "\" de hook_when_agent_down não é retry, print nem cancel; vale retry.";
      }
    }
  }
}
