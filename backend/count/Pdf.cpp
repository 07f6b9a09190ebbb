#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <qpdf/InputSource.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Languages.h"

// A PDF is counted by walking its page tree from the catalog's /Pages, not
// through QPDF::getAllPages(), which reads every page object, builds the
// page list and repairs the tree (copying shared pages): the walk keeps
// nothing but its path. Nor does it read every page: a node whose /Count
// equals its number of kids holds pages only, as every writer makes them
// (qpdf's flat /Kids, the balanced trees of office software at their lowest
// level), and its kids are counted without being read. That keeps counting
// a large PDF near the cost of reading its cross-reference table, where
// reading each page object would cost several times as much. Nodes whose
// /Count does not match are read kid by kid. A tree that lies consistently
// (a /Pages node standing as a kid where its parent's /Count counts it as
// one page) is charged what its counts say, which is what readers that
// trust /Count print; qpdf, under CUPS's pdftopdf, rewrites such a tree
// before any printer sees it.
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

// qpdf's input: the descriptor read with pread() through one small buffer,
// moved so that the PDF's first byte (after a PJL header or a client's stray
// bytes) is offset 0, since qpdf looks for the header only in a file's first
// KiB. qpdf's own file input asks stdio for its position at every token,
// and glibc answers each ftell() with an lseek(): a page tree's walk then
// spends most of its time in system calls. Reads past the buffer go straight
// to the file.
class FdInput : public InputSource {
 public:
  static constexpr size_t kBuffer = 64 * 1024;

  FdInput(int fd, uint64_t shift, uint64_t size)
      : fd_(fd), shift_(shift), size_(size > shift ? size - shift : 0), buffer_(kBuffer) {}

  qpdf_offset_t findAndSkipNextEOL() override {
    // The offset of the next CR or LF, the input left after the run of them.
    for (;;) {
      if (!Buffered() && !Load()) return position_ = static_cast<qpdf_offset_t>(size_);
      const char c = buffer_[static_cast<size_t>(position_ - start_)];
      ++position_;
      if (c == '\r' || c == '\n') break;
    }
    const qpdf_offset_t eol = position_ - 1;
    while (Buffered() || Load()) {
      const char c = buffer_[static_cast<size_t>(position_ - start_)];
      if (c != '\r' && c != '\n') break;
      ++position_;
    }
    return eol;
  }
  std::string const& getName() const override { return name_; }
  qpdf_offset_t tell() override { return position_; }
  void seek(qpdf_offset_t offset, int whence) override {
    qpdf_offset_t to = offset;
    if (whence == SEEK_CUR) to += position_;
    if (whence == SEEK_END) to += static_cast<qpdf_offset_t>(size_);
    if (to < 0) throw std::runtime_error("PDF: a seek before the document's start");
    position_ = to;
  }
  void rewind() override { position_ = 0; }
  size_t read(char* out, size_t length) override {
    last_offset = position_;
    size_t done = 0;
    while (done < length) {
      if (!Buffered()) {
        if (length - done >= kBuffer) {
          const ssize_t got = Pread(out + done, length - done, position_);
          if (got <= 0) break;
          done += static_cast<size_t>(got);
          position_ += got;
          continue;
        }
        if (!Load()) break;
      }
      const size_t at = static_cast<size_t>(position_ - start_);
      size_t take = length_ - at;
      if (take > length - done) take = length - done;
      memcpy(out + done, buffer_.data() + at, take);
      done += take;
      position_ += static_cast<qpdf_offset_t>(take);
    }
    return done;
  }
  void unreadCh(char) override { --position_; }

 private:
  bool Buffered() const {
    return position_ >= start_ && position_ < start_ + static_cast<qpdf_offset_t>(length_);
  }
  // Fills the buffer from the position; false at the document's end.
  bool Load() {
    const ssize_t got = Pread(buffer_.data(), kBuffer, position_);
    start_ = position_;
    length_ = got > 0 ? static_cast<size_t>(got) : 0;
    return length_ > 0;
  }
  ssize_t Pread(char* out, size_t length, qpdf_offset_t at) {
    if (at < 0 || static_cast<uint64_t>(at) >= size_) return 0;
    if (length > size_ - static_cast<uint64_t>(at)) length = size_ - static_cast<uint64_t>(at);
    for (;;) {
      const ssize_t got = pread(fd_, out, length, static_cast<off_t>(shift_ + at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::runtime_error(std::string("PDF: read: ") + strerror(errno));
      return got;
    }
  }

  const int fd_;
  const uint64_t shift_;
  const uint64_t size_;  // the document's bytes from `shift_` to the file's end
  const std::string name_ = "document";
  std::vector<char> buffer_;
  qpdf_offset_t start_ = 0;  // document offset of buffer_[0]
  size_t length_ = 0;        // bytes held in buffer_
  qpdf_offset_t position_ = 0;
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
  while (at < end && *at >= '0' && *at <= '9' && ++digits <= 5)
    copies = copies * 10 + (*at++ - '0');
  return digits >= 1 && digits <= 5 && copies >= 1 && copies <= kMaxCopies ? copies : 0;
}

// The pages under `pages`, or the reason the tree is not counted.
StreamCount WalkPageTree(QPDFObjectHandle pages) {
  struct Frame {
    QPDFObjectHandle kids;
    int next;
    int size;
    QPDFObjGen id;
    // The node's /Count equals its number of kids: they are taken as pages
    // without reading each one (see CountPdf).
    bool pagesOnly;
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
        const int size = kids.getArrayNItems();
        QPDFObjectHandle stated = node.getKey("/Count");
        const bool pagesOnly = stated.isInteger() && stated.getIntValue() == size;
        path.push_back({kids, 0, size, id, pagesOnly});
      } else if (++count > kMaxPages) {
        return StreamCount::Uncountable("PDF of more than " + std::to_string(kMaxPages) + " pages");
      }
    }
    // Anything but a dictionary in /Kids is no page: readers pass over it.
    for (;;) {
      while (!path.empty() && path.back().next >= path.back().size) {
        if (path.back().id.isIndirect()) onPath.erase(path.back().id);
        path.pop_back();
      }
      if (path.empty()) break;
      Frame& frame = path.back();
      node = frame.kids.getArrayItem(frame.next++);
      // A reference is not resolved to know its number: a kid naming a node
      // on the path is a loop, whatever the counts say.
      if (!node.isIndirect()) break;
      if (onPath.count(node.getObjGen()) != 0)
        return StreamCount::Uncountable("PDF page tree loops back on itself");
      if (!frame.pagesOnly) break;
      if (++count > kMaxPages)
        return StreamCount::Uncountable("PDF of more than " + std::to_string(kMaxPages) + " pages");
    }
    if (path.empty()) break;
  }
  StreamCount result;
  result.pages = count;
  return result;
}

}  // namespace

StreamCount CountPdf(int fd, uint64_t offset) {
  struct stat status;
  if (fstat(fd, &status) != 0) return StreamCount::Uncountable("PDF: fstat failed");
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processInputSource(
        std::make_shared<FdInput>(fd, offset, static_cast<uint64_t>(status.st_size)));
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
