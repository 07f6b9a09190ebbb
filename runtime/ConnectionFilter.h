#pragma once

// What a ConnectionStream asks before it queues a connection: whether the
// peer may be served at all. A refused connection is closed by the accept
// loop at once, without a byte read or written and without a trace line, so a
// flood of refused peers costs neither the serving thread nor the log.
// Called only from the thread that runs the accept loop.
class ConnectionFilter {
 public:
  virtual ~ConnectionFilter() = default;

  // Whether the accepted connection `fd` may be queued. The descriptor stays
  // the caller's. Must not throw: a failure to decide is a refusal.
  virtual bool Admit(int fd) = 0;
  // Milliseconds until the filter has something to do while no connection
  // comes (a summary of refusals falls due), or -1 for nothing.
  virtual int DueInMs() { return -1; }
  // Called once that time has come without a connection. Must not throw.
  virtual void Due() {}
};
