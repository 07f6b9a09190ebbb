/*
 * Splits a queue's device URI into the printer's own URI and its scheme, and finds the program
 * that serves that scheme. Parse fills the members as it goes, so after a false return some may be
 * set and others not. URIs placed in error texts pass through WithoutUserInfo, while `inner` keeps
 * any password.
 */
#include "DeviceUri.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kPrefix[] = "kolvane:";

// RFC 3986: a letter, then letters, digits, '+', '-' or '.'. Nothing else may
// reach the path of the backend that is run: no '/', no "..".
bool IsScheme(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return false;
  }
  return true;
}

}  // namespace

std::string DeviceUri::WithoutUserInfo(const std::string& uri) {
  const size_t start = uri.find("://");
  if (start == std::string::npos) return uri;
  const size_t authority = start + 3;
  const size_t end = uri.find_first_of("/?#", authority);
  const size_t at =
      uri.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
  if (at == std::string::npos || at < authority) return uri;
  return uri.substr(0, authority) + uri.substr(at + 1);
}

bool DeviceUri::Parse(const std::string& deviceUri, const std::string& serverBin,
                      std::string& error) {
  const std::string shownDevice = WithoutUserInfo(deviceUri);
  // sizeof counts the closing zero, so one less gives the 8 characters of the prefix.
  if (deviceUri.compare(0, sizeof kPrefix - 1, kPrefix) != 0) {
    error = "A URI do dispositivo \"" + shownDevice + "\" não começa com \"kolvane:\".";
    return false;
  }
  inner = deviceUri.substr(sizeof kPrefix - 1);
  shown = WithoutUserInfo(inner);
  const size_t colon = inner.find(':');
  if (inner.empty() || colon == std::string::npos) {
    error = "A URI do dispositivo \"" + shownDevice +
            "\" não diz qual é a impressora: escreva kolvane: seguido da URI da impressora, "
            "por exemplo kolvane:socket://10.0.0.5:9100.";
    return false;
  }
  scheme = inner.substr(0, colon);
  // This backend's own name is refused because the job would be handed back to it.
  if (!IsScheme(scheme) || scheme == "kolvane") {
    error = "A URI da impressora \"" + shown + "\" tem um esquema inválido.";
    return false;
  }
  backendPath = serverBin + "/backend/" + scheme;
  struct stat status;
  // A directory can pass the X_OK test, hence the check for a regular file.
  if (stat(backendPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      access(backendPath.c_str(), X_OK) != 0) {
    error = "Não há programa de saída para o esquema \"" + scheme + "\" (" + backendPath + ").";
    return false;
  }
  return true;
}
