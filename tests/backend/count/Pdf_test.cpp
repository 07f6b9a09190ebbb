// The PDF counter: PDFs behind the PJL header of cups-filters' Generic PDF
// Printer (streams/pdf, see make.sh and cases.txt), PDFs after stray bytes,
// and page trees built to explode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Documents.h"
#include "PageCounter.h"
#include "StreamCases.h"
#include "TempDir.h"
#include "count/Languages.h"

namespace {

TEST(PdfTest, CountsWhatCupsFiltersMade) {
  for (const StreamCase& c : ReadStreamCases(KV_STREAMS_DIR "/pdf")) {
    const PageCounter::Result result = CountStreamFile(c.file);
    EXPECT_EQ(PageCounter::Format::kPdf, result.format) << c.file;
    EXPECT_TRUE(result.pjl) << c.file;
    EXPECT_EQ(c.pages, result.pages) << c.file << ": " << result.why;
    EXPECT_EQ(c.copies, result.copies) << c.file;
    EXPECT_EQ(c.stated, result.copiesInStream) << c.file;
  }
}

// A PDF of the numbered objects `bodies` (object i + 1 is bodies[i]) with a
// cross-reference table that is right, so that qpdf reads it as written and
// repairs nothing.
std::string BuildPdf(const std::vector<std::string>& bodies) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < bodies.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char entry[32];
    snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

const char kPage[] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>";

TEST(PdfTest, ReportsTreesBuiltToExplode) {
  struct Case {
    const char* name;
    std::vector<std::string> objects;  // 1: catalog, 2: root of the tree
    long pages;                        // -1: reported
  };
  // A chain of `depth` /Pages nodes, each holding the next twice: 2^depth
  // leaves from a few objects.
  const auto doubling = [](int depth) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
    for (int i = 0; i < depth; ++i) {
      const std::string next = std::to_string(i + 3) + " 0 R";
      objects.push_back("<< /Type /Pages /Kids [" + next + " " + next + "] /Count " +
                        std::to_string(2L << (depth - i - 1)) + " >>");
    }
    objects.push_back(kPage);
    return objects;
  };
  const Case cases[] = {
      {"a sound tree of two levels",
       {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 >>",
        "<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 2 >>", kPage, kPage, kPage},
       3},
      {"a kid pointing back to the root",
       {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 2 >>",
        kPage},
       -1},
      {"a loop two levels down",
       {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 2 >>",
        "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 2 0 R] /Count 2 >>", kPage},
       -1},
      // A node whose /Count equals its number of kids holds pages: they are
      // not read, and a tree that lies that way is charged what it says.
      {"a /Pages node that its parent counts as one page",
       {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
        kPage, "<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 5 0 R 5 0 R] /Count 3 >>", kPage},
       2},
      // The same page object in two places prints in both: counted twice.
      {"a page object shared",
       {"<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 3 0 R 4 0 R] /Count 3 >>", kPage, kPage},
       3},
      {"a /Pages node under two parents",
       {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 3 0 R] /Count 4 >>",
        "<< /Type /Pages /Kids [4 0 R 5 0 R] /Count 2 >>", kPage, kPage},
       4},
      {"a huge /Count",
       {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 99999999999 >>",
        kPage},
       -1},
      {"doubling to 2^10 pages", doubling(10), 1024},
      {"doubling past kMaxPages (2^40 pages)", doubling(40), -1},
      {"kids that are no dictionaries pass by",
       {"<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 7 (text) null] /Count 1 >>", kPage},
       1},
      {"no page tree", {"<< /Type /Catalog >>"}, -1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir / "tree.pdf";
    WriteFile(path, BuildPdf(c.objects));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const StreamCount count = CountPdf(fd, 0);
    close(fd);
    EXPECT_EQ(c.pages, count.pages) << c.name << ": " << count.why;
    if (c.pages < 0) {
      EXPECT_FALSE(count.why.empty()) << c.name;
    }
  }
}

TEST(PdfTest, DeepTreesAreReported) {
  // Node i holds node i + 1 and a page, its /Count right: depth + 1 pages
  // under a chain `depth` nodes deep, past kMaxTreeDepth (256) at 300.
  for (int depth : {200, 300}) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
    const std::string page = std::to_string(depth + 2) + " 0 R";
    for (int i = 0; i < depth; ++i) {
      const std::string next = i + 1 < depth ? std::to_string(i + 3) + " 0 R" : "";
      objects.push_back("<< /Type /Pages /Kids [" + next + " " + page + "] /Count " +
                        std::to_string(depth - i) + " >>");
    }
    objects.push_back(kPage);
    TempDir dir;
    WriteFile(dir / "deep.pdf", BuildPdf(objects));
    const int fd = open((dir / "deep.pdf").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const StreamCount count = CountPdf(fd, 0);
    close(fd);
    EXPECT_EQ(depth <= 256 ? depth : -1, count.pages) << depth << ": " << count.why;
  }
}

TEST(PdfTest, FoundAfterStrayBytesAndHeaders) {
  TempDir dir;
  documents::MakePdf(dir / "five.pdf", 5);
  const std::string pdf = ReadFile(dir / "five.pdf");
  const std::string uel = "\x1b%-12345X";
  std::string comments;
  for (int i = 0; i < 60; ++i) comments += "@PJL COMMENT " + std::string(37, 'c') + "\n";
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"at the start", "", ""},
      {"after a newline", "\n", ""},
      {"after a client's stray bytes", "garbage from a client\r\n", ""},
      {"after a PJL header", uel + "@PJL JOB\n@PJL ENTER LANGUAGE=PDF\n", uel + "@PJL EOJ\n" + uel},
      // Longer than qpdf's own search for the header.
      {"after a PJL header of 3 KiB", uel + "@PJL JOB\n" + comments + "@PJL ENTER LANGUAGE=PDF\n",
       uel + "@PJL EOJ\n" + uel},
      {"900 bytes in after a PJL header", uel + "@PJL ENTER LANGUAGE=PDF\n" + std::string(900, ' '),
       ""},
  };
  for (const Case& c : cases) {
    const std::string path = dir / "job";
    WriteFile(path, c.before + pdf + c.after);
    const PageCounter::Result result = CountStreamFile(path);
    EXPECT_EQ(PageCounter::Format::kPdf, result.format) << c.name;
    EXPECT_EQ(5, result.pages) << c.name << ": " << result.why;
    EXPECT_EQ(1, result.copies) << c.name;
  }
}

}  // namespace
