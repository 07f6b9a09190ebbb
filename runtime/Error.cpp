#include "Error.h"

#include <cerrno>
#include <cstring>

Error::Error(int type, const char* function, const char* caller) : type(type), code(0) {
  // Keep the failed call's errno across the string copies below, which may
  // allocate: OpenCode() reads errno and must see the caller's value.
  const int saved = errno;
  this->function = function;
  this->caller = caller;
  errno = saved;
  Open();
}

Error::Error(const char* text) : type(2), code(0), message(text) {}

Error::Error(int type, const char* function, const char* caller, int64_t code)
    : type(type), code(code) {
  // An ErrorAI for EAI_SYSTEM reads errno later, in Open().
  const int saved = errno;
  this->function = function;
  this->caller = caller;
  errno = saved;
}

Error::~Error() = default;

void Error::Open() {
  if (type != 1) {
    message.clear();
    return;
  }
  OpenCode();
  OpenMsg();
  message = "Uma função do programa retornou um resultado inesperado.\n";
  message += "Função que provocou o problema:" + function + "\n";
  message += "Chamado de:" + caller + "\n";
  message += "Código de erro:" + std::to_string(code) + "\n";
  message += "Mensagem de erro:" + codeText + "\n";
}

void Error::OpenCode() { code = errno; }

void Error::OpenMsg() {
  char buffer[2048] = {0};
  // The GNU strerror_r returns the text, which may or may not be `buffer`.
  codeText = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
}
