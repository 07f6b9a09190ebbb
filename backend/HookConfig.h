#pragma once

#include <string>

// What the backend reads from the agent's configuration file: the agent's
// local port and what to do with a job when the agent cannot be asked. Read
// with the agent's own rules (key=value lines, keys without regard to case,
// nothing trimmed, reading stops at the first empty line, a line without '='
// or with nothing after it), so that both programs see the same file.
// Value type; any thread.
class HookConfig {
 public:
  enum class WhenAgentDown { kRetry, kPrint, kCancel };

  // Reads `path`. A missing or unreadable file leaves the defaults; a value
  // of `hook_when_agent_down` other than retry, print or cancel leaves retry,
  // and one of `hook_agent_wait` out of its bounds leaves its default; each
  // is described in `warning` (Portuguese, for CUPS's log).
  void Load(const char* path, std::string& warning);

  std::string localPort = "7002";
  // How long one run of the backend waits for an agent that is down before
  // CUPS runs the job again (hook_agent_wait, seconds, 1 to 86400).
  int agentWaitSeconds = 600;
  static const long kMaxAgentWaitSeconds = 86400;
  WhenAgentDown whenAgentDown = WhenAgentDown::kRetry;
};
