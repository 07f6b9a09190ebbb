#include "HookGate.h"

#include <algorithm>
#include <memory>

#include "Error.h"

HookGate::HookGate() {
  lookup = [this](int fd, uid_t& uid) { return peer.Owner(fd, uid); };
}

bool HookGate::Admit(int fd) {
  uid_t uid = 0;
  bool known = false;
  try {
    known = lookup(fd, uid);
  } catch (Error* thrown) {
    // Without the kernel's word nobody is let in: the port stays shut to
    // strangers even when the lookup itself is broken.
    std::unique_ptr<Error> failure(thrown);
    lastFailure = failure->message;
  } catch (...) {
    lastFailure = "Ocorreu uma exceção não tratada.";
  }
  if (known && std::find(allowed.begin(), allowed.end(), uid) != allowed.end()) return true;
  Refuse(known ? static_cast<long>(uid) : -1);
  return false;
}

void HookGate::Refuse(long uid) {
  ++refused;
  ++pending;
  lastUid = uid;
  if (!reportedOnce || now() - lastReport >= kReportInterval) Summarise();
}

int HookGate::DueInMs() {
  if (pending == 0) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(lastReport + kReportInterval - now()).count();
  return static_cast<int>(std::max<long long>(0, left));
}

void HookGate::Due() {
  // The accept loop may come early (a signal cut its wait short): the minute
  // still holds.
  if (DueInMs() == 0) Summarise();
}

void HookGate::Summarise() {
  std::string text =
      "Conexões locais recusadas por não virem de um usuário do sistema de "
      "impressão (hook_users): " +
      std::to_string(pending) +
      "; último uid: " + (lastUid < 0 ? std::string("desconhecido") : std::to_string(lastUid)) +
      ".";
  if (!lastFailure.empty()) text += "\n" + lastFailure;
  pending = 0;
  lastFailure.clear();
  reportedOnce = true;
  lastReport = now();
  try {
    if (report) report(text);
  } catch (Error* error) {
    delete error;
  } catch (...) {
  }
}
