#pragma once

// What the printer-language table tests share: the cases.txt tables beside
// the drivers' streams, and the ways a test counts a stream, so that every
// language's test reads its fixtures and meets the counters the same way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "PageCounter.h"
#include "TempDir.h"
#include "count/Languages.h"

// The cases of a streams/<language>/cases.txt: one stream a line, with what
// its document and the options it was printed with say it must count to.
// "#" starts a comment.
struct StreamCase {
  std::string file;  // full path
  long copiesAsked = 0;
  std::string collate;
  long pages = 0;
  long copies = 0;
  bool stated = false;
};

inline std::vector<StreamCase> ReadStreamCases(const std::string& folder) {
  std::ifstream in(folder + "/cases.txt");
  if (!in) throw std::runtime_error("no cases.txt in " + folder);
  std::vector<StreamCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    StreamCase c;
    std::string stated;
    if (!(words >> c.file)) continue;
    if (!(words >> c.copiesAsked >> c.collate >> c.pages >> c.copies >> stated))
      throw std::runtime_error("bad line in " + folder + "/cases.txt: " + line);
    c.file = folder + "/" + c.file;
    c.stated = stated == "yes";
    cases.push_back(c);
  }
  if (cases.empty()) throw std::runtime_error("no cases in " + folder);
  return cases;
}

// The cases of a cases.txt in columns "file pages copies how-it-was-made"
// (streams/pcl, streams/pclxl). A line that does not start with those three
// fails the test: a case the table holds must not drop out unseen.
struct ColumnCase {
  std::string file;
  long pages = 0;
  long copies = 0;
  std::string made;
};

inline std::vector<ColumnCase> ReadColumnCases(const std::string& folder) {
  std::vector<ColumnCase> cases;
  std::ifstream list(folder + "/cases.txt");
  std::string line;
  while (std::getline(list, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    ColumnCase one;
    if (!(fields >> one.file >> one.pages >> one.copies)) {
      ADD_FAILURE() << "a line of " << folder << "/cases.txt without file, pages, copies: " << line;
      continue;
    }
    std::getline(fields, one.made);
    cases.push_back(one);
  }
  return cases;
}

// The raster fixtures' table (streams/raster/cases.txt), tab-separated:
// file, format, document pages, options, expected pages and copies, as
// make.sh made them.
struct RasterFixture {
  std::string file, format;
  long pages = 0, copies = 0;
};

inline std::vector<RasterFixture> ReadRasterFixtures(const std::string& folder) {
  std::ifstream in(folder + "/cases.txt");
  EXPECT_TRUE(in.good()) << folder;
  std::vector<RasterFixture> fixtures;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    EXPECT_EQ(6u, fields.size()) << line;
    if (fields.size() != 6) continue;
    fixtures.push_back({fields[0], fields[1], std::stol(fields[4]), std::stol(fields[5])});
  }
  return fixtures;
}

// Counts the file at `path` the whole way a job goes: PJL header, sniffing,
// the language's counter. A file that cannot be opened fails the test.
inline PageCounter::Result CountStreamFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  const PageCounter::Result result = PageCounter::Count(fd);
  close(fd);
  return result;
}

// One language's counter, as Languages.h declares them.
using LanguageCounter = StreamCount (*)(ByteSource&);

// Counts `bytes` from memory with one language's counter.
inline StreamCount CountStreamBytes(LanguageCounter counter, const std::string& bytes) {
  ByteSource in(bytes.data(), bytes.size());
  return counter(in);
}

// Counts `bytes` with one language's counter the way the backend reads a
// job: written to `path`, then read from the file through the reader's
// window (what a stream longer than the window needs).
inline StreamCount CountStreamThroughFile(LanguageCounter counter, const std::string& path,
                                          const std::string& bytes) {
  WriteFile(path, bytes);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  ByteSource in(fd, 0);
  const StreamCount count = counter(in);
  close(fd);
  return count;
}

// A driver's stream of a host-based language (ZjStream, SPL2, XQX, DDST),
// whose copies the printer makes and the stream states: sniffed as `format`,
// counted to `pages` and `copies`.
inline void ExpectDriverStream(const std::string& path, PageCounter::Format format, long pages,
                               long copies) {
  const PageCounter::Result result = CountStreamFile(path);
  EXPECT_EQ(format, result.format) << path;
  EXPECT_EQ(pages, result.pages) << path << ": " << result.why;
  EXPECT_EQ(copies, result.copies) << path;
  EXPECT_TRUE(result.copiesInStream) << path;
}

// A driver's stream cut at each of `cuts` bytes is not countable, and says
// why: a cut stream must never pass for a shorter job.
inline void ExpectCutShortUncountable(LanguageCounter counter, const std::string& stream,
                                      std::initializer_list<size_t> cuts) {
  for (size_t cut : cuts) {
    ByteSource in(stream.data(), cut);
    const StreamCount count = counter(in);
    EXPECT_EQ(-1, count.pages) << "cut at " << cut;
    EXPECT_FALSE(count.why.empty()) << "cut at " << cut;
  }
}

// A hand-made stream of a language whose copies travel in the stream: it
// counts to `pages` and `copies`, stated in the stream, or, where `pages` is
// -1, is not countable and says why.
inline void ExpectRuleCount(LanguageCounter counter, const std::string& name,
                            const std::string& stream, long pages, long copies) {
  const StreamCount count = CountStreamBytes(counter, stream);
  EXPECT_EQ(pages, count.pages) << name << ": " << count.why;
  if (pages >= 0) {
    EXPECT_EQ(copies, count.copies) << name;
    EXPECT_TRUE(count.copiesInStream) << name;
  } else {
    EXPECT_FALSE(count.why.empty()) << name;
  }
}
