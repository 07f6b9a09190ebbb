#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Error.h"

// The test suites' side of the runtime's hooks: trace lines and reported
// Errors are collected so that tests can assert on them. Any thread.
namespace testhooks {

// Every trace line written so far (without line feed), and forgets them.
std::vector<std::string> TakeTraceLines();
// The Errors handed to the reporting hook so far, oldest first; the caller
// owns them.
std::vector<std::unique_ptr<Error>> TakeReported();
// Trace lines that end with `suffix` among those collected, without taking them.
size_t CountTraceLinesEndingWith(const std::string& suffix);
// Waits, at most `milliseconds`, until a collected trace line ends with
// `suffix` (without taking it). Returns whether one came.
bool WaitForTraceLineEndingWith(const std::string& suffix, int milliseconds);
// From now on, `observer` also sees every trace line as it is written, on the
// writing thread, after it has been collected: a test can check what holds at
// the moment of the line. An empty function ends it.
void ObserveTraceLines(std::function<void(const std::string&)> observer);

}  // namespace testhooks
