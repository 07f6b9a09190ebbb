#include "HookWait.h"

#include <poll.h>

#include <cerrno>
#include <vector>

#include "Split.h"

bool HookWait::Gone(Clock::duration margin) const {
  if (deadline != Clock::time_point::max() && Clock::now() + margin >= deadline) return true;
  if (fd < 0) return false;
  // The hook sends one line and then only reads: any end of its side, read
  // or write, means it has stopped waiting.
  struct pollfd one = {fd, POLLRDHUP, 0};
  int ready;
  do {
    ready = poll(&one, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 1 && (one.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string HookWait::DroppedText(const std::string& request) {
  std::string line = request;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  const std::vector<std::string> fields = kvlib::algorithm::Split(line, '\t');
  auto field = [&fields](size_t index) {
    return index < fields.size() ? fields[index] : std::string();
  };
  return "Trabalho " + field(1) + " (usuário " + field(2) + ", impressora " + field(3) +
         ") descartado sem envio ao servidor: o hook de impressão já não esperava a resposta.";
}
