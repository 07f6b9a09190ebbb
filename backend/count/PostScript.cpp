#include <cstdlib>
#include <cstring>
#include <string>

#include "Languages.h"

namespace {

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

// PostScript's DSC: one "%%Page:" comment opens each page; "%%Pages:" in the
// header or trailer gives the number. Comments inside an embedded document
// (%%BeginDocument ... %%EndDocument) belong to that document, not to this
// one. The page comments are counted; the "%%Pages:" number is the fallback.
StreamCount CountPostScript(ByteSource& in) {
  long pageComments = 0;
  long pagesComment = -1;
  int embedded = 0;
  std::string line;
  for (;;) {
    line.clear();
    int c;
    // DSC lines end in LF, CR or CR LF; only their first bytes matter.
    while ((c = in.Next()) != -1 && c != '\n' && c != '\r')
      if (line.size() < 256) line.push_back(static_cast<char>(c));
    if (line.size() >= 2 && line[0] == '%' && line[1] == '%') {
      if (StartsWith(line, "%%BeginDocument")) {
        ++embedded;
      } else if (StartsWith(line, "%%EndDocument")) {
        if (embedded > 0) --embedded;
      } else if (embedded == 0 && StartsWith(line, "%%Page:")) {
        ++pageComments;
      } else if (embedded == 0 && StartsWith(line, "%%Pages:")) {
        char* end = nullptr;
        const char* value = line.c_str() + 8;
        const long number = strtol(value, &end, 10);
        if (end != value && number >= 0) pagesComment = number;
      }
    }
    if (c == -1) break;
  }
  StreamCount count;
  if (pageComments > 0)
    count.pages = pageComments;
  else if (pagesComment > 0)
    count.pages = pagesComment;
  else
    count.why = "PostScript without page comments";
  return count;
}
