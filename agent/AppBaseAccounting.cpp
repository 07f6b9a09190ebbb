// The accounting decision for one print job.
#include <cctype>
#include <string>

#include "AppBase.h"
#include "NotifyUser.h"
#include "Split.h"

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void AppBase::AddClientJob(CEvent& event, CString& request, long& jobId, short& status,
                           CString& message) {
  status = 0;
  jobId = 0;

  if (accountRemote == 0) {
    // Field 6 names the host the job was printed on. The split is made on
    // the request as received, so a host in the last field keeps the line
    // feed and never matches: such a job counts as remote.
    const std::vector<std::string> fields = kvlib::algorithm::Split(request, '\t');
    if (fields.size() >= 7 && Lower(fields[6]) != Lower(hostName)) {
      OnError(("WARNING: remote job being ignored: " + request).c_str());
      return;
    }
  }

  bool timedOut = false;
  if (online != 0)
    timedOut = AddClientJob(event, replyTimeout, request, jobId, status, message, false);

  const bool accounted = online != 0 && !timedOut && status != 3;
  if (accounted) {
    if (!message.empty()) notify_user(message.c_str());
    return;
  }
  if (onAccountErrorAction == 3) {
    SaveJob(request, jobId);
    if (timedOut) SetOnline(false);
    return;
  }
  status = static_cast<short>(onAccountErrorAction);
  notify_user("Esta impressão não será permitida pois não foi possível enviar contabilização.");
}
