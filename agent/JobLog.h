#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>

#include "CString.h"

// The offline jobs file: the job requests the accounting server could not
// take, kept until they are replayed. A plain sequence of fixed 2049-byte
// records from offset 0, no header; records are only ever appended, and the
// one change in place is a record's first byte going from 0 (unsent) to 1
// (sent). The whole file is deleted by Pack once nothing is left to replay.
//
// Every Save and SetSent is on the disk (flushed and fdatasync'ed) before it
// returns: the file is the accounting of jobs already printed, and a power
// cut must not lose it. For the same reason the directory is synchronised
// after Open (which may have created the file) and after Pack deleted it: the
// records' syncs cover the data, never the directory entry.
//
// Owns its stream; the destructor closes it and leaves the file, so unsent
// records survive a restart. Not locked itself and not safe for concurrent
// use: OfflineState's lock is held around every call. All failures throw an
// Error*; an open stream stays open and readPos keeps its value.
class JobLog {
 public:
  // One record on disk, byte for byte: no padding, no alignment.
#pragma pack(push, 1)
  struct Record {
    // 0 = not yet taken by the server, 1 = taken; anything else is a format
    // error that stops every read at this record.
    //
    // A withdrawal (a hook's deletion while offline, kept in order with the
    // jobs) is a record whose sent byte is 1 and whose text is the hook's
    // "DEL" line: a reader that knows only jobs passes over it as taken (the
    // deletion is then lost, as it always was, and never charged as a job),
    // while this agent sends it in its place in the order. Once the server
    // has it, its first text byte becomes 0: an empty record, taken.
    unsigned char sent;
    // The request as the printing hook sent it, NUL-terminated, every byte
    // after the terminator 0.
    char text[2048];
  };
#pragma pack(pop)
  static_assert(sizeof(Record) == 2049, "a jobs file record is 2049 bytes on disk");

  // Where one record lies: the file (device and inode, so that a file deleted
  // and made anew at the same path is another file) and the record's offset.
  struct Place {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t offset = -1;  // -1: nowhere
    bool Valid() const { return offset >= 0; }
    bool SameFile(const Place& other) const {
      return device == other.device && inode == other.inode;
    }
  };

  static constexpr int64_t kRecordSize = sizeof(Record);
  // The longest request a record holds: its NUL must fit in `text`.
  static constexpr size_t kMaxTextLength = sizeof(Record::text) - 1;
  // The file holds other users' job details and is replayed to the server as
  // accounting: nobody but the agent may read or change it.
  static constexpr int kFileMode = 0600;

  JobLog() = default;
  ~JobLog();
  JobLog(const JobLog&) = delete;
  JobLog& operator=(const JobLog&) = delete;

  // Zeroes the whole record (so it is unsent), then copies `text` and its NUL
  // into it. Returns false, leaving the record all zero, when `text` is longer
  // than kMaxTextLength: a request is stored whole or not at all, never cut.
  [[nodiscard]] static bool Fill(Record& record, const std::string& text);
  // Fills `record` as a withdrawal of `request` (a "DEL" line); false as
  // Fill when it is too long.
  [[nodiscard]] static bool FillWithdrawal(Record& record, const std::string& request);
  // Whether `record` is a withdrawal still to be sent.
  static bool IsWithdrawal(const Record& record);
  // The request in `record`: `text` up to its NUL, or all 2048 bytes of a
  // damaged record that has none.
  static CString Text(const Record& record);

  // Opens `path` for reading and writing, creating it (mode 0600) when
  // missing and keeping an existing file's contents, then synchronises the
  // directory so that a new file's entry survives a power cut. A stream
  // already open is replaced only once the new one is open. readPos is not
  // changed. Throws "_tfsopen" from "JobLog::Open", or "fsync" from
  // "JobLog::SyncDirectory" (nothing is replaced then).
  void Open(const CString& path);
  bool IsOpen() const { return file != nullptr; }
  // Appends `record` after the last whole record and makes it durable;
  // returns the offset it was written at. Throws "fseek(SEEK_END)", "ftell",
  // "fWrite", "fflush" or "fdatasync" from "JobLog::Save".
  int64_t Save(const Record& record);
  // Reads the record at the current position. Returns false at end of file,
  // a trailing partial record included. Throws "fread" from "JobLog::Read",
  // or the format message Error when the first byte is neither 0 nor 1.
  bool Read(Record& record);
  // The next unsent record from readPos on; readPos then stands at its end.
  // Returns false (readPos unchanged) when there is none. Throws "fseek" from
  // "JobLog::SetPos", "ftell" from "JobLog::GetPos", or Read's Errors.
  bool ReadNext(Record& record);
  // As ReadNext, but a record whose first byte is neither 0 nor 1 is returned
  // too, with `damaged` set, instead of stopping the scan, and so is a
  // withdrawal still to be sent (IsWithdrawal); readPos then stands at its
  // end like after any other record. Throws as ReadNext, less the
  // format message.
  bool ReadNext(Record& record, bool& damaged);
  // Marks the record that the last successful ReadNext returned as sent, by
  // its absolute position (records appended since do not move it), and makes
  // the mark durable. Throws "fseek", "fwrite", "fflush" or "fdatasync" from
  // "JobLog::SetSent" (also "fseek" when no ReadNext has returned a record).
  void SetSent();
  // Marks the record at `offset` as sent, durably. Throws as SetSent.
  void SetSentAt(int64_t offset);
  // Marks the withdrawal at `offset` as sent (its first text byte 0),
  // durably. Throws as SetSent.
  void SetWithdrawnAt(int64_t offset);
  // The offset of the last unsent job record (sent byte 0) for which `match`
  // holds, leaving out the one at `except`; -1 when there is none. Reads by
  // position: the stream's position is unchanged. Throws "pread" from
  // "JobLog::FindUnsent".
  int64_t FindUnsent(const std::function<bool(const Record&)>& match, int64_t except) const;
  // The first byte of the record at `offset`, or -1 when the file ends before
  // it. Throws "pread" from "JobLog::SentAt" (EBADF when closed).
  int SentAt(int64_t offset) const;
  // The open file's place for the record at `offset`. Throws "fstat" from
  // "JobLog::PlaceOf" (EBADF when closed).
  Place PlaceOf(int64_t offset) const;
  // Closes the stream, deletes the file at `path` (a failure to delete is
  // ignored), sets readPos to 0, so the file the next Open creates is read
  // from its start, and synchronises the directory. Throws SyncDirectory's
  // Error (the file is gone and readPos 0 all the same).
  void Pack();
  // Makes the directory entries of the directory holding `file` durable.
  // Throws "open" or "fsync" from "JobLog::SyncDirectory".
  static void SyncDirectory(const std::string& file);

  // Path given to the last successful Open; Pack deletes it.
  CString path;
  // The open file, or null when closed.
  FILE* file = nullptr;
  // Where the next search for an unsent record starts: the end of the record
  // that ReadNext last returned.
  int64_t readPos = 0;

 private:
  void SetPos(int64_t position);
  // Writes `value` at byte `at` in place, durably; failures as SetSent.
  void WriteByteAt(int64_t at, unsigned char value);
  int64_t GetPos();
  // Throws a system-call Error with EBADF for function/caller when no stream
  // is open: a call out of order must fail, not crash the agent.
  void RequireOpen(const char* function, const char* caller) const;
};
