#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "AgentSandbox.h"

// Writes all of `bytes` on `fd` (a failed or short send fails the test).
void Send(int fd, const std::string& bytes);
// How many times `part` occurs in `text` (overlaps counted).
size_t Count(const std::string& text, const std::string& part);
// Everything the other side sends until it closes the connection, or what
// came within `milliseconds` followed by "<no end of stream>"; closes `fd`.
std::string ReadToEnd(int fd, int milliseconds = 20000);

// Sends requests 0 to `count` - 1, `request(i)` each, from `threads` threads
// at once, each request from root on its own connection to the hook port of
// the running `sandbox`, and reads each reply to the agent's close. Returns
// how many replies `good(i, reply)` accepted; a connection refused ends its
// thread's share.
int AskMany(const AgentSandbox& sandbox, int count, int threads,
            const std::function<std::string(int)>& request,
            const std::function<bool(int, const std::string&)>& good);

// The printing hook's side of the real kolvaneclient, end to end: the agent
// in its sandbox beside the simulated accounting server and the desktop
// notifier's stand-in, and hook requests as raw bytes on its local port.
class HookTest : public testing::Test {
 protected:
  // Starts the agent with `config`, the accounting server on `serverPort`
  // (with its fault script `serverArgs`; 0: none) and the notifier stand-in,
  // and waits until the agent listens.
  void StartAgent(const std::string& config, const std::vector<std::string>& serverArgs = {},
                  int serverPort = 7000);
  // One request from root (the test itself) on a new connection; the reply
  // up to the agent's close.
  std::string Ask(const std::string& request);
  // The current events log.
  std::string Log() const;

  AgentSandbox sandbox;
};
