#pragma once

#include <string>

#include "AppBase.h"
#include "TempDir.h"

// An AppBase as the agent runs it, for in-process tests: files in a temporary
// directory, the accounting server at 127.0.0.1:7000 of the test's private
// network, short pauses. Worker threads (sender, synchronisation) run for the
// life of the process, so the object is never destroyed (it stays reachable).
struct AgentCore {
  AgentCore();

  // Starts the sender thread on the object.
  void StartSender();
  // The events log written so far (generation 0).
  std::string EventsLog() const;
  std::string JobsPath() const { return dir / "jobs.log"; }
  // Waits until the offline jobs file is gone and the drain has finished.
  bool WaitForDrain(int milliseconds = 15000);
  // Waits until the events log contains `text`.
  bool WaitForLog(const std::string& text, int milliseconds = 10000);

  TempDir dir;
  AppBase* app;
};

// A job request as the printing hook sends it.
std::string HookRequest(const std::string& fields);
