#pragma once

namespace kvlib {
namespace notification {

// Shows desktop notifications through libnotify. Has no state of its own;
// the program calls notify_init once before the first notify. libnotify is
// not made for several threads: the notifier calls it from its main thread
// only.
class Notifier {
 public:
  // Shows one notification titled `summary`, with text `body` and the theme
  // icon `icon`, that expires after `timeout` seconds. The texts go to
  // libnotify unchanged (UTF-8). Returns whether libnotify reports it shown:
  // false, for example, when no notification service is on the session bus.
  // Never throws.
  bool notify(const char* summary, const char* body, const char* icon, unsigned int timeout);
};

}  // namespace notification
}  // namespace kvlib
