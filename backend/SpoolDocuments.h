#pragma once

#include <string>
#include <vector>

// The documents a job was submitted with, as the scheduler keeps them in its
// spool while the job lasts: RequestRoot/d<job, 5 digits>-<document, 3
// digits>, document numbers from 1. The backend reads them (it runs as root
// under CUPS) when the stream it was given cannot be counted. Pure lookups;
// any thread.
namespace SpoolDocuments {

constexpr int kMaxDocuments = 1000;
constexpr size_t kMaxConfBytes = 1 << 20;

// Where the spool is: CUPS_REQUESTROOT when the scheduler gives it, else the
// RequestRoot line of cups-files.conf (then cupsd.conf, where CUPS before
// 1.6 kept it) under CUPS_SERVERROOT (default /etc/cups), else CUPS's
// default /var/spool/cups. Null arguments stand for unset variables.
std::string RequestRoot(const char* requestRootVariable, const char* serverRootVariable);

// The "RequestRoot" directive of a configuration file's text, or "".
std::string RequestRootIn(const std::string& confText);

// The job's documents that exist, in order; stops at the first number
// missing, and after kMaxDocuments.
std::vector<std::string> Paths(const std::string& requestRoot, int jobId);

}  // namespace SpoolDocuments
