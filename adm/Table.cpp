#include "Table.h"

#include <stdexcept>

#include "JsonWriter.h"

namespace kvadm {

namespace {

std::string CsvField(const std::string& text) {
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
  for (size_t i = 0; i < columns_.size(); ++i) out << (i ? "," : "") << CsvField(columns_[i]);
  out << "\n";
  for (const std::vector<Cell>& row : rows_) {
    for (size_t i = 0; i < row.size(); ++i) out << (i ? "," : "") << CsvField(row[i].text);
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
