#include "Table.h"

#include <stdexcept>
#include <string_view>

#include "JsonWriter.h"

namespace kvadm {

namespace {

// A spreadsheet opening the file takes a field that starts with one of
// these for a formula. Names come from print jobs (a user can name a job,
// and on some queues himself), so such a text field is written after a
// quote mark, which spreadsheets show as text; numbers, ours, are left
// alone (a balance may be negative).
bool ReadAsFormula(const std::string& text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
}

std::string CsvField(const std::string& cell, bool number) {
  const std::string text = !number && ReadAsFormula(cell) ? "'" + cell : cell;
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

void Table::Add(std::vector<Cell> row) {
  if (row.size() != columns_.size()) throw std::logic_error("a row of the wrong width");
  rows_.push_back(std::move(row));
}

bool Table::ParseFormat(const std::string& text, Format& format) {
  if (text == "csv")
    format = Format::kCsv;
  else if (text == "json")
    format = Format::kJson;
  else
    return false;
  return true;
}

void Table::Write(Format format, std::ostream& out) const {
  if (format == Format::kCsv)
    WriteCsv(out);
  else
    WriteJson(out);
}

void Table::WriteCsv(std::ostream& out) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    out << (i ? "," : "") << CsvField(columns_[i], false);
  out << "\n";
  for (const std::vector<Cell>& row : rows_) {
    for (size_t i = 0; i < row.size(); ++i)
      out << (i ? "," : "") << CsvField(row[i].text, row[i].number);
    out << "\n";
  }
}

void Table::WriteJson(std::ostream& out) const {
  out << "[";
  for (size_t r = 0; r < rows_.size(); ++r) {
    out << (r ? ",\n " : "\n ") << "{";
    for (size_t i = 0; i < columns_.size(); ++i) {
      const Cell& cell = rows_[r][i];
      out << (i ? ", " : "") << JsonWriter::Quote(columns_[i]) << ": "
          << (cell.null     ? "null"
              : cell.number ? cell.text
                            : JsonWriter::Quote(cell.text));
    }
    out << "}";
  }
  out << (rows_.empty() ? "]\n" : "\n]\n");
}

}  // namespace kvadm
