#pragma once

#include <map>
#include <mutex>
#include <string>

#include "SimOptions.h"

namespace kvsim {

// The simulated accounting server: listens on 127.0.0.1, serves each
// connection on its own detached thread (kThreadStackSize stack), records
// every message and answers it as the options and their fault script say.
//
// Open and Run are called from one thread; the connection threads share the
// counters, the identifiers and the record file under `lock`. The object must
// outlive every connection thread, so a program keeps it until it exits.
class SimServer {
 public:
  explicit SimServer(const SimOptions& options);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Opens the record file and starts listening. Returns false, with the
  // reason in `error`, when either fails.
  bool Open(std::string& error);
  // The port listened on (the one the system chose when the options said 0).
  int Port() const { return port; }
  // Accepts connections until accepting fails in a way that cannot be
  // retried; then returns false with the reason in `error`.
  bool Run(std::string& error);

 private:
  static void* Serve(void* connection);
  void ServeConnection(int fd, unsigned long number);
  // Records one message and acts on it; false when the connection is to be
  // closed (by the script, or because a send failed).
  bool HandleMessage(int fd, unsigned long number, const std::string& message);
  // Under `lock`.
  void Record(const std::string& bytes);
  // Appends one line to the journal, if there is one, in a single write so
  // that lines other processes append to the same file stay whole. Any thread.
  void Journal(const std::string& line);
  void CloseConnection(int fd, unsigned long number);
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const SimOptions options;
  int listenFd = -1;
  int recordFd = -1;
  int journalFd = -1;
  int port = -1;

  // Guards everything below it.
  std::mutex lock;
  std::map<std::string, unsigned long> received;  // messages read, per kind
  unsigned long receivedAll = 0;
  long nextRegistrationId;
  long nextJobId;
  bool recordFailed = false;
  bool slowNext = false;  // armed by SIGUSR1 (--slow-after-signal)
};

// `bytes` with tab, line feed, carriage return, backslash and other control
// bytes written as escapes, for one-line traces.
std::string Printable(const std::string& bytes);

}  // namespace kvsim
