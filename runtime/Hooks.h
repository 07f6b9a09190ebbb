#pragma once

class Error;

// What the runtime needs from the program it is linked into. Each program
// (and the test suites) defines both functions in its main source file.
namespace Kolvane {

// Writes one finished trace line and a line feed through the standard
// library's error stream (never to descriptor 2 directly, so that a program
// that attaches the stream elsewhere takes the trace with it). Any thread.
void Log(const char* line);

// The reporting hook: runtime code that must report a failure without
// throwing hands the Error here; the program reports and deletes it (the agent
// writes it to its events log, the notifier to standard error). The caller
// must not touch the pointer afterwards. Any thread.
void Report(Error* error);

}  // namespace Kolvane
