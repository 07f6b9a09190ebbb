/*
 * Turns the records of two files, the kept jobs and the damaged ones, into a report as text or as
 * JSON. Gather comes first, since it fills the two members that ExitStatus and both writers only
 * read. Each writer passes the members one after the other to a helper that formats a single file,
 * so both files share one layout.
 */
#include "JobsReport.h"

#include <cstdio>

#include "JsonWriter.h"
#include "TimeText.h"

namespace {

const char* StateName(const KeptJobs::Job& job) {
  switch (job.state) {
    case KeptJobs::State::kWaiting:
      return "waiting";
    case KeptJobs::State::kSent:
      return "sent";
    case KeptJobs::State::kDamaged:
      break;
  }
  return "damaged";
}

void WriteFileText(std::ostream& out, const KeptJobs::File& file, const char* nothing) {
  out << file.path << ": ";
  // Tested before exists, because KeptJobs::Read sets both for a file that is there but cannot be
  // read. Records read before the failure are not listed.
  if (!file.error.empty()) {
    out << "could not read: " << file.error << "\n";
    return;
  }
  if (!file.exists) {
    out << nothing << "\n";
    return;
  }
  out << file.jobs.size() << " record(s): " << file.Count(KeptJobs::State::kWaiting) << " waiting, "
      << file.Count(KeptJobs::State::kSent) << " sent, " << file.Count(KeptJobs::State::kDamaged)
      << " damaged";
  if (file.created != 0) out << "; file made " << kvctl::LocalTime(file.created);
  out << "\n";
  for (const KeptJobs::Job& job : file.jobs) {
    char first[8];
    // Four characters and the NUL, as in 0x07, fit in the eight bytes.
    snprintf(first, sizeof first, "0x%02x", job.firstByte);
    out << "#" << job.index << " " << StateName(job);
    if (job.state == KeptJobs::State::kDamaged) out << " (first byte " << first << ")";
    out << " " << KeptJobs::Describe(job) << "\n";
  }
  if (file.trailingBytes > 0)
    out << "(" << file.trailingBytes
        << " bytes after the last whole record: a record cut short, never replayed)\n";
}

void WriteFileJson(JsonWriter& json, const KeptJobs::File& file) {
  // The same keys are written for a missing file, with exists false and an empty records array, so
  // the shape of the JSON does not depend on what was found.
  json.BeginObject().Key("path").String(file.path).Key("exists").Bool(file.exists);
  json.Key("error").String(file.error);
  json.Key("trailing_bytes").Number(static_cast<long long>(file.trailingBytes));
  json.Key("records").BeginArray();
  for (const KeptJobs::Job& job : file.jobs) {
    json.BeginObject().Key("index").Number(static_cast<long long>(job.index));
    json.Key("state").String(StateName(job)).Key("first_byte").Number(job.firstByte);
    json.Key("fields").BeginArray();
    for (const std::string& field : job.fields) json.String(field);
    json.EndArray().EndObject();
  }
  json.EndArray().EndObject();
}

}  // namespace

JobsReport JobsReport::Gather(const CtlPaths& paths) {
  JobsReport report;
  report.jobs = KeptJobs::Read(paths.jobs);
  report.damaged = KeptJobs::Read(paths.damaged, true);
  return report;
}

int JobsReport::ExitStatus() const { return jobs.error.empty() && damaged.error.empty() ? 0 : 1; }

void JobsReport::WriteText(std::ostream& out) const {
  WriteFileText(out, jobs, "no jobs kept offline");
  // A missing damaged-records file prints nothing at all, so the empty text passed here never
  // shows.
  if (damaged.exists) WriteFileText(out, damaged, "");
}

void JobsReport::WriteJson(std::ostream& out) const {
  JsonWriter json;
  json.BeginObject().Key("jobs");
  WriteFileJson(json, jobs);
  json.Key("damaged");
  WriteFileJson(json, damaged);
  json.EndObject();
  out << json.Text() << "\n";
}
