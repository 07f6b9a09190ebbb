#pragma once

#include <memory>
#include <string>

#include "Error.h"

namespace kvctl {

// A failure as one short line for an administrator: "open: Permission
// denied" for a system-call Error, the text itself for a message Error.
// Takes ownership of `error` and deletes it.
inline std::string TakeText(Error* error) {
  std::unique_ptr<Error> owned(error);
  if (owned->type == 1) return owned->function + ": " + owned->codeText;
  return owned->message;
}

// The errno of the call that just failed, as TakeText gives it. Call at once
// after the failed call.
inline std::string ErrnoText(const char* function, const char* caller) {
  return TakeText(new Error(1, function, caller));
}

}  // namespace kvctl
