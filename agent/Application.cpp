/*
 * Passes the client's fixed settings to AppBase, then publishes the object.
 */
#include "Application.h"

Application* Application::pThis = nullptr;

Application::Application()
    : AppBase(static_cast<AppBase::TypeClient>(4), "Kolvane Client",
              "/etc/opt/kolvane/client.conf", "/var/run/kolvaneclient.pid",
              "/run/kolvane/kolvaneclient.lock") {
  // Still null while AppBase's constructor runs.
  pThis = this;
}
