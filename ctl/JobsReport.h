#pragma once

#include <ostream>

#include "CtlPaths.h"
#include "KeptJobs.h"

// What `kolvanectl jobs` prints: every record of the offline jobs file, one
// line each, sent or not, then the damaged-records file when there is one.
// Used by one thread.
class JobsReport {
 public:
  static JobsReport Gather(const CtlPaths& paths);

  // 0 when every file there is could be read, 1 otherwise.
  int ExitStatus() const;
  void WriteText(std::ostream& out) const;
  void WriteJson(std::ostream& out) const;

  KeptJobs::File jobs;
  KeptJobs::File damaged;
};
