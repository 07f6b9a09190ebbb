#pragma once

#include <string>

// What the local scheduler knows of a job and the backend's arguments do not
// carry: its uuid (the key of the verdict ledger), the host it came from and
// the impressions its client announced. Asked over IPP (Get-Job-Attributes)
// at the scheduler CUPS names in the backend's environment. Value type.
class JobInfo {
 public:
  // Asks about job `jobId`. Returns false, with the reason in `why`, when the
  // scheduler cannot be reached or does not answer with the job; the fields
  // it did not give stay empty (impressions -1).
  bool Query(int jobId, std::string& why);

  std::string uuid;
  std::string originatingHost;
  long impressions = -1;
};
