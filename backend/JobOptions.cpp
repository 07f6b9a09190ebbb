/*
 * Reads number-up, page-ranges and page-set from the CUPS options text and works out how many
 * printed pages a document gives under them. Parse keeps numberUp at 1 or more and the ranges
 * sorted and disjoint; PrintedPages needs both, as it divides by the first and adds up the second
 * without looking for pages counted twice.
 */
#include "JobOptions.h"

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "count/StreamCount.h"

namespace {

// A whole decimal number in [1, max], or -1.
long Number(const std::string& text, long max) {
  // Nine digits at most, so the value fits a long of any size and strtol cannot overflow.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  const long value = strtol(text.c_str(), nullptr, 10);
  return value >= 1 && value <= max ? value : -1;
}

// "1-4,7,9-12" (and "9-" to the end) into sorted, merged ranges; false on a
// malformed or over-long list.
bool ParseRanges(const std::string& text, std::vector<std::pair<long, long>>& ranges) {
  std::vector<std::pair<long, long>> read;
  size_t at = 0;
  // The test is <= so that the item after a trailing comma is read too: "1," ends in an empty
  // item, which is refused, as is an empty text.
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(at, comma - at);
    const size_t dash = item.find('-');
    long first = 0, last = 0;
    if (dash == std::string::npos) {
      first = last = Number(item, kMaxPages);
    } else {
      first = Number(item.substr(0, dash), kMaxPages);
      last =
          dash + 1 == item.size() ? JobOptions::kToEnd : Number(item.substr(dash + 1), kMaxPages);
      // A failed Number and kToEnd are both -1. Only an item ending in '-' means "to the end"; for
      // "3-x", `first` is spoiled so that the next check refuses it.
      if (last == -1 && dash + 1 != item.size()) first = -1;
    }
    if (first < 1 || (last != JobOptions::kToEnd && last < first)) return false;
    if (read.size() >= JobOptions::kMaxRanges) return false;
    // An open end is held as kMaxPages while sorting and merging, so that it compares as the
    // largest; it becomes kToEnd again afterwards.
    read.emplace_back(first, last == JobOptions::kToEnd ? kMaxPages : last);
    at = comma + 1;
  }
  std::sort(read.begin(), read.end());
  ranges.clear();
  for (const auto& range : read) {
    // Adjacent ranges merge as well: in "1-3,4-6,9-", 4 <= 3 + 1 gives 1-6, while 9 > 7 starts a
    // new range.
    if (!ranges.empty() && range.first <= ranges.back().second + 1)
      ranges.back().second = std::max(ranges.back().second, range.second);
    else
      ranges.push_back(range);
  }
  for (auto& range : ranges)
    if (range.second == kMaxPages) range.second = JobOptions::kToEnd;
  return true;
}

// How many of the pages first..last (inclusive, first <= last) the page
// set keeps.
long Kept(long first, long last, JobOptions::PageSet set) {
  // Happens when a range starts after the last printed page, such as 5-8 of 3 pages.
  if (first > last) return 0;
  const long all = last - first + 1;
  if (set == JobOptions::PageSet::kAll) return all;
  // Odd pages among first..last: those of 1..last less those of 1..first-1.
  const long odd = (last + 1) / 2 - first / 2;
  // For pages 3 to 7, `odd` is 8 / 2 - 3 / 2 = 3 (pages 3, 5, 7), and 5 - 3 leaves 2 even ones.
  return set == JobOptions::PageSet::kOdd ? odd : all - odd;
}

}  // namespace

JobOptions JobOptions::Parse(const std::string& text, std::string& problems) {
  JobOptions options;
  if (text.size() > kMaxOptionsText) {
    problems = "opções longas demais; ignoradas";
    return options;
  }
  cups_option_t* list = nullptr;
  const int count = cupsParseOptions(text.c_str(), 0, &list);
  if (const char* value = cupsGetOption("number-up", count, list)) {
    const long n = Number(value, kMaxNumberUp);
    if (n > 0)
      options.numberUp = static_cast<int>(n);
    else
      problems += std::string("number-up inválido: ") + value + "; ";
  }
  if (const char* value = cupsGetOption("page-ranges", count, list)) {
    if (!ParseRanges(value, options.ranges)) {
      options.ranges.clear();
      problems += std::string("page-ranges inválido: ") + value + "; ";
    }
  }
  if (const char* value = cupsGetOption("page-set", count, list)) {
    const std::string set = value;
    if (set == "odd")
      options.pageSet = PageSet::kOdd;
    else if (set == "even")
      options.pageSet = PageSet::kEven;
    else if (set != "all")
      problems += "page-set inválido: " + set + "; ";
  }
  // The values returned by cupsGetOption point into this list, so it is freed after their last
  // use.
  cupsFreeOptions(count, list);
  // Drops the final "; ". `problems` should be empty on entry, or a caller's own text would lose
  // its last two characters.
  if (!problems.empty()) problems.resize(problems.size() - 2);
  return options;
}

// Ten pages with number-up=2, page-ranges=1-3 and page-set=odd: (10 + 1) / 2 gives 5 printed
// pages, the range keeps 1 to 3, and two of those are odd, so the result is 2.
long JobOptions::PrintedPages(long pages) const {
  if (pages < 0) return -1;
  const long printed = (pages + numberUp - 1) / numberUp;
  if (ranges.empty()) return Kept(1, printed, pageSet);
  long kept = 0;
  for (const auto& range : ranges) {
    const long last = range.second == kToEnd ? printed : std::min(range.second, printed);
    kept += Kept(range.first, last, pageSet);
  }
  return kept;
}

std::string JobOptions::Describe() const {
  std::string text;
  auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (numberUp > 1) add(std::to_string(numberUp) + " por folha");
  if (!ranges.empty()) {
    std::string list;
    for (const auto& range : ranges) {
      list += (list.empty() ? "" : ",") + std::to_string(range.first);
      if (range.second == kToEnd)
        list += "-";
      else if (range.second != range.first)
        list += "-" + std::to_string(range.second);
    }
    add("páginas " + list);
  }
  if (pageSet == PageSet::kOdd) add("ímpares");
  if (pageSet == PageSet::kEven) add("pares");
  return text;
}
