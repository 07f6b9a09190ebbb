#pragma once

#include "Error.h"

// An Error for a failed name resolution: `code` is getaddrinfo's result and
// `codeText` its gai_strerror text, except for EAI_SYSTEM, where the failure
// lies in the system and errno with its text is shown instead. Thrown as
// ErrorAI* and caught through Error* clauses; adds no fields.
class ErrorAI : public Error {
 public:
  ErrorAI(int code, const char* function, const char* caller);

 protected:
  void OpenCode() override;
  void OpenMsg() override;
};
