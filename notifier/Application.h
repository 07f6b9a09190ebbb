#pragma once

class Error;

// The notifier's reporting hook. The notifier makes no Application object
// (it has no state to share between its threads), so `pThis` stays null and
// OnError is static: the runtime's reporting hook reaches it without one.
class Application {
 public:
  // Sets pThis.
  Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Writes the Error's message and a line feed to standard error, then
  // deletes the Error. Any thread.
  static void OnError(Error* error);

  static Application* pThis;
};
