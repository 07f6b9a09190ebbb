#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "AppBase.h"
#include "traits_nocase.h"

namespace {

// strtol's reading: leading blanks and a sign, digits up to the first
// non-digit, no digits at all reading as 0; only the low 32 bits count.
int ReadNumber(const std::string& value) {
  return static_cast<int>(static_cast<unsigned long>(strtol(value.c_str(), nullptr, 10)));
}

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

// getline(3)'s buffer, freed on every path.
struct LineBuffer {
  ~LineBuffer() { free(text); }
  char* text = nullptr;
  size_t capacity = 0;
};

}  // namespace

void AppBase::OpenConfig() {
  char host[256] = {0};
  if (gethostname(host, 255) != 0) throw new Error(1, "gethostname", "AppBase::OpenConfig");
  hostName = host;

  std::unique_ptr<FILE, FileCloser> file(fopen(configPath, "re"));
  if (file == nullptr)
    throw new Error("O arquivo de configuração deste aplicativo não pôde ser aberto.");

  LineBuffer line;
  ssize_t length;
  while ((length = getline(&line.text, &line.capacity, file.get())) >= 0) {
    std::string text(line.text, static_cast<size_t>(length));
    if (!text.empty() && text.back() == '\n') text.pop_back();

    // Reading stops at an empty line, a line without '=', or one with
    // nothing after its first '='. Nothing is trimmed: blanks and a carriage
    // return belong to the key or the value.
    const size_t equals = text.find('=');
    if (text.empty() || equals == std::string::npos || equals + 1 == text.size()) break;
    const NoCaseString key(text.data(), equals);
    const std::string value = text.substr(equals + 1);

    if (key == "server") {
      serverHost = value;
    } else if (key == "port") {
      serverPort = value;
    } else if (key == "localport") {
      localPort = value;
    } else if (key == "on_account_error_action") {
      const int action = ReadNumber(value);
      onAccountErrorAction = action == 1 || action == 2 ? action : 3;
    } else if (key == "account_remote") {
      accountRemote = ReadNumber(value) != 0 ? 1 : 0;
    } else if (key == "hook_users") {
      hookUsers = value;
    }
    // Any other key is someone else's (the print system's backend reads this
    // file too) and is left alone.
  }

  if (serverHost.empty())
    throw new Error(
        "Não foi possível encontrar o nome ou endereço IP do servidor Kolvane no arquivo de "
        "configuração. Talve seja preciso re-instalar este aplicativo.");
  if (serverPort.empty())
    throw new Error(
        "Não foi possível encontrar o número da porta do servidor Kolvane no arquivo de "
        "configuração. Talvez seja preciso re-instalar este aplicativo.");
  server.host = serverHost;
  server.port = serverPort;
}

std::vector<uid_t> AppBase::OpenHookUsers() {
  std::vector<uid_t> uids;
  const std::string names = hookUsers;
  size_t start = 0;
  while (start <= names.size()) {
    size_t comma = names.find(',', start);
    if (comma == std::string::npos) comma = names.size();
    // Names are taken as written, like every value: no blanks are trimmed.
    const std::string name = names.substr(start, comma - start);
    start = comma + 1;
    if (name.empty()) continue;
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> scratch(16384);
    if (getpwnam_r(name.c_str(), &entry, scratch.data(), scratch.size(), &found) == 0 &&
        found != nullptr) {
      uids.push_back(found->pw_uid);
    } else {
      OnError(
          ("O usuário \"" + name + "\" de hook_users não existe neste computador e foi ignorado.")
              .c_str());
    }
  }
  return uids;
}
