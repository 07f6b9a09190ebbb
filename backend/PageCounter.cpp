#include "PageCounter.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "count/ByteSource.h"
#include "count/Languages.h"
#include "count/Pjl.h"

namespace {

// How far into a stream its language's mark may be: a PDF after a Windows
// client's stray bytes, a PostScript header after Ctrl-D.
const size_t kSniffBytes = 1024;

bool At(const unsigned char* data, size_t size, size_t at, const char* prefix) {
  const size_t length = strlen(prefix);
  return size >= at + length && memcmp(data + at, prefix, length) == 0;
}

bool Within(const unsigned char* data, size_t size, const char* mark, size_t* where) {
  const size_t length = strlen(mark);
  for (size_t at = 0; at + length <= size; ++at)
    if (memcmp(data + at, mark, length) == 0) {
      *where = at;
      return true;
    }
  return false;
}

}  // namespace

PageCounter::Format PageCounter::Sniff(const unsigned char* data, size_t size,
                                       const std::string& pjlLanguage) {
  if (At(data, size, 0, "%!")) return Format::kPostScript;
  if (At(data, size, 0, "RaS") || At(data, size, 1, "SaR")) return Format::kCupsRaster;
  if (At(data, size, 0, "UNIRAST") && size > 7 && data[7] == 0) return Format::kAppleRaster;
  if (At(data, size, 0, ") HP-PCL XL") || At(data, size, 0, "( HP-PCL XL"))
    return Format::kPclXl;
  if (At(data, size, 0, "JZJZ")) return Format::kZjStream;
  if (At(data, size, 0, ",XQX")) return Format::kXqx;
  if (pjlLanguage == "QPDL") return Format::kSpl2;
  if (pjlLanguage == "PCLXL") return Format::kPclXl;
  size_t where = 0;
  if (Within(data, size, "%PDF-", &where)) return Format::kPdf;
  // Epson's streams open with a reset (ESC @), or with the NULs and the
  // ESC 0x01 "@EJL" that leave packet mode.
  if (At(data, size, 0, "\x1b@") || At(data, size, 0, "\x1b\x01@EJL")) return Format::kEpson;
  if (size > 0 && data[0] == 0) {
    size_t first = 0;
    while (first < size && data[first] == 0) ++first;
    if (At(data, size, first, "\x1b\x01@EJL") || At(data, size, first, "\x1b@"))
      return Format::kEpson;
  }
  if (size > 1 && data[0] == 0x1b && ((data[1] >= 0x21 && data[1] <= 0x2f) || data[1] == 'E'))
    return Format::kPcl;
  if (pjlLanguage == "PCL") return Format::kPcl;
  if (pjlLanguage == "POSTSCRIPT") return Format::kPostScript;
  return Format::kUnknown;
}

PageCounter::Result PageCounter::Count(int fd) {
  Result result;
  ByteSource in(fd, 0);
  const PjlHeader pjl = ReadPjl(in);
  result.pjl = pjl.present;
  // The reader fills a whole window; only its first KiB says what the
  // stream is.
  const size_t head = std::min(in.Fill(kSniffBytes), kSniffBytes);
  result.format = Sniff(in.Data(), head, pjl.language);
  // A DDST job is PJL throughout, its pages framed by PJL lines that the
  // header's reading passed over: look for them from the job's start.
  std::optional<ByteSource> whole;
  if (result.format == Format::kUnknown && pjl.present) {
    whole.emplace(fd, 0);
    const size_t size = whole->Fill(kSniffBytes);
    size_t where = 0;
    if (Within(whole->Data(), size, "@PJL SET PAGESTATUS=START", &where))
      result.format = Format::kDdst;
  }

  StreamCount count;
  switch (result.format) {
    case Format::kPdf: {
      size_t where = 0;
      Within(in.Data(), head, "%PDF-", &where);
      count = CountPdf(fd, in.Offset() + where);
      break;
    }
    case Format::kPostScript:
      count = CountPostScript(in);
      break;
    case Format::kCupsRaster:
    case Format::kPwgRaster:
      if (At(in.Data(), in.Available(), 0, "RaS2") && in.Available() > 68 &&
          At(in.Data(), in.Available(), 4, "PwgRaster"))
        result.format = Format::kPwgRaster;
      count = CountRaster(in);
      break;
    case Format::kAppleRaster:
      count = CountAppleRaster(in);
      break;
    case Format::kPcl:
      count = CountPcl(in);
      break;
    case Format::kPclXl:
      count = CountPclXl(in);
      break;
    case Format::kEpson:
      count = CountEpson(in);
      break;
    case Format::kZjStream:
      count = CountZjStream(in);
      break;
    case Format::kSpl2:
      count = CountSpl2(in);
      break;
    case Format::kXqx:
      count = CountXqx(in);
      break;
    case Format::kDdst:
      count = CountDdst(*whole);
      break;
    case Format::kUnknown:
      count.why = "unknown printer language";
      break;
  }
  if (count.pages > kMaxPages || count.copies > kMaxCopies) {
    count = StreamCount::Uncountable("a count past the bounds (" + std::to_string(count.pages) +
                                     " pages, " + std::to_string(count.copies) + " copies)");
  }
  if (!pjl.why.empty()) count = StreamCount::Uncountable(pjl.why);
  result.pages = count.pages;
  result.why = count.why;
  const long streamCopies = count.copies < 1 ? 1 : count.copies;
  if (count.copiesFromComments) {
    // Notes about copies command nothing: PJL's copies hold, and the noted
    // number only says what is left to whoever sends the job on.
    result.copies = pjl.qty > 0 || pjl.copies > 0 ? PjlCopies(pjl, 0) : streamCopies;
  } else {
    // A language's own copies command overrides PJL COPIES.
    const bool languageSets = count.copiesInStream || streamCopies > 1;
    result.copies = PjlCopies(pjl, languageSets ? streamCopies : 0);
  }
  result.copiesInStream = count.copiesInStream || pjl.qty > 0 || pjl.copies > 0;
  if (result.copies > kMaxCopies) {
    result.pages = -1;
    result.why = "copies past the bounds";
  }
  return result;
}

const char* PageCounter::Name(Format format) {
  switch (format) {
    case Format::kPdf:
      return "PDF";
    case Format::kPostScript:
      return "PostScript";
    case Format::kPwgRaster:
      return "PWG raster";
    case Format::kCupsRaster:
      return "CUPS raster";
    case Format::kAppleRaster:
      return "Apple raster";
    case Format::kPcl:
      return "PCL";
    case Format::kPclXl:
      return "PCL XL";
    case Format::kEpson:
      return "ESC/P";
    case Format::kZjStream:
      return "ZjStream";
    case Format::kSpl2:
      return "SPL2";
    case Format::kXqx:
      return "XQX";
    case Format::kDdst:
      return "DDST";
    case Format::kUnknown:
      break;
  }
  return "unknown";
}
