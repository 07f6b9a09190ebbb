#include "ErrorLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "Printable.h"
#include "Error.h"
#include "Tracer.h"

namespace {

// Standard error's buffer before the first log took it over; the stream
// object itself lives for the whole process.
std::streambuf* originalErr = nullptr;

void RestoreStandardError() {
  if (originalErr != nullptr) std::cerr.rdbuf(originalErr);
}

// "YYYY-MM-DD (HH:MM:SS)": always 21 characters for four-digit years.
constexpr size_t kStampLength = 21;

}  // namespace

bool ErrorLog::holding = true;
std::string ErrorLog::held;

void ErrorLog::Hold(const char* line) {
  held += line;
  held += '\n';
}

ErrorLog::~ErrorLog() {
  delete rotationFailure;
  const int trace = traceFd.exchange(-1);
  if (trace >= 0) close(trace);
  if (file != nullptr && std::cerr.rdbuf() == file.get()) RestoreStandardError();
}

std::string ErrorLog::Generation(const std::string& stem, const std::string& extension,
                                 int n) const {
  // -1 names the new generation while it is being opened.
  return stem + "_" + (n < 0 ? std::string("new") : std::to_string(n)) + extension;
}

void ErrorLog::Pack() {
  Kolvane::Tracer("ErrorLog").print("Packing...");
  const std::string extension = currentPath.substr(currentPath.size() - 4);
  const std::string stem = currentPath.substr(0, currentPath.size() - 4);
  unlink(Generation(stem, extension, 9).c_str());
  for (int n = 8; n >= 0; --n)
    rename(Generation(stem, extension, n).c_str(), Generation(stem, extension, n + 1).c_str());
  currentPath = Generation(stem, extension, 0);
}

void ErrorLog::Open(const CString& path) {
  basePath = path;
  const std::string extension = path.substr(path.size() - 4);
  const std::string stem = path.substr(0, path.size() - 4);
  // The new generation is opened under a name of its own before anything is
  // shifted: a log that cannot open its next generation (a full descriptor
  // table, a full disk) keeps every generation it has and goes on writing
  // the current one. Opened with an explicit mode: the detached agent has
  // cleared its umask.
  const std::string staging = Generation(stem, extension, -1);
  const int fd =
      open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    Error* error = new Error(1, "file.open", "ErrorLog::Open");
    // Never leave standard error on a log that is not open: trace lines then
    // reach the process's own standard error instead of nowhere.
    if (!IsOpen() && file != nullptr && std::cerr.rdbuf() == file.get()) RestoreStandardError();
    if (holding) {
      holding = false;
      WriteOriginal(held);
      held.clear();
    }
    throw error;
  }
  // The size counts the new generation from here on: the trace line of the
  // shift below, written while the old generation is still attached, must
  // not start a rotation of its own from inside this one.
  bytes = 0;
  currentPath = path;
  try {
    Pack();
  } catch (...) {
    close(fd);
    throw;
  }
  // Should the new file not take its place (it cannot, short of the
  // directory's own failure), it is written under its own name: still kept.
  if (rename(staging.c_str(), currentPath.c_str()) != 0) currentPath = staging;

  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> opened(
      new __gnu_cxx::stdio_filebuf<char>(fd, std::ios::out | std::ios::app, BUFSIZ));
  stream.rdbuf(opened.get());  // also clears the stream's state
  if (originalErr == nullptr) originalErr = std::cerr.rdbuf();
  std::cerr.rdbuf(opened.get());
  // Descriptor-level writes (the C library's, a sanitizer's) follow too.
  if (followingDescriptor >= 0) dup3(fd, followingDescriptor, O_CLOEXEC);
  // So do the trace lines written without the lock; until the log has a
  // descriptor of its own for them (none to spare), they take the lock.
  if (traceFd.load() >= 0)
    dup3(fd, traceFd.load(), O_CLOEXEC);
  else
    traceFd.store(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  // Only now, with nothing pointing at it any more, may the old buffer go;
  // destroying it flushes and closes the previous generation.
  file.swap(opened);
  if (holding) {
    holding = false;
    stream.write(held.data(), static_cast<std::streamsize>(held.size()));
    stream.flush();
    bytes += held.size();
    held.clear();
  }
}

void ErrorLog::FollowWithDescriptor(int target) {
  followingDescriptor = target;
  if (IsOpen()) dup3(file->fd(), target, O_CLOEXEC);
}

void ErrorLog::Rotate() {
  try {
    Open(basePath);
  } catch (Error* error) {
    // The counter stays where it is, so the next entry tries again; a
    // failure that lasts is reported once, not with every entry.
    if (rotationFailing || rotationFailure != nullptr) {
      delete error;
    } else {
      rotationFailure = error;
    }
    rotationFailing = true;
    return;
  }
  rotationFailing = false;
  lineCount = 0;
}

Error* ErrorLog::TakeRotationFailure() {
  Error* failure = rotationFailure;
  rotationFailure = nullptr;
  return failure;
}

void ErrorLog::Save(const CString& text) {
  const time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) throw new Error(1, "localtime", "Format");
  char stamp[200];
  strftime(stamp, sizeof stamp, "%Y-%m-%d (%H:%M:%S)", &local);

  // What came from outside (a job's title in a warning, a server's message)
  // must neither forge an entry nor reach a terminal that shows the log as
  // commands; the entries' own line feeds stay.
  const std::string clean = Printable::Escape(std::string(text.c_str()), true);
  const size_t textLength = clean.size();
  const size_t entryLength = kStampLength + 1 + textLength + 1;
  if (lineCount == kEntriesPerGeneration || (bytes > 0 && bytes + entryLength > maxBytes)) {
    // The entry that triggers a rotation opens the new generation uncounted;
    // when the rotation fails, it goes to the current one.
    Rotate();
  } else {
    ++lineCount;
  }

  std::string entry = stamp;
  entry += '\t';
  entry.append(clean);
  entry += '\n';
  // A failed earlier write (a full disk) must not silence every later entry.
  stream.clear();
  stream.write(entry.data(), static_cast<std::streamsize>(entry.size()));
  stream.flush();
  bytes += entry.size();
}

void ErrorLog::NoteTrace(size_t length) {
  if (!IsOpen()) return;
  if (bytes > 0 && bytes + length > maxBytes) Rotate();
  bytes += length;
}

bool ErrorLog::TryWriteTrace(const char* line, size_t length) {
  const int fd = traceFd.load(std::memory_order_acquire);
  if (fd < 0) return false;
  // The room is taken before the line is written, so that lines written at
  // once cannot together take generation 0 past its bound.
  size_t counted = bytes.load();
  do {
    if (counted > 0 && counted + length > maxBytes) return false;
  } while (!bytes.compare_exchange_weak(counted, counted + length));
  WriteWhole(fd, line, length);
  return true;
}

void ErrorLog::WriteTrace(const char* line, size_t length) {
  NoteTrace(length);
  const int fd = traceFd.load();
  if (fd >= 0 && IsOpen()) {
    WriteWhole(fd, line, length);
    return;
  }
  std::cerr.write(line, static_cast<std::streamsize>(length));
  std::cerr.flush();
}

void ErrorLog::WriteWhole(int fd, const char* line, size_t length) {
  size_t written = 0;
  while (written < length) {
    const ssize_t n = write(fd, line + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

void ErrorLog::WriteOriginal(const std::string& text) {
  std::streambuf* target = originalErr != nullptr ? originalErr : std::cerr.rdbuf();
  if (target == nullptr || text.empty()) return;
  target->sputn(text.data(), static_cast<std::streamsize>(text.size()));
  if (text.back() != '\n') target->sputc('\n');
  target->pubsync();
}
