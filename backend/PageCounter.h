#pragma once

#include <string>

// Counts the pages a printer will print from the stream the backend
// receives, in whichever printer language it is written: it reads any PJL
// header, knows the language by its first bytes (or the header's ENTER
// LANGUAGE), and hands the stream to that language's counter (count/). The
// copies the stream asks for itself come back beside the pages. Holds no
// state; any thread.
class PageCounter {
 public:
  enum class Format {
    kUnknown,
    kPdf,
    kPostScript,
    kPwgRaster,
    kCupsRaster,
    kAppleRaster,
    kPcl,
    kPclXl,
    kEpson,
    kZjStream,
    kSpl2,
    kXqx,
    kDdst,
  };

  struct Result {
    Format format = Format::kUnknown;
    long pages = -1;  // -1: the stream does not tell (see `why`)
    // Copies the stream makes the printer print (PJL and the language's own),
    // 1 when it asks for none.
    long copies = 1;
    // The stream states its own copies: the job's copies argument is not to
    // be applied on top of them.
    bool copiesInStream = false;
    bool pjl = false;  // behind a PJL header
    std::string why;   // why pages is -1
  };

  // Reads the stream from `fd` (from its start, whatever its offset; the
  // offset is left anywhere). Never throws.
  static Result Count(int fd);

  // Which language a stream is in, from its first bytes (after any PJL
  // header) and the header's ENTER LANGUAGE.
  static Format Sniff(const unsigned char* data, size_t size, const std::string& pjlLanguage);

  // The format's name for log lines: "PDF", "PostScript", ...
  static const char* Name(Format format);
};
