#include "JobLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Error.h"

JobLog::~JobLog() {
  if (file != nullptr) fclose(file);
}

bool JobLog::Fill(Record& record, const std::string& text) {
  memset(&record, 0, sizeof record);
  if (text.size() > kMaxTextLength) return false;
  memcpy(record.text, text.data(), text.size());
  return true;
}

bool JobLog::FillWithdrawal(Record& record, const std::string& request) {
  if (!Fill(record, request)) return false;
  record.sent = 1;
  return true;
}

bool JobLog::IsWithdrawal(const Record& record) {
  return record.sent == 1 && strncmp(record.text, "DEL\t", 4) == 0;
}

CString JobLog::Text(const Record& record) {
  return CString(record.text, strnlen(record.text, sizeof record.text));
}

void JobLog::RequireOpen(const char* function, const char* caller) const {
  if (file != nullptr) return;
  errno = EBADF;
  throw new Error(1, function, caller);
}

void JobLog::SyncDirectory(const std::string& file) {
  const size_t slash = file.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw new Error(1, "open", "JobLog::SyncDirectory");
  if (fsync(fd) != 0) {
    Error* error = new Error(1, "fsync", "JobLog::SyncDirectory");
    close(fd);
    throw error;
  }
  close(fd);
}

void JobLog::Open(const CString& newPath) {
  // One open call both keeps an existing file and creates a missing one, with
  // an explicit mode: the detached agent has cleared its umask. A link in the
  // file's place is refused: followed, it would make root create or write a
  // file wherever it points.
  const int fd = open(newPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) throw new Error(1, "_tfsopen", "JobLog::Open");
  try {
    // Whether this call created the file or an earlier run did and was cut
    // short, the entry is made durable before any record is trusted to it.
    SyncDirectory(newPath);
  } catch (Error*) {
    close(fd);
    throw;
  }
  FILE* opened = fdopen(fd, "r+b");
  if (opened == nullptr) {
    const int saved = errno;
    close(fd);
    errno = saved;
    throw new Error(1, "_tfsopen", "JobLog::Open");
  }
  if (file != nullptr) fclose(file);
  file = opened;
  path = newPath;
}

int64_t JobLog::Save(const Record& record) {
  RequireOpen("fseek(SEEK_END)", "JobLog::Save");
  if (fseeko(file, 0, SEEK_END) != 0) throw new Error(1, "fseek(SEEK_END)", "JobLog::Save");
  // A record cut short by a crash or a full disk is never read (it counts as
  // the end of the file); writing over it keeps every later record on the
  // 2049-byte grid instead of making them all unreadable.
  const off_t end = ftello(file);
  if (end < 0) throw new Error(1, "ftell", "JobLog::Save");
  const off_t partial = end % kRecordSize;
  if (partial != 0 && fseeko(file, end - partial, SEEK_SET) != 0)
    throw new Error(1, "fseek(SEEK_END)", "JobLog::Save");
  if (fwrite(&record, sizeof record, 1, file) != 1) throw new Error(1, "fWrite", "JobLog::Save");
  if (fflush(file) != 0) throw new Error(1, "fflush", "JobLog::Save");
  if (fdatasync(fileno(file)) != 0) throw new Error(1, "fdatasync", "JobLog::Save");
  return end - partial;
}

bool JobLog::Read(Record& record) {
  RequireOpen("fread", "JobLog::Read");
  // The indicators must describe this read only.
  clearerr(file);
  if (fread(&record, sizeof record, 1, file) != 1) {
    if (ferror(file)) throw new Error(1, "fread", "JobLog::Read");
    return false;
  }
  if (record.sent > 1)
    throw new Error("Formato de registro não reconhecido no arquivo offline de jobs.");
  return true;
}

void JobLog::SetPos(int64_t position) {
  RequireOpen("fseek", "JobLog::SetPos");
  if (fseeko(file, static_cast<off_t>(position), SEEK_SET) != 0)
    throw new Error(1, "fseek", "JobLog::SetPos");
}

int64_t JobLog::GetPos() {
  const off_t position = ftello(file);
  if (position < 0) throw new Error(1, "ftell", "JobLog::GetPos");
  return position;
}

bool JobLog::ReadNext(Record& record) {
  SetPos(readPos);
  do {
    if (!Read(record)) return false;
  } while (record.sent != 0);
  readPos = GetPos();
  return true;
}

bool JobLog::ReadNext(Record& record, bool& damaged) {
  SetPos(readPos);
  for (;;) {
    RequireOpen("fread", "JobLog::Read");
    clearerr(file);
    if (fread(&record, sizeof record, 1, file) != 1) {
      if (ferror(file)) throw new Error(1, "fread", "JobLog::Read");
      return false;
    }
    if (record.sent != 1 || IsWithdrawal(record)) break;
  }
  damaged = record.sent != 0 && !IsWithdrawal(record);
  readPos = GetPos();
  return true;
}

void JobLog::SetSent() { SetSentAt(readPos - kRecordSize); }

int JobLog::SentAt(int64_t offset) const {
  if (file == nullptr) errno = EBADF;
  unsigned char sent = 0;
  const ssize_t n = file == nullptr ? -1 : pread(fileno(file), &sent, 1, static_cast<off_t>(offset));
  if (n < 0) throw new Error(1, "pread", "JobLog::SentAt");
  return n == 0 ? -1 : sent;
}

JobLog::Place JobLog::PlaceOf(int64_t offset) const {
  struct stat status;
  if (file == nullptr) errno = EBADF;
  if (file == nullptr || fstat(fileno(file), &status) != 0)
    throw new Error(1, "fstat", "JobLog::PlaceOf");
  Place place;
  place.device = status.st_dev;
  place.inode = status.st_ino;
  place.offset = offset;
  return place;
}

void JobLog::SetSentAt(int64_t offset) { WriteByteAt(offset, 1); }

void JobLog::SetWithdrawnAt(int64_t offset) { WriteByteAt(offset + 1, 0); }

int64_t JobLog::FindUnsent(const std::function<bool(const Record&)>& match, int64_t except) const {
  if (file == nullptr) errno = EBADF;
  int64_t found = -1;
  Record record;
  for (int64_t at = 0;; at += kRecordSize) {
    const ssize_t n =
        file == nullptr ? -1 : pread(fileno(file), &record, sizeof record, static_cast<off_t>(at));
    if (n < 0) throw new Error(1, "pread", "JobLog::FindUnsent");
    if (n != static_cast<ssize_t>(sizeof record)) return found;
    if (at != except && record.sent == 0 && match(record)) found = at;
  }
}

void JobLog::WriteByteAt(int64_t at, unsigned char value) {
  RequireOpen("fseek", "JobLog::SetSent");
  // Absolute: Save may have moved the stream to the end since ReadNext.
  if (fseeko(file, static_cast<off_t>(at), SEEK_SET) != 0)
    throw new Error(1, "fseek", "JobLog::SetSent");
  if (fwrite(&value, 1, 1, file) != 1) throw new Error(1, "fwrite", "JobLog::SetSent");
  if (fflush(file) != 0) throw new Error(1, "fflush", "JobLog::SetSent");
  if (fdatasync(fileno(file)) != 0) throw new Error(1, "fdatasync", "JobLog::SetSent");
}

void JobLog::Pack() {
  if (file != nullptr) {
    fclose(file);
    file = nullptr;
  }
  unlink(path.c_str());  // a file already gone is what Pack wants anyway
  readPos = 0;
  SyncDirectory(path);
}
