#include "CmdLine.h"

#include <string>

#include "Error.h"

void CmdLine::Open(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) Open(argv[i]);
}

void CmdLine::Open(const char* arg) {
  const std::string text(arg);
  // Only the first two characters count: -version and -vx ask for it too.
  if (text.size() > 1 && text[0] == '-' && text[1] == 'v') {
    showVersion = true;
    return;
  }
  throw new Error(("Parâmetro inválido: " + text).c_str());
}
