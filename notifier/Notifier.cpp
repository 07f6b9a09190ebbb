#include "Notifier.h"

#include <libnotify/notify.h>

namespace kvlib {
namespace notification {

bool Notifier::notify(const char* summary, const char* body, const char* icon,
                      unsigned int timeout) {
  NotifyNotification* notification = notify_notification_new(summary, body, icon);
  // libnotify takes the expiry in milliseconds.
  notify_notification_set_timeout(notification, static_cast<gint>(timeout * 1000));
  const gboolean shown = notify_notification_show(notification, nullptr);
  // The notification service keeps its own copy of what it shows; nothing
  // here refers to the object again, and a long-running notifier must not
  // collect one per message.
  g_object_unref(G_OBJECT(notification));
  return shown != FALSE;
}

}  // namespace notification
}  // namespace kvlib
