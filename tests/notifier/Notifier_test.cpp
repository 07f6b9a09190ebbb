#include "Notifier.h"

#include <gtest/gtest.h>
#include <libnotify/notify.h>
#include <stdlib.h>

#include "DesktopSession.h"

namespace {

// libnotify in this process talks to a private session bus, first without and
// then with a notification server. The bus connection is made once per
// process, so both halves are one test.
TEST(NotifierTest, ReportsWhetherShownAndSetsTheExpiryInMilliseconds) {
  DesktopSession session;
  ASSERT_EQ("", session.Start());
  for (const std::string& entry : session.Environment()) {
    const size_t equals = entry.find('=');
    setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
  ASSERT_TRUE(notify_init("KolvaneNotifier"));
  kvlib::notification::Notifier notifier;

  EXPECT_FALSE(notifier.notify("nobody", "listens", "printer-error", 10));

  ASSERT_EQ("", session.StartNotificationServer());
  EXPECT_TRUE(notifier.notify("Status de impress\xC3\xA3o", "corpo", "printer-error", 3));
  NotifyCall call;
  ASSERT_TRUE(session.NextNotify(&call, 10000)) << session.MonitorText();
  EXPECT_EQ("KolvaneNotifier", call.appName);
  EXPECT_EQ("Status de impress\xC3\xA3o", call.summary);
  EXPECT_EQ("corpo", call.body);
  EXPECT_EQ("printer-error", call.icon);
  EXPECT_EQ(3000, call.expireTimeout);
  notify_uninit();
}

}  // namespace
