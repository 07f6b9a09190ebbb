#include "DesktopSession.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

// Bounds for starting the desktop's programs, generous for sanitizer builds
// on a busy machine; a healthy start takes a fraction of a second.
constexpr int kStartLimitMs = 15000;

// Only what a session bus needs; no service directories, so that nothing is
// started on demand (dunst's package offers to start it for any Notify).
const char kBusConfig[] =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

bool IsNotifyCall(const std::string& header) {
  return header.compare(0, 12, "method call ") == 0 &&
         header.find("interface=org.freedesktop.Notifications; member=Notify") != std::string::npos;
}

// A string argument as the monitor prints it: string "text".
bool StringValue(const std::string& argument, std::string* value) {
  const std::string prefix = "string \"";
  if (argument.compare(0, prefix.size(), prefix) != 0 || argument.back() != '"') return false;
  *value = argument.substr(prefix.size(), argument.size() - prefix.size() - 1);
  return true;
}

bool CompleteNotify(const std::string& header, const std::vector<std::string>& arguments) {
  if (!IsNotifyCall(header)) return false;
  // expire_timeout, an int32, is the last argument.
  for (const std::string& argument : arguments)
    if (argument.compare(0, 6, "int32 ") == 0) return true;
  return false;
}

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

DesktopSession::DesktopSession() {
  char pattern[] = "/tmp/kvnotifier-desktop-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir = pattern;
  std::filesystem::create_directory(dir + "/config");
}

DesktopSession::~DesktopSession() {
  // The notification server and the monitor before the bus, the bus before
  // the X server, so that none of them reports its peer's disappearance.
  notificationServer.reset();
  monitor.reset();
  bus.reset();
  xserver.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

std::vector<std::string> DesktopSession::Environment() const {
  return {"DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
          "XDG_CONFIG_HOME=" + dir + "/config", "XDG_RUNTIME_DIR=" + dir};
}

std::string DesktopSession::Start() {
  std::string config = kBusConfig;
  config.replace(config.find("@DIR@"), 5, dir);
  std::ofstream(dir + "/bus.conf") << config;

  // The X server writes its display number to descriptor 3 once clients can
  // connect; it picks a free display itself, so tests can run side by side.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return "pipe2 failed";
  ChildProcess::Options xOptions;
  xOptions.descriptor3 = ready[1];
  try {
    xserver.reset(new ChildProcess(
        {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "800x600x24"}, xOptions));
  } catch (const std::exception& e) {
    close(ready[0]);
    close(ready[1]);
    return e.what();
  }
  close(ready[1]);
  OutputPipe displayNumber;
  displayNumber.fd = ready[0];

  ChildProcess::Options busOptions;
  busOptions.captureStdout = true;
  try {
    bus.reset(new ChildProcess(
        {"dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork", "--print-address=1"},
        busOptions));
  } catch (const std::exception& e) {
    return e.what();
  }
  if (!displayNumber.WaitForText("\n", kStartLimitMs)) return "Xvfb did not start";
  display = ":" + FirstLine(displayNumber.text());
  if (!bus->out.WaitForText("\n", kStartLimitMs)) return "dbus-daemon did not start";
  busAddress = FirstLine(bus->out.text());

  // The monitor prints NameLost once it has become a monitor: from then on
  // it sees every Notify call and every change of the server's name.
  ChildProcess::Options monitorOptions;
  monitorOptions.environment = Environment();
  monitorOptions.captureStdout = true;
  try {
    monitor.reset(new ChildProcess(
        {"dbus-monitor", "--session",
         "type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
         "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
         "arg0='org.freedesktop.Notifications'"},
        monitorOptions));
  } catch (const std::exception& e) {
    return e.what();
  }
  const int lost = WaitForMessage(
      0, [](const Message& m) { return m.header.find("member=NameLost") != std::string::npos; },
      kStartLimitMs);
  if (lost < 0) return "dbus-monitor did not start:\n" + monitor->out.text();
  nextNotify = static_cast<size_t>(lost) + 1;
  return "";
}

std::string DesktopSession::StartNotificationServer() {
  ChildProcess::Options options;
  options.environment = Environment();
  const size_t from = messages.size();
  try {
    notificationServer.reset(new ChildProcess({"dunst"}, options));
  } catch (const std::exception& e) {
    return e.what();
  }
  const int owned = WaitForMessage(
      from,
      [](const Message& m) {
        std::string name, newOwner;
        return m.header.find("member=NameOwnerChanged") != std::string::npos &&
               m.arguments.size() == 3 && StringValue(m.arguments[0], &name) &&
               name == "org.freedesktop.Notifications" && StringValue(m.arguments[2], &newOwner) &&
               !newOwner.empty();
      },
      kStartLimitMs);
  if (owned < 0) return "dunst did not take org.freedesktop.Notifications";
  return "";
}

void DesktopSession::Parse() {
  const std::string& text = monitor->out.text();
  for (;;) {
    const size_t end = text.find('\n', parsed);
    if (end == std::string::npos) return;
    const std::string line = text.substr(parsed, end - parsed);
    parsed = end + 1;
    if (!line.empty() && line[0] != ' ') {
      messages.push_back(Message{line, {}});
    } else if (!messages.empty() && line.size() > 3 && line.compare(0, 3, "   ") == 0 &&
               line[3] != ' ') {
      messages.back().arguments.push_back(line.substr(3));
    }
  }
}

int DesktopSession::WaitForMessage(size_t from, bool (*match)(const Message&), int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    Parse();
    for (size_t i = from; i < messages.size(); ++i)
      if (match(messages[i])) return static_cast<int>(i);
    // Wait for at least one more byte, then look again.
    const size_t have = monitor->out.text().size();
    const int left = MillisecondsLeft(deadline);
    if (left == 0 ||
        !monitor->out.WaitFor([have](const std::string& t) { return t.size() > have; }, left))
      return -1;
  }
}

bool DesktopSession::NextNotify(NotifyCall* call, int timeoutMs) {
  const int found = WaitForMessage(
      nextNotify, [](const Message& m) { return CompleteNotify(m.header, m.arguments); },
      timeoutMs);
  if (found < 0) return false;
  nextNotify = static_cast<size_t>(found) + 1;
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints,
  // expire_timeout): the strings in order are the name, icon, summary, body.
  std::vector<std::string> strings;
  for (const std::string& argument : messages[static_cast<size_t>(found)].arguments) {
    std::string value;
    if (StringValue(argument, &value)) strings.push_back(value);
    if (argument.compare(0, 6, "int32 ") == 0) call->expireTimeout = std::stol(argument.substr(6));
  }
  if (strings.size() != 4) return false;
  call->appName = strings[0];
  call->icon = strings[1];
  call->summary = strings[2];
  call->body = strings[3];
  return true;
}
