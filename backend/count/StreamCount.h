#pragma once

#include <string>

// What a printer-language counter learned of a stream: how many pages one
// pass through it prints, and the copies the stream itself asks the printer
// to make. Every counter returns one; none throws.
//
// Charged impressions = pages × copies. A counter that meets per-page copies
// (PCL XL's PageCopies, PCL's ESC&l#X changed between pages) folds them into
// `pages` through CopyTally when they differ, so the product stays exact.
struct StreamCount {
  // Pages of one pass through the stream, or -1: uncountable (see `why`).
  long pages = -1;
  // Copies the stream asks for as a whole (PJL QTY/COPIES, PostScript
  // NumCopies, PCL ESC&l#X); 1 when it asks for none.
  long copies = 1;
  // The stream states its copies itself (even 1): the job's own copies
  // argument must then not be applied on top.
  bool copiesInStream = false;
  // The copies were stated only by notes that a printer does not obey
  // (PostScript's DSC, CUPS's notes): they tell that the copies were taken
  // care of, `copies` being what they leave to the printer, but a PJL QTY or
  // COPIES around the stream still decides.
  bool copiesFromComments = false;
  // Why the stream could not be counted (pages -1), for CUPS's log.
  std::string why;

  static StreamCount Uncountable(std::string reason) {
    StreamCount count;
    count.why = std::move(reason);
    return count;
  }
};

// Bounds on any count read from or made from a document: a stream that
// claims more is taken as damaged or crafted, reported, and not counted.
// CUPS's own limit on copies is 9999 by default (MaxCopies).
constexpr long kMaxPages = 100000;
constexpr long kMaxCopies = 9999;

// Adds up the pages of a stream whose copies may change page by page:
// uniform copies stay a (pages, copies) pair; mixed ones become impressions
// with copies 1. Counters call Page() once per page printed.
class CopyTally {
 public:
  // A page printed `copies` times. Returns false once the tally passes the
  // bounds (the counter then gives up on the stream).
  bool Page(long copies) {
    if (copies < 1) copies = 1;
    if (copies > kMaxCopies) return false;
    if (pages_ == 0) first_ = copies;
    if (copies != first_) uniform_ = false;
    ++pages_;
    impressions_ += copies;
    return pages_ <= kMaxPages && impressions_ <= kMaxPages * kMaxCopies;
  }
  long pages() const { return pages_; }
  // The count so far, with `stated` telling whether the stream set copies.
  StreamCount Result(bool stated) const {
    StreamCount count;
    if (uniform_) {
      count.pages = pages_;
      count.copies = pages_ > 0 ? first_ : 1;
    } else {
      count.pages = impressions_;
      count.copies = 1;
    }
    count.copiesInStream = stated;
    return count;
  }

 private:
  long pages_ = 0;
  long impressions_ = 0;
  long first_ = 1;
  bool uniform_ = true;
};
