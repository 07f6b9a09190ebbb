#include "ErrorAI.h"

#include <netdb.h>

#include <cerrno>

ErrorAI::ErrorAI(int code, const char* function, const char* caller)
    : Error(1, function, caller, code) {
  Open();
}

// The code is getaddrinfo's result, given to the constructor.
void ErrorAI::OpenCode() {}

void ErrorAI::OpenMsg() {
  if (code == EAI_SYSTEM) {
    Error::OpenCode();
    Error::OpenMsg();
    return;
  }
  codeText = gai_strerror(static_cast<int>(code));
}
