// The accounting decision for one print job.
#include <cctype>
#include <chrono>
#include <string>

#include "AppBase.h"
#include "NotifyUser.h"
#include "Split.h"

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// Shows `message` to the job's own user only (NotifyUser.h says who that is).
void NotifyJobUser(const char* message, const CString& request, const CString& hostName) {
  uid_t recipient = 0;
  if (JobRecipient(request, hostName, recipient)) notify_user(message, recipient);
}

}  // namespace

bool AppBase::AddClientJob(CEvent& event, CString& request, long& jobId, short& status,
                           CString& message, const HookWait* hook) {
  status = 0;
  jobId = 0;
  // A hook that has gone, or that would be gone before even a timed-out
  // wait could answer it, reruns or drops the job: sent or stored now, the
  // job would be charged for a print that never comes, or twice.
  if (hook != nullptr && hook->Gone(std::chrono::milliseconds(replyTimeout))) return false;

  if (accountRemote == 0) {
    // Field 6 names the host the job was printed on. The request's own line
    // feed ends the request, not its last field: a host in the last field
    // must compare without it.
    std::string fields = request;
    if (!fields.empty() && fields.back() == '\n') fields.pop_back();
    const std::vector<std::string> split = kvlib::algorithm::Split(fields, '\t');
    if (split.size() >= 7 && Lower(split[6]) != Lower(hostName)) {
      OnError(("WARNING: remote job being ignored: " + request).c_str());
      return true;
    }
  }

  // One reading of the state decides: online, the job is sent and the answer
  // in time is the verdict; offline, it is stored. A state that changes
  // meanwhile must neither store a job the server answered (charged twice)
  // nor leave one neither sent nor stored (never charged).
  const bool online = offlineState.Online();
  bool timedOut = false;
  bool stored = false;
  bool gone = false;
  if (online)
    timedOut = AddClientJob(event, replyTimeout, request, jobId, status, message, false, nullptr,
                            onAccountErrorAction == 3 ? &stored : nullptr, hook, &gone);
  if (gone) return false;

  const bool accounted = online && !timedOut && status != 3;
  if (accounted) {
    // -1 tells the hook "stored offline, print it": a server's own -1 beside
    // its verdict must not turn a refusal into a printed job.
    if (jobId == -1) jobId = 0;
    if (!message.empty()) NotifyJobUser(message.c_str(), request, hostName);
    return true;
  }
  if (onAccountErrorAction == 3) {
    // Storing makes sure a run replays it, whatever the state.
    if (!stored) SaveJob(request, jobId);
    if (timedOut) SetOnline(false);
    return true;
  }
  // Refused by the configuration: nothing was stored, so no -1 either.
  if (jobId == -1) jobId = 0;
  status = static_cast<short>(onAccountErrorAction);
  NotifyJobUser("Esta impressão não será permitida pois não foi possível enviar contabilização.",
                request, hostName);
  return true;
}
