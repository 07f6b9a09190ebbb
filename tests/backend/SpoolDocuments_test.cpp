// Where the scheduler keeps a job's documents, and which of them exist.
#include "SpoolDocuments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TempDir.h"

namespace {

TEST(SpoolDocumentsTest, TheRequestRootComesFromTheEnvironmentThenTheConfigurationThenTheDefault) {
  TempDir dir;
  mkdir((dir / "a").c_str(), 0755);
  mkdir((dir / "b").c_str(), 0755);
  mkdir((dir / "c").c_str(), 0755);
  // The directive may be indented, parted from its value by a tab and followed by a blank; the
  // expected root is the bare path.
  WriteFile(dir / "a/cups-files.conf", "# spool\n  RequestRoot\t/srv/spool/cups \nUser lp\n");
  WriteFile(dir / "b/cupsd.conf", "LogLevel warn\nRequestRoot /old/spool\n");
  // Neither line counts: RequestRootX is a different directive, and a root must be absolute, so
  // this directory ends at the default.
  WriteFile(dir / "c/cups-files.conf", "RequestRootX /no\nRequestRoot relative/path\n");
  struct Case {
    const char* variable;
    std::string serverRoot;
    const char* root;
  };
  // An empty or relative variable is treated like an unset one, and the configuration decides. The
  // "missing" directory is never made, so having no configuration at all gives the default too.
  const Case cases[] = {
      {"/from/env", dir / "a", "/from/env"},
      {"", dir / "a", "/srv/spool/cups"},
      {nullptr, dir / "a", "/srv/spool/cups"},
      {"relative", dir / "a", "/srv/spool/cups"},
      {nullptr, dir / "b", "/old/spool"},
      {nullptr, dir / "c", "/var/spool/cups"},
      {nullptr, dir / "missing", "/var/spool/cups"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.root, SpoolDocuments::RequestRoot(c.variable, c.serverRoot.c_str()))
        << (c.variable ? c.variable : "(unset)") << " " << c.serverRoot;
}

TEST(SpoolDocumentsTest, TheJobsDocumentsAreListedInOrderUntilOneIsMissing) {
  TempDir spool;
  // Job 42 has no 003, so its list ends at 002 and the existing 004 is left out. d00421-001
  // belongs to job 421 alone, although its name also contains 42, and c00042 lacks the leading d.
  for (const char* name : {"d00042-001", "d00042-002", "d00042-004", "d00421-001", "c00042"})
    WriteFile(spool / name, "x");
  mkdir((spool / "d00007-001").c_str(), 0755);  // not a file
  EXPECT_EQ((std::vector<std::string>{spool / "d00042-001", spool / "d00042-002"}),
            SpoolDocuments::Paths(spool.path(), 42));
  EXPECT_EQ(std::vector<std::string>{spool / "d00421-001"},
            SpoolDocuments::Paths(spool.path(), 421));
  EXPECT_TRUE(SpoolDocuments::Paths(spool.path(), 7).empty());
  EXPECT_TRUE(SpoolDocuments::Paths(spool.path(), 0).empty());
  EXPECT_TRUE(SpoolDocuments::Paths(spool.path(), 43).empty());
  // Job ids past five digits are written whole, as the scheduler does.
  WriteFile(spool / "d123456-001", "x");
  EXPECT_EQ(std::vector<std::string>{spool / "d123456-001"},
            SpoolDocuments::Paths(spool.path(), 123456));
}

}  // namespace
