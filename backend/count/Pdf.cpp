#include <qpdf/FileInputSource.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <vector>

#include "Languages.h"

// A PDF is counted by walking its page tree from the catalog's /Pages, not
// by believing the root's /Count and not through QPDF::getAllPages(): the
// walk resolves each node once and keeps nothing but a path, where
// getAllPages also builds the page list and repairs the tree (copying shared
// pages), work a count does not need.
//
// A document built to explode is reported, not followed:
// - a /Kids that leads back to a node on the path from the root (a loop);
// - a root /Count past kMaxPages, a tree deeper than kMaxTreeDepth, or more
//   than kMaxTreeNodes nodes.
// A page object met twice in the tree (the same page in two /Kids, or a
// /Pages node under two parents) prints once for each place it stands:
// readers walk the tree and render what they meet, and qpdf, under CUPS's
// pdftopdf, copies such a page so that each place gets its own. It is
// counted once per place, bounded by kMaxPages.

namespace {

// Deeper than any page tree a writer makes (they are balanced, a few levels).
constexpr size_t kMaxTreeDepth = 256;
// Intermediate nodes plus pages: a tree holding kMaxPages pages needs far
// fewer than this.
constexpr long kMaxTreeNodes = 2 * kMaxPages;

// qpdf's input, moved so that the PDF's first byte (after a PJL header or a
// client's stray bytes) is offset 0: qpdf looks for the header only in a
// file's first KiB, and a long PJL header would hide it.
class ShiftedInput : public InputSource {
 public:
  ShiftedInput(std::shared_ptr<InputSource> file, qpdf_offset_t shift)
      : file_(std::move(file)), shift_(shift) {}

  qpdf_offset_t findAndSkipNextEOL() override { return file_->findAndSkipNextEOL() - shift_; }
  std::string const& getName() const override { return file_->getName(); }
  qpdf_offset_t tell() override { return file_->tell() - shift_; }
  void seek(qpdf_offset_t offset, int whence) override {
    file_->seek(whence == SEEK_SET ? offset + shift_ : offset, whence);
  }
  void rewind() override { file_->seek(shift_, SEEK_SET); }
  size_t read(char* buffer, size_t length) override {
    const size_t got = file_->read(buffer, length);
    last_offset = file_->getLastOffset() - shift_;
    return got;
  }
  void unreadCh(char ch) override { file_->unreadCh(ch); }

 private:
  std::shared_ptr<InputSource> file_;
  qpdf_offset_t shift_;
};

// CUPS's pdftopdf notes in the PDF's first lines how many copies it left to
// the printer ("%%PDFTOPDFNumCopies : 2"; 1 when it put them in the pages
// itself). A note commands nothing: a PJL QTY or COPIES around the PDF, or
// the IPP job the PDF is sent in, makes those copies.
constexpr size_t kNoteBytes = 1024;
const char kCopiesNote[] = "%%PDFTOPDFNumCopies";

// The copies the note states, 0 without a readable note.
long CopiesNote(int fd, uint64_t offset) {
  char head[kNoteBytes];
  const ssize_t got = pread(fd, head, sizeof head, static_cast<off_t>(offset));
  if (got <= 0) return 0;
  const char* end = head + got;
  const char* note = static_cast<const char*>(
      memmem(head, static_cast<size_t>(got), kCopiesNote, sizeof kCopiesNote - 1));
  if (note == nullptr) return 0;
  const char* at = note + sizeof kCopiesNote - 1;
  while (at < end && (*at == ' ' || *at == ':')) ++at;
  long copies = 0;
  int digits = 0;
  while (at < end && *at >= '0' && *at <= '9' && ++digits <= 5) copies = copies * 10 + (*at++ - '0');
  return digits >= 1 && digits <= 5 && copies >= 1 && copies <= kMaxCopies ? copies : 0;
}

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

// The pages under `pages`, or the reason the tree is not counted.
StreamCount WalkPageTree(QPDFObjectHandle pages) {
  struct Frame {
    QPDFObjectHandle kids;
    int next;
    int size;
    QPDFObjGen id;
  };
  std::vector<Frame> path;
  std::set<QPDFObjGen> onPath;
  long count = 0;
  long nodes = 0;
  QPDFObjectHandle node = pages;
  for (;;) {
    if (++nodes > kMaxTreeNodes)
      return StreamCount::Uncountable("PDF page tree of more than " +
                                      std::to_string(kMaxTreeNodes) + " nodes");
    if (node.isDictionary()) {
      QPDFObjectHandle kids = node.getKey("/Kids");
      // Not isPageObject(): it makes qpdf walk and repair the whole tree.
      if (kids.isArray() && !node.getKey("/Type").isNameAndEquals("/Page")) {
        const QPDFObjGen id = node.getObjGen();
        if (id.isIndirect() && !onPath.insert(id).second)
          return StreamCount::Uncountable("PDF page tree loops back on itself");
        if (path.size() >= kMaxTreeDepth)
          return StreamCount::Uncountable("PDF page tree deeper than " +
                                          std::to_string(kMaxTreeDepth));
        path.push_back({kids, 0, kids.getArrayNItems(), id});
      } else if (++count > kMaxPages) {
        return StreamCount::Uncountable("PDF of more than " + std::to_string(kMaxPages) +
                                        " pages");
      }
    }
    // Anything but a dictionary in /Kids is no page: readers pass over it.
    while (!path.empty() && path.back().next >= path.back().size) {
      if (path.back().id.isIndirect()) onPath.erase(path.back().id);
      path.pop_back();
    }
    if (path.empty()) break;
    node = path.back().kids.getArrayItem(path.back().next++);
  }
  StreamCount result;
  result.pages = count;
  return result;
}

}  // namespace

StreamCount CountPdf(int fd, uint64_t offset) {
  const int copy = dup(fd);
  if (copy < 0) return StreamCount::Uncountable("dup failed");
  std::unique_ptr<FILE, FileCloser> file(fdopen(copy, "rb"));
  if (file == nullptr) {
    close(copy);
    return StreamCount::Uncountable("fdopen failed");
  }
  try {
    auto input = std::make_shared<FileInputSource>("document", file.get(), false);
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processInputSource(
        std::make_shared<ShiftedInput>(input, static_cast<qpdf_offset_t>(offset)));
    QPDFObjectHandle pages = pdf.getRoot().getKey("/Pages");
    if (!pages.isDictionary()) return StreamCount::Uncountable("PDF without a page tree");
    QPDFObjectHandle stated = pages.getKey("/Count");
    if (stated.isInteger() && stated.getIntValue() > kMaxPages)
      return StreamCount::Uncountable("PDF whose page tree claims " +
                                      std::to_string(stated.getIntValue()) + " pages");
    StreamCount count = WalkPageTree(pages);
    const long noted = CopiesNote(fd, offset);
    if (count.pages >= 0 && noted > 0) {
      count.copies = noted;
      count.copiesInStream = true;
      count.copiesFromComments = true;
    }
    return count;
  } catch (const std::exception& e) {
    return StreamCount::Uncountable(std::string("PDF: ") + e.what());
  }
}
