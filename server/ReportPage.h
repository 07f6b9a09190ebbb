#pragma once

#include <cstdint>
#include <string>

#include "Storage.h"

namespace kvserver {

// The read-only web report: pages printed per user and per printer on each
// UTC day of a recent span, as one HTML page with no outside resources. The
// server puts the figures in the page as JSON; the page's own script draws
// one bar chart per user and per printer as inline SVG (every name set as
// text, never as markup). Any thread, with its own Storage.
class ReportPage {
 public:
  static constexpr int kMaxDays = 366;
  static constexpr int kMaxSeries = 50;  // users, and printers, drawn; the rest counted

  // The figures of the `days` UTC days up to the one holding `now`:
  // {"from":DAY,"to":DAY,"days":[DAY...],"users":[{"key":K,"pages":[N...]}...],
  //  "printers":[...],"more":{"users":N,"printers":N}}; the series with the
  // most pages first cut to kMaxSeries, then ordered by name. '<' is
  // written \u003c, so the text may stand inside a script element. Throws
  // StorageError.
  static std::string Data(Storage& store, int64_t now, int days);
  // The page around `data`, its style and script marked with `nonce` (the
  // response's Content-Security-Policy allows only those).
  static std::string Html(const std::string& data, const std::string& nonce);
};

}  // namespace kvserver
