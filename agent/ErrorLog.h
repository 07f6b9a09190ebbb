#pragma once

#include <ext/stdio_filebuf.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "CString.h"

class Error;

// The agent's events log: time-stamped entries, and between them every trace
// line of the process, because Open attaches the standard error stream to the
// log's file buffer. The log rotates over ten generations derived from the
// configured path P: the last four characters are the extension E, the rest
// the stem S, and generation n is S_nE (events_0.log is written,
// events_9.log the oldest). P itself is never written.
//
// It rotates at every Open, after every 1000 counted entries, and before
// generation 0 would pass maxBytes (trace lines count towards the size, not
// towards the entries), so it never grows without bound.
//
// Not locked itself: AppBase's errorLogLock guards every use but
// TryWriteTrace, which many threads may call at once without it.
class ErrorLog {
 public:
  static constexpr int kEntriesPerGeneration = 1000;
  static constexpr size_t kDefaultMaxBytes = 16 * 1024 * 1024;
  // Generations are readable by the administrators' group, never by others:
  // they hold job and host details.
  static constexpr int kFileMode = 0640;

  ErrorLog() = default;
  // Points standard error back at the process's own before the file goes.
  ~ErrorLog();
  ErrorLog(const ErrorLog&) = delete;
  ErrorLog& operator=(const ErrorLog&) = delete;

  // Opens a new generation 0 for appending, shifting the generations only
  // once it is open, and attaches standard error to it. Throws a system-call
  // Error for "file.open" from "ErrorLog::Open" when the file cannot be
  // opened: nothing is shifted then, and an open log stays as it was
  // (standard error stays with it, or with the process's own).
  void Open(const CString& path);
  // Deletes generation 9, renames 8..0 to 9..1 (missing ones are normal) and
  // points currentPath at generation 0.
  void Pack();
  // Writes one entry "YYYY-MM-DD (HH:MM:SS)<tab>text<lf>", rotating first when
  // due. Throws "localtime" from "Format" (entry not written). When the
  // rotation fails, the entry goes to the current generation, the next entry
  // tries again, and Open's Error waits in TakeRotationFailure (the first of
  // a run of failures only). Write errors do not throw.
  void Save(const CString& text);
  // Accounts for a trace line of `length` bytes about to be written through
  // standard error, rotating first when it would take generation 0 past
  // maxBytes; a failed rotation is kept as in Save.
  void NoteTrace(size_t length);
  // The lock-free way of a trace line (`length` bytes, its line feed
  // included): when a generation is open and the line fits under maxBytes,
  // writes it with one write on the log's own descriptor, which every
  // rotation points at the new generation, and returns true. Any thread, no
  // lock: the file is opened for appending, so whole lines from several
  // threads land one after another, between whole entries. Returns false
  // when the caller must take the locked way (WriteTrace) instead.
  bool TryWriteTrace(const char* line, size_t length);
  // The locked way of a trace line: accounts for it as NoteTrace does, then
  // writes it in one write to the current generation, or, when no log is
  // open, through standard error. The caller holds errorLogLock.
  void WriteTrace(const char* line, size_t length);
  // The failure of the last rotation, not yet reported, or null; the caller
  // owns it.
  Error* TakeRotationFailure();
  // From now on descriptor `target` (the detached agent's standard error) is
  // a copy of generation 0's, now and after every rotation, so that what is
  // written to the descriptor itself lands in the log too.
  void FollowWithDescriptor(int target);
  bool IsOpen() const { return file != nullptr && file->is_open(); }

  // Writes text (and a line feed if it has none) to the process's standard
  // error as it was before any log took it over.
  static void WriteOriginal(const std::string& text);

  // Until the first Open, trace lines are held (Hold) instead of written, so
  // that the start of the process is found in generation 0 with the rest and
  // a command started from a terminal prints nothing there. The first Open
  // writes them into the new generation, or, when it fails, to the original
  // standard error. Used before any second thread exists.
  static bool Holding() { return holding; }
  static void Hold(const char* line);

  int lineCount = 0;
  CString basePath;
  std::ostream stream{nullptr};
  CString currentPath;
  // Size bound of generation 0; tests lower it.
  size_t maxBytes = kDefaultMaxBytes;

 private:
  // Open again (which shifts), and the counter starts again. When the new
  // generation cannot be opened the current one stays open and in use, and
  // the first failure of a run is kept for TakeRotationFailure.
  void Rotate();
  // The generation path for n, from currentPath's stem and extension; -1 is
  // the name a new generation 0 is opened under.
  std::string Generation(const std::string& stem, const std::string& extension, int n) const;

  // Writes `length` bytes on the trace descriptor, all of them unless it
  // fails (a full disk loses the line, as a failed stream write would).
  void WriteWhole(int fd, const char* line, size_t length);

  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> file;
  // Bytes of generation 0, counted by entries under the lock and by trace
  // lines without it.
  std::atomic<size_t> bytes{0};
  // A descriptor of generation 0 whose number never changes once made: every
  // rotation puts the new generation under it, so a thread writing a trace
  // line without the lock writes into the old generation or the new one,
  // never into a closed or reused descriptor. -1 until the first Open.
  std::atomic<int> traceFd{-1};
  bool rotationFailing = false;
  Error* rotationFailure = nullptr;
  int followingDescriptor = -1;

  static bool holding;
  static std::string held;
};
