#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"

// One Notify call on the session bus, as a notification server receives it.
struct NotifyCall {
  std::string appName;
  std::string icon;
  std::string summary;
  std::string body;
  long expireTimeout = 0;
};

// A private desktop for one test: an X server (Xvfb), a session bus of its
// own, and a monitor that sees every Notify call on that bus; a notification
// server (dunst) when the test starts one. The bus starts no services on
// demand, so a notification server runs only when the test asks for it.
// Everything is stopped, and its files removed, when the object goes. Every
// wait is bounded. Used by one thread.
class DesktopSession {
 public:
  DesktopSession();
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Starts the X server, the bus and the monitor. Returns "" when all are
  // up, otherwise what failed.
  std::string Start();
  // Starts dunst and waits until it owns org.freedesktop.Notifications.
  // Returns "" or what failed.
  std::string StartNotificationServer();

  // NAME=value entries that put a program on this desktop and bus.
  std::vector<std::string> Environment() const;

  // The next Notify call seen on the bus, oldest first, waiting at most
  // `timeoutMs` for it.
  bool NextNotify(NotifyCall* call, int timeoutMs);

  // What the monitor printed, for failure messages.
  std::string MonitorText() const { return monitor ? monitor->out.text() : ""; }

  const std::string& directory() const { return dir; }
  std::string display;
  std::string busAddress;

 private:
  // One message printed by the monitor: its header line and its top-level
  // arguments (nested lines left out), each without indentation.
  struct Message {
    std::string header;
    std::vector<std::string> arguments;
  };
  // Parses the complete lines the monitor has printed so far.
  void Parse();
  // Reads the monitor until some message from index `from` on satisfies
  // `match`; returns its index, or -1 after `timeoutMs`.
  int WaitForMessage(size_t from, bool (*match)(const Message&), int timeoutMs);

  std::string dir;
  std::unique_ptr<ChildProcess> xserver;
  std::unique_ptr<ChildProcess> bus;
  std::unique_ptr<ChildProcess> monitor;
  std::unique_ptr<ChildProcess> notificationServer;
  std::vector<Message> messages;
  size_t parsed = 0;      // bytes of the monitor's output parsed
  size_t nextNotify = 0;  // index in `messages` where NextNotify looks next
};
