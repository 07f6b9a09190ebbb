#pragma once

// Checks the agent's command line. The one accepted option asks for the
// version: any argument of two or more characters starting "-v" (-v,
// -version, -vx). Used by the main thread during start-up.
class CmdLine {
 public:
  CmdLine() = default;

  // Checks argv[1..argc-1] in order. Throws the message Error
  // "Parâmetro inválido: <argument>" at the first argument that is not a
  // version request; later arguments are not looked at.
  void Open(int argc, char** argv);
  // Checks one argument: sets showVersion, or throws as above.
  void Open(const char* arg);

  bool showVersion = false;
};
