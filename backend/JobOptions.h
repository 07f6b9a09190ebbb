#pragma once

#include <string>
#include <utility>
#include <vector>

// The job options that change how many sheet sides a document becomes, read
// from the options argument CUPS gives the backend ("number-up=2
// page-ranges=1-3 page-set=odd ..."). Used when the pages are counted from
// the job's submitted document instead of the stream the filters made: the
// filters apply these options, so the count must apply them too.
//
// What CUPS documents of them (its "Command-Line Printing and Options"
// help page), and what the filters on this system were seen to do:
// - number-up=N places N document pages on each printed page; a document
//   of P pages becomes ceil(P / N) printed pages.
// - page-ranges selects printed pages, not the document's pages: "the page
//   numbers used by page-ranges refer to the output pages", so they are
//   applied after number-up. Overlapping ranges print each page once, in
//   ascending order.
// - page-set=odd|even keeps the odd or even printed pages (also after
//   number-up).
// - copies (the copies argument) repeat the result; collate only changes
//   the order of the sheets, never their number.
// Value type.
class JobOptions {
 public:
  // Bounds on what is read from the options text: a longer list of ranges
  // is taken as damaged and ignored with the rest of the ranges.
  static constexpr int kMaxNumberUp = 100;
  static constexpr size_t kMaxRanges = 256;
  static constexpr size_t kMaxOptionsText = 65536;

  enum class PageSet { kAll, kOdd, kEven };

  // Reads the options; unknown or malformed values leave the default (and
  // say so in `problems`, for CUPS's log).
  static JobOptions Parse(const std::string& options, std::string& problems);

  // Printed pages of a document of `pages` pages under these options;
  // -1 when `pages` is -1.
  long PrintedPages(long pages) const;

  // "2 por folha, páginas 1-3, ímpares", or "" when no option applies.
  std::string Describe() const;

  int numberUp = 1;
  // Sorted, merged, inclusive; empty: every page. A range to the end has
  // second == kToEnd.
  std::vector<std::pair<long, long>> ranges;
  PageSet pageSet = PageSet::kAll;
  static constexpr long kToEnd = -1;
};
