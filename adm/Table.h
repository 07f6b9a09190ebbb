#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kvadm {

// What kolvaneadm prints: named columns and rows of cells, written as CSV
// (RFC 4180: a header line, CRLF-free, fields with a comma, quote or line
// break quoted with doubled quotes) or as JSON (an array of objects, one per
// row, keys in column order). Names come from print jobs, that is from
// outside: every byte is escaped as its format needs, and bytes that are not
// UTF-8 become U+FFFD in JSON, so the output always parses; in CSV a text
// field that a spreadsheet would run as a formula (starting with = + - @, a
// tab or a carriage return) is written after a quote mark. Any thread, one
// object per thread.
class Table {
 public:
  enum class Format { kCsv, kJson };
  struct Cell {
    std::string text;
    bool number = false;  // JSON writes it bare (it must be a JSON number)
    bool null = false;    // JSON null; CSV an empty field
  };

  explicit Table(std::vector<std::string> columns) : columns_(std::move(columns)) {}

  static Cell Text(const std::string& text) { return {text, false, false}; }
  static Cell Number(const std::string& digits) { return {digits, true, false}; }
  static Cell Null() { return {"", false, true}; }

  // Throws std::logic_error when the row's width is not the columns'.
  void Add(std::vector<Cell> row);
  void Write(Format format, std::ostream& out) const;
  // "csv" or "json"; returns false for anything else.
  static bool ParseFormat(const std::string& text, Format& format);

 private:
  void WriteCsv(std::ostream& out) const;
  void WriteJson(std::ostream& out) const;

  std::vector<std::string> columns_;
  std::vector<std::vector<Cell>> rows_;
};

}  // namespace kvadm
