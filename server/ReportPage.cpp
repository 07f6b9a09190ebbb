/*
 * Turns the store's daily totals into one HTML page whose script draws bar charts in the browser.
 * Data fixes the range of UTC days, asks the store for totals by user and by printer, spreads them
 * over that range and writes JSON. Html then places that JSON in the page beside the fixed style
 * and script. Pass it the output of Data, as it inserts the text without escaping.
 */
#include "ReportPage.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <vector>

#include "JsonWriter.h"

namespace kvserver {

namespace {

const int64_t kDay = 86400;

// The format must equal the one the store's Report gives its days, because Collect matches the two
// as text.
std::string DayOf(int64_t time) {
  const time_t seconds = static_cast<time_t>(time);
  struct tm day;
  gmtime_r(&seconds, &day);
  char text[16];
  strftime(text, sizeof text, "%Y-%m-%d", &day);
  return text;
}

// One chart's data: pages holds a value for each day of the range, oldest first, and total is
// their sum, used to rank the series.
struct Series {
  std::string key;
  std::vector<int64_t> pages;
  int64_t total = 0;
};

// One dimension's series, one value a day, cut to the busiest kMaxSeries.
std::vector<Series> Collect(const std::vector<ReportRow>& rows,
                            const std::map<std::string, size_t>& dayIndex, size_t days,
                            size_t& more) {
  std::map<std::string, Series> byKey;
  for (const ReportRow& row : rows) {
    const auto day = dayIndex.find(row.day);
    // A day outside the range has no slot and is left out.
    if (day == dayIndex.end()) continue;
    Series& series = byKey[row.key];
    // First row for this key: all days start at 0, so days without printing still get a value and
    // the index below is in range.
    if (series.pages.empty()) {
      series.key = row.key;
      series.pages.assign(days, 0);
    }
    series.pages[day->second] += row.pages;
    series.total += row.pages;
  }
  std::vector<Series> all;
  for (auto& entry : byKey) all.push_back(std::move(entry.second));
  // Busiest first, so that the cut below drops the smallest. The map delivered the series in key
  // order and the sort is stable, so equal totals are cut the same way each time.
  std::stable_sort(all.begin(), all.end(),
                   [](const Series& a, const Series& b) { return a.total > b.total; });
  // With two series over the limit, more is 2; within the limit it is 0 and the resize changes
  // nothing.
  more = all.size() > static_cast<size_t>(ReportPage::kMaxSeries)
             ? all.size() - ReportPage::kMaxSeries
             : 0;
  all.resize(all.size() - more);
  // Back to key order, so a chart keeps its place when totals change.
  std::sort(all.begin(), all.end(), [](const Series& a, const Series& b) { return a.key < b.key; });
  return all;
}

std::string SeriesJson(const std::vector<Series>& all) {
  std::string json = "[";
  for (const Series& series : all) {
    // A length above 1 means that something already follows the opening bracket, so a comma is
    // due.
    json += (json.size() > 1 ? "," : "") + std::string("{\"key\":") +
            JsonWriter::Quote(series.key) + ",\"pages\":[";
    for (size_t i = 0; i < series.pages.size(); ++i)
      json += (i ? "," : "") + std::to_string(series.pages[i]);
    json += "]}";
  }
  return json + "]";
}

}  // namespace

std::string ReportPage::Data(Storage& store, int64_t now, int days) {
  // Held between 1 and kMaxDays, so the range is not empty and the work stays bounded.
  days = std::max(1, std::min(days, kMaxDays));
  // For now = 200000 the remainder is 27200 and today starts at 172800. The second remainder
  // serves times before 1970, where % is negative: -1 gives 86399 and a start of -86400.
  const int64_t last = now - ((now % kDay) + kDay) % kDay;  // start of today, UTC
  // Today counts as one of the days: with days = 3 and last = 172800, from is 0, which is
  // 1970-01-01.
  const int64_t from = last - (days - 1) * kDay;
  std::map<std::string, size_t> dayIndex;
  std::string daysJson = "[";
  for (int i = 0; i < days; ++i) {
    const std::string day = DayOf(from + i * kDay);
    dayIndex[day] = static_cast<size_t>(i);
    daysJson += (i ? ",\"" : "\"") + day + "\"";
  }
  daysJson += "]";
  size_t moreUsers = 0;
  size_t morePrinters = 0;
  // The end is exclusive, so last + kDay takes in all of today.
  const std::vector<Series> users =
      Collect(store.Report(ReportBy::kUser, from, last + kDay), dayIndex, days, moreUsers);
  const std::vector<Series> printers =
      Collect(store.Report(ReportBy::kPrinter, from, last + kDay), dayIndex, days, morePrinters);
  std::string json = "{\"from\":\"" + DayOf(from) + "\",\"to\":\"" + DayOf(last) +
                     "\",\"days\":" + daysJson + ",\"users\":" + SeriesJson(users) +
                     ",\"printers\":" + SeriesJson(printers) +
                     ",\"more\":{\"users\":" + std::to_string(moreUsers) +
                     ",\"printers\":" + std::to_string(morePrinters) + "}}";
  // A name holding "</script>" must not end the element the data stand in.
  std::string safe;
  for (char c : json) safe += c == '<' ? std::string("\\u003c") : std::string(1, c);
  return safe;
}

namespace {

// The bar and axis classes are set by the script below; rename them in both places.
const char kStyle[] =
    "body{font-family:sans-serif;margin:2em;color:#222}"
    "h1{font-size:1.4em}h2{font-size:1.1em;margin-top:2em}"
    ".charts{display:flex;flex-wrap:wrap;gap:1em}"
    "figure{margin:0;border:1px solid #ccc;padding:.5em;width:22em}"
    "figcaption{font-size:.9em;margin-bottom:.3em}"
    "svg{width:100%;height:8em;background:#fafafa}"
    "rect.bar{fill:#3a6ea5}line.axis{stroke:#888;stroke-width:1}";

// Draws, for each series, a figure with one bar a day, heights relative to
// the series' busiest day. Names go in as text nodes only.
const char kScript[] = R"JS(
"use strict";
const data = JSON.parse(document.getElementById("data").textContent);
const NS = "http://www.w3.org/2000/svg";
const W = 300, H = 100;
document.getElementById("range").textContent =
    "UTC days " + data.from + " to " + data.to + " (" + data.days.length + " days)";
function draw(sectionId, series, more) {
  const section = document.getElementById(sectionId);
  if (series.length === 0) {
    section.textContent = "Nothing printed in these days.";
    return;
  }
  for (const s of series) {
    const max = Math.max(1, ...s.pages);
    const total = s.pages.reduce((a, b) => a + b, 0);
    const figure = document.createElement("figure");
    figure.className = "chart";
    figure.dataset.key = s.key;
    const caption = document.createElement("figcaption");
    caption.textContent = s.key + ": " + total + " pages, busiest day " + max;
    figure.appendChild(caption);
    const svg = document.createElementNS(NS, "svg");
    svg.setAttribute("viewBox", "0 0 " + W + " " + H);
    svg.setAttribute("preserveAspectRatio", "none");
    const step = W / s.pages.length;
    s.pages.forEach((pages, i) => {
      const height = pages / max * H;
      const bar = document.createElementNS(NS, "rect");
      bar.setAttribute("class", "bar");
      bar.setAttribute("x", (i * step + step * 0.1).toFixed(2));
      bar.setAttribute("width", (step * 0.8).toFixed(2));
      bar.setAttribute("y", (H - height).toFixed(2));
      bar.setAttribute("height", height.toFixed(2));
      bar.setAttribute("data-day", data.days[i]);
      bar.setAttribute("data-pages", String(pages));
      const tip = document.createElementNS(NS, "title");
      tip.textContent = data.days[i] + ": " + pages + " pages";
      bar.appendChild(tip);
      svg.appendChild(bar);
    });
    const axis = document.createElementNS(NS, "line");
    axis.setAttribute("class", "axis");
    axis.setAttribute("x1", "0"); axis.setAttribute("x2", String(W));
    axis.setAttribute("y1", String(H)); axis.setAttribute("y2", String(H));
    svg.appendChild(axis);
    figure.appendChild(svg);
    section.appendChild(figure);
  }
  if (more > 0) {
    const note = document.createElement("p");
    note.textContent = "and " + more + " more with fewer pages";
    section.appendChild(note);
  }
}
draw("users", data.users, data.more.users);
draw("printers", data.printers, data.more.printers);
document.body.dataset.drawn = "yes";
)JS";

}  // namespace

// The ids range, users, printers and data are the ones the script looks up, and the script comes
// last because it runs as soon as it is read. The nonce lets a Content-Security-Policy admit this
// style and script; the JSON block is not executed and carries none.
std::string ReportPage::Html(const std::string& data, const std::string& nonce) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<title>Kolvane: pages printed</title><style nonce=\"" +
         nonce + "\">" + kStyle +
         "</style></head>\n<body><h1>Pages printed</h1><p id=\"range\"></p>"
         "<h2>Per user</h2><div class=\"charts\" id=\"users\"></div>"
         "<h2>Per printer</h2><div class=\"charts\" id=\"printers\"></div>\n"
         "<script type=\"application/json\" id=\"data\">" +
         data + "</script>\n<script nonce=\"" + nonce + "\">" + kScript +
         "</script></body></html>\n";
}

}  // namespace kvserver
