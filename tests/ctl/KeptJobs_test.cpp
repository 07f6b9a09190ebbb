/*
 * Checks the reading of a file of fixed-size job records, from raw bytes to states, fields and
 * printable text. The tests write records into a temporary directory, Read turns them into a File
 * with its jobs and any error, and Count, Oldest and Describe work on that result. A record's
 * first byte gives its state, unless the caller says that the whole file holds damaged records.
 */
#include "KeptJobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "TempDir.h"

namespace {

// One 2049-byte record: the first byte, the text, zeros to the end.
std::string Record(unsigned char first, const std::string& text) {
  // The text may be at most 2048 bytes: replace would make the record longer for more, and shift
  // the records after it.
  std::string record(2049, '\0');
  record[0] = static_cast<char>(first);
  record.replace(1, text.size(), text);
  return record;
}

const char kJob1[] = "ACC\t101\talice\tlaser-1\t3\t1\tws01\tRelatório\n";
const char kJob2[] = "ACC\t102\tbob\tlaser-2\t1\t2\tws02\tnotes\n";

TEST(KeptJobs, ReadsEveryRecordWithItsState) {
  TempDir dir;
  // First bytes 1, 0, 0 and 7 stand for sent, waiting, waiting and damaged. The 100 bytes at the
  // end are less than a record, so they are counted apart and make no fifth job.
  WriteFile(dir / "jobs.log", Record(1, kJob1) + Record(0, kJob2) + Record(0, kJob1) +
                                  Record(7, "ACC\tbroken\n") + std::string(100, 'x'));
  // Taken after the file was written, so its birth time cannot be later, apart from the second of
  // slack allowed below.
  const time_t before = time(nullptr);
  const KeptJobs::File file = KeptJobs::Read(dir / "jobs.log");
  EXPECT_TRUE(file.exists);
  EXPECT_EQ(file.error, "");
  ASSERT_EQ(file.jobs.size(), 4u);
  EXPECT_EQ(file.jobs[0].state, KeptJobs::State::kSent);
  EXPECT_EQ(file.jobs[1].state, KeptJobs::State::kWaiting);
  EXPECT_EQ(file.jobs[3].state, KeptJobs::State::kDamaged);
  EXPECT_EQ(file.jobs[3].firstByte, 7);
  // Indexes count from 1, so jobs[3] is record 4.
  EXPECT_EQ(file.jobs[3].index, 4u);
  EXPECT_EQ(file.trailingBytes, 100u);
  EXPECT_EQ(file.Count(KeptJobs::State::kWaiting), 2u);
  EXPECT_EQ(file.Count(KeptJobs::State::kSent), 1u);
  // The oldest waiting job is the first unsent record in file order.
  ASSERT_NE(file.Oldest(), nullptr);
  EXPECT_EQ(file.Oldest()->index, 2u);
  EXPECT_EQ(KeptJobs::Describe(*file.Oldest()),
            "job=102 user=bob printer=laser-2 pages=1 copies=2 host=ws02 title=notes");
  EXPECT_EQ(KeptJobs::Describe(file.jobs[0]),
            "job=101 user=alice printer=laser-1 pages=3 copies=1 host=ws01 title=Relatório");
  // tmpfs and ext4 keep a birth time; it is when the file was made.
  if (file.created != 0) {
    EXPECT_LE(file.created, before + 1);
  }
}

TEST(KeptJobs, MissingFileMeansNothingKept) {
  TempDir dir;
  const KeptJobs::File file = KeptJobs::Read(dir / "jobs.log");
  EXPECT_FALSE(file.exists);
  EXPECT_EQ(file.error, "");
  EXPECT_TRUE(file.jobs.empty());
  EXPECT_EQ(file.Oldest(), nullptr);
}

TEST(KeptJobs, DamagedFileCountsEveryRecordAsDamaged) {
  TempDir dir;
  WriteFile(dir / "jobs.damaged", Record(0, kJob1) + Record(2, kJob2));
  // With true as the second argument the first byte no longer decides: the record starting with 0
  // would otherwise be waiting, and Oldest would return it.
  const KeptJobs::File file = KeptJobs::Read(dir / "jobs.damaged", true);
  ASSERT_EQ(file.jobs.size(), 2u);
  EXPECT_EQ(file.Count(KeptJobs::State::kDamaged), 2u);
  EXPECT_EQ(file.Oldest(), nullptr);
}

TEST(KeptJobs, ShowsControlBytesAndUnterminatedTextSafely) {
  TempDir dir;
  // A record whose text fills all 2048 bytes with no NUL, with an escape
  // sequence in it.
  std::string record(2049, 'z');
  record[0] = 9;
  // Nine bytes replace nine, so the record keeps its length of 2049.
  record.replace(1, 9, "ACC\t1\x1b[2J");
  WriteFile(dir / "jobs.log", record);
  const KeptJobs::File file = KeptJobs::Read(dir / "jobs.log");
  ASSERT_EQ(file.jobs.size(), 1u);
  const std::string shown = KeptJobs::Describe(file.jobs[0]);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  // The escape byte becomes the four characters \x1b, while the printable [2J after it stays as it
  // is. The prefix is 5 + 4 + 3 + 3 = 15 characters long.
  EXPECT_EQ(shown.compare(0, 15, "job=1\\x1b[2Jzzz"), 0) << shown.substr(0, 40);
  // With no further tab or NUL, field 1 runs to the end of the record: 2048 bytes of text less the
  // 4 of "ACC" and its tab.
  EXPECT_EQ(file.jobs[0].fields[1].size(), 2048u - 4);
}

TEST(KeptJobs, NamesFieldsAsTheHookSendsThem) {
  const char* names[] = {"job", "user", "printer", "pages", "copies", "host", "title", "field8"};
  // Numbering starts at 1 because field 0 is the ACC tag. A number past the known names gives a
  // name made from the number.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(KeptJobs::FieldName(i + 1), names[i]);
}

TEST(KeptJobs, SaysWhyAFileCannotBeRead) {
  TempDir dir;
  mkdir((dir / "jobs.log").c_str(), 0700);
  const KeptJobs::File file = KeptJobs::Read(dir / "jobs.log");
  // A file that is there but fails to read still exists, unlike the missing one, which has no
  // error.
  EXPECT_TRUE(file.exists);
  EXPECT_NE(file.error.find("jobs.log: read: "), std::string::npos) << file.error;
}

}  // namespace
