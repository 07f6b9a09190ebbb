#pragma once

#include <string>

// Whether the damaged-records file (jobs.damaged, where the agent's replay
// copies records it could not read, appending) holds records the
// administrator has not acknowledged yet. `kolvanectl ack-damaged` writes
// what the file held then (its inode and size) into a small file beside it;
// records are new when the file has grown since, or is another file (it was
// moved away and damage came again). A damaged-records file never
// acknowledged is new as a whole. The rule needs no agent and no clock: a
// restart, a reboot or a clock change neither hides damage nor raises old
// damage again. Any thread.
class DamagedAck {
 public:
  struct State {
    // Bytes not acknowledged (0: nothing new).
    long long newBytes = 0;
    // Why the answer is unknown (this user may not read a file).
    std::string error;
  };

  // Compares `damaged` with the acknowledgement `ackPath`.
  static State Check(const std::string& damaged, const std::string& ackPath);
  // Acknowledges what `damaged` holds now (no file: nothing to acknowledge,
  // the acknowledgement is removed). Returns an error line, or "" on success.
  // The acknowledgement is written whole (a new file renamed over the old)
  // with mode 0640, like the agent's files.
  static std::string Acknowledge(const std::string& damaged, const std::string& ackPath);
};
