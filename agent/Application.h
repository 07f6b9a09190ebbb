#pragma once

#include "AppBase.h"

// The agent's one application object: an AppBase for a client of type 4
// reading /etc/opt/kolvane/client.conf. Lives in main's frame for the life of
// the process; every thread reaches it through pThis.
class Application : public AppBase {
 public:
  Application();

  static Application* pThis;
};
