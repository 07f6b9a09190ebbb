// Epson's printer languages, one stream at a time:
//   - ESC/P (9 and 24 pin) and ESC/P2: text and control codes, ESC commands
//     with fixed or announced parameters, bit images and raster blocks. A page
//     ends at a form feed.
//   - Remote mode (ESC ( R ... "REMOTE1" up to ESC 00 00 00) and the EJL lines
//     (ESC 01 "@EJL ...") that frame the ESC/P2 and ESC/P-R jobs: skipped.
//   - ESC/P-R, entered by ESC ( R ... "ESCPR": frames of ESC, a class byte, a
//     4-byte little-endian length, a 4-letter name and that many parameter
//     bytes; a page is a "sttp" ... "endp" pair. ESC @ leaves it.
// Payloads are passed over by their announced lengths (run-length raster is
// walked run by run, its data skipped: RunLength.h); only text is read byte by
// byte.
//
// None of these languages carries copies: the ESC/P references have no copy
// command, and the drivers (gutenprint, rastertoepson, escpr) repeat the pages
// themselves when asked for copies. So copies stay 1 and not in the stream.
#include <cstring>

#include "Languages.h"
#include "RunLength.h"

namespace {

constexpr uint8_t kEsc = 0x1b;
constexpr uint8_t kFormFeed = 0x0c;

// An EJL line ("@EJL ...\n") is a short text command; a longer one is not EJL.
constexpr size_t kMaxEjlLineBytes = 1024;
constexpr int kMaxEjlLines = 256;
// Commands in one remote-mode section (each a 2-letter name, a 2-byte length
// and its parameters). Drivers send a few dozen.
constexpr int kMaxRemoteCommands = 4096;
// One ESC/P-R frame's parameters: the raster frames carry a band of a few
// hundred KiB at most; the job and page frames a few dozen bytes.
constexpr uint32_t kMaxFrameBytes = 16u << 20;
// The bytes one raster or bit-image command may stand for once expanded
// (a band of at most 65535 rows of 65535 bytes is far beyond any printer).
constexpr uint64_t kMaxRasterBytes = 64u << 20;
// Tab stops ESC B / ESC D / ESC b may set before their closing NUL (16 and 32
// in the references), with room to spare.
constexpr int kMaxTabBytes = 64;
// ESC & 0 n m: at most 256 characters, each at most this many columns.
constexpr int kMaxUserCharColumns = 64;

class EpsonCounter {
 public:
  explicit EpsonCounter(ByteSource& in) : in_(in) {}

  StreamCount Run() {
    for (;;) {
      if (!Text()) break;
      // At an ESC.
      if (!Command()) break;
      if (escpr_ && !Framed()) break;
    }
    if (!why_.empty()) return StreamCount::Uncountable(why_);
    if (in_.Failed()) return StreamCount::Uncountable("the stream could not be read to its end");
    // Marks after the last form feed still come out of the printer: the
    // driver's or the printer's end of job ejects the sheet.
    // (A trailing feed without marks is the driver's end of job, not a page.)
    if (content_ && !Page()) return StreamCount::Uncountable(why_);
    // So does a numbered ESC/P-R page cut before its end.
    if (escpr_ && pageOpen_ && pageNumbered_ && !Page()) return StreamCount::Uncountable(why_);
    return tally_.Result(false);
  }

 private:
  bool Fail(const char* why) {
    if (why_.empty()) why_ = why;
    return false;
  }
  bool Cut() { return Fail("the stream ends inside an Epson command"); }

  // A page ends at a form feed once the page printed (marks) or moved the
  // paper (a line feed): drivers send LF FF for a blank page of the document
  // (rastertoepson, gutenprint), and the printer passes a sheet through for
  // it. A FF right after another, or after a reset, moves nothing and is not
  // charged. One blank side is not the document's: in a duplex job printed
  // last page first (gutenprint's default order), the back of the last sheet
  // of an odd page count comes first, as LF FF before any marks; it prints
  // nothing and uses no sheet of its own.
  bool FormFeed() {
    const bool padding = !content_ && duplex_ && !marked_ && !paddingSeen_;
    if (padding) {
      paddingSeen_ = true;
      fed_ = false;
      return true;
    }
    return Page();
  }

  bool Page() {
    if (content_) marked_ = true;
    content_ = false;
    fed_ = false;
    if (!tally_.Page(1)) return Fail("more pages than the bounds allow");
    return true;
  }

  // Passes over text and control codes up to the next ESC (true, the ESC not
  // yet read) or the end (false). Printable bytes mark the page; line feeds
  // move the paper; form feeds end pages.
  bool Text() {
    for (;;) {
      if (in_.Available() == 0 && in_.Fill(ByteSource::kWindow) == 0) return false;
      const uint8_t* data = in_.Data();
      const size_t size = in_.Available();
      size_t at = 0;
      while (at < size) {
        const uint8_t byte = data[at];
        if (byte >= 0x20) {
          if (byte != 0x7f) content_ = true;
          ++at;
          continue;
        }
        if (byte == kEsc) {
          in_.Consume(at);
          return true;
        }
        if (byte == kFormFeed) {
          if ((content_ || fed_) && !FormFeed()) {
            in_.Consume(at);
            return false;
          }
        } else if (byte == '\n' || byte == 0x0b) {
          fed_ = true;
        }
        ++at;
      }
      in_.Consume(at);
    }
  }

  // Reads `n` bytes into `out`; false if the stream ends first.
  bool Read(uint8_t* out, size_t n) {
    if (in_.Fill(n) < n) return Cut();
    memcpy(out, in_.Data(), n);
    in_.Consume(n);
    return true;
  }
  bool SkipBytes(uint64_t n) { return in_.Skip(n) || Cut(); }

  // One ESC command, the ESC being next. False at the end (or an error).
  bool Command() {
    in_.Consume(1);
    const int op = in_.Next();
    if (op < 0) return Cut();
    uint8_t p[8];
    switch (op) {
      case '(':
        return Parenthesised();
      case '%':
        // ESC%-12345X, the Universal Exit Language: another language follows.
        if (in_.Fill(7) >= 7 && memcmp(in_.Data(), "-12345X", 7) == 0) {
          in_.Consume(7);
          return false;
        }
        return SkipBytes(1);
      case 0x01:
        return Ejl();
      case 0x00:
        // ESC 00 00 00 outside remote mode (the exit sent twice): nothing.
        if (in_.Fill(2) >= 2 && in_.Data()[0] == 0 && in_.Data()[1] == 0) in_.Consume(2);
        return true;
      case '.':
        return Raster();
      case 'i':
        // ESC/P2 graphics mode's raster transfer; in text mode ESC i n is
        // the old immediate-print switch.
        if (!graphics_) return SkipBytes(1);
        return Transfer();
      case '*': {
        if (!Read(p, 3)) return false;
        return BitImage(p[0], p[1] | p[2] << 8);
      }
      case 'K':
      case 'L':
      case 'Y':
      case 'Z': {
        if (!Read(p, 2)) return false;
        return BitImage(assigned_[Slot(op)], p[0] | p[1] << 8);
      }
      case '^': {
        // 9-pin 9-dot graphics: two bytes per column.
        if (!Read(p, 3)) return false;
        content_ = true;
        return SkipBytes(2u * static_cast<unsigned>(p[1] | p[2] << 8));
      }
      case '?': {
        // ESC ? n m gives ESC K, L, Y or Z the density m.
        if (!Read(p, 2)) return false;
        if (p[0] == 'K' || p[0] == 'L' || p[0] == 'Y' || p[0] == 'Z') assigned_[Slot(p[0])] = p[1];
        return true;
      }
      case '&':
        return UserCharacters();
      case 'B':
      case 'D':
        return SkipToNul();
      case 'b':
        return SkipBytes(1) && SkipToNul();
      case 'C': {
        // ESC C n (lines) or ESC C 0 n (inches).
        const int n = in_.Next();
        if (n < 0) return Cut();
        return n != 0 || SkipBytes(1);
      }
      case 'J':
        fed_ = true;
        return SkipBytes(1);
      case '@':
        // A reset: the paper stays where it is, and so does the page.
        graphics_ = false;
        dotBits_ = 1;
        assigned_[0] = 0;
        assigned_[1] = 1;
        assigned_[2] = 2;
        assigned_[3] = 3;
        return true;
      default:
        break;
    }
    const int params = FixedParameters(op);
    return params == 0 || SkipBytes(static_cast<uint64_t>(params));
  }

  // How many parameter bytes an ESC command with a fixed layout takes.
  static int FixedParameters(int op) {
    switch (op) {
      case '$':   // absolute horizontal position
      case '\\':  // relative horizontal position
      case 'c':   // HMI
      case 'e':   // fixed tab increment
      case 'f':   // horizontal/vertical skip
        return 2;
      case 'X':  // font by pitch and point
      case ':':  // copy ROM to RAM
        return 3;
      case ' ':
      case '!':
      case '+':
      case '-':
      case '/':
      case '3':
      case 'A':
      case 'I':
      case 'N':
      case 'Q':
      case 'R':
      case 'S':
      case 'U':
      case 'W':
      case 'a':
      case 'j':
      case 'k':
      case 'l':
      case 'm':
      case 'p':
      case 'q':
      case 'r':
      case 's':
      case 't':
      case 'w':
      case 'x':
      case 0x19:  // cut-sheet feeder control
        return 1;
      default:
        // Every other ESC command (ESC @, E, F, G, H, M, O, P, T, g, 0-9, <,
        // =, >, SI, SO, ...) has no parameters.
        return 0;
    }
  }

  static int Slot(int op) {
    switch (op) {
      case 'K':
        return 0;
      case 'L':
        return 1;
      case 'Y':
        return 2;
      default:
        return 3;
    }
  }

  // ESC * m n (and ESC K/L/Y/Z): n columns of 1, 3 or 6 bytes by density m.
  bool BitImage(int density, unsigned columns) {
    unsigned perColumn = 0;
    if (density <= 7)
      perColumn = 1;
    else if (density == 32 || density == 33 || density == 38 || density == 39 || density == 40)
      perColumn = 3;
    else if (density == 71 || density == 72 || density == 73)
      perColumn = 6;
    else
      return Fail("an Epson bit image of an unknown density");
    content_ = true;
    return SkipBytes(static_cast<uint64_t>(perColumn) * columns);
  }

  // ESC . c v h m nL nH: a band of m rows, each nL + 256 nH dots wide.
  bool Raster() {
    uint8_t p[6];
    if (!Read(p, 6)) return false;
    const unsigned compression = p[0];
    const uint64_t dots = p[4] | p[5] << 8;
    const uint64_t expanded = p[3] * ((dots * static_cast<uint64_t>(dotBits_) + 7) / 8);
    if (expanded > kMaxRasterBytes) return Fail("an Epson raster block past the bounds");
    content_ = true;
    if (compression == 0) return SkipBytes(expanded);
    if (compression == 1) return SkipRunLength(in_, expanded) || Cut();
    // Compression 2 switches to a binary sub-language of its own (TIFF
    // mode); what follows cannot be walked without it.
    return Fail("an Epson raster block in an unknown compression");
  }

  // ESC i r c b nL nH mL mH: m rows of nL + 256 nH bytes (ESC/P2 graphics mode).
  bool Transfer() {
    uint8_t p[7];
    if (!Read(p, 7)) return false;
    const unsigned compression = p[1];
    const uint64_t expanded =
        static_cast<uint64_t>(p[3] | p[4] << 8) * static_cast<uint64_t>(p[5] | p[6] << 8);
    if (expanded > kMaxRasterBytes) return Fail("an Epson raster block past the bounds");
    content_ = true;
    if (compression == 0) return SkipBytes(expanded);
    if (compression == 1) return SkipRunLength(in_, expanded) || Cut();
    return Fail("an Epson raster block in an unknown compression");
  }

  // ESC & 0 n m, then for each character n..m its three attribute bytes
  // (left space, width in columns, right space) and width × 3 bytes: the
  // 24-pin (ESC/P2) layout, the one the drivers that send characters use.
  bool UserCharacters() {
    uint8_t p[3];
    if (!Read(p, 3)) return false;
    if (p[2] < p[1]) return true;  // an empty range: nothing follows
    for (int code = p[1]; code <= p[2]; ++code) {
      uint8_t a[3];
      if (!Read(a, 3)) return false;
      if (a[1] > kMaxUserCharColumns) return Fail("an Epson user character past the bounds");
      if (!SkipBytes(3u * a[1])) return false;
    }
    return true;
  }

  // Tab stops up to their closing NUL.
  bool SkipToNul() {
    for (int i = 0; i < kMaxTabBytes; ++i) {
      const int byte = in_.Next();
      if (byte < 0) return Cut();
      if (byte == 0) return true;
    }
    return Fail("Epson tab stops without their end");
  }

  // ESC ( X nL nH ...: every parenthesised command announces its length.
  bool Parenthesised() {
    uint8_t p[3];
    if (!Read(p, 3)) return false;
    const int op = p[0];
    const uint32_t length = p[1] | p[2] << 8;
    if (op == 'R') {
      // ESC ( R nL nH 0 name: into remote mode ("REMOTE1") or ESC/P-R.
      uint8_t name[8] = {};
      const size_t take = length < sizeof(name) ? length : sizeof(name);
      if (!Read(name, take) || !SkipBytes(length - take)) return false;
      if (take == 8 && memcmp(name, "\0REMOTE1", 8) == 0) return Remote();
      if (take >= 6 && memcmp(name, "\0ESCPR", 6) == 0) escpr_ = true;
      return true;
    }
    if (length > 0 && in_.Fill(1) == 0) return Cut();
    if (op == 'G' && length >= 1) graphics_ = in_.Data()[0] == 1;
    if (op == 'e' && length >= 2 && in_.Fill(2) >= 2) dotBits_ = in_.Data()[1] >= 0x10 ? 2 : 1;
    // ESC ( ^ prints its bytes as characters.
    if (op == '^') content_ = true;
    return SkipBytes(length);
  }

  // Remote mode: commands of 2 letters, a 2-byte length and parameters, up
  // to ESC 00 00 00.
  bool Remote() {
    for (int i = 0; i < kMaxRemoteCommands; ++i) {
      uint8_t head[4];
      if (!Read(head, 4)) return false;
      if (head[0] == kEsc)
        return head[1] == 0 && head[2] == 0 && head[3] == 0
                   ? true
                   : Fail("a damaged Epson remote-mode exit");
      const unsigned length = head[2] | head[3] << 8;
      // DP (duplex): its last parameter byte is nonzero for both sides.
      if (head[0] == 'D' && head[1] == 'P' && length >= 1) {
        if (!SkipBytes(length - 1)) return false;
        const int mode = in_.Next();
        if (mode < 0) return Cut();
        duplex_ = mode != 0;
        continue;
      }
      if (!SkipBytes(length)) return false;
    }
    return Fail("an Epson remote-mode section past the bounds");
  }

  // EJL lines after ESC 01: "@EJL ...", each up to its line feed.
  bool Ejl() {
    for (int line = 0; line < kMaxEjlLines; ++line) {
      if (in_.Fill(4) < 4 || memcmp(in_.Data(), "@EJL", 4) != 0) return true;
      size_t size = in_.Fill(kMaxEjlLineBytes);
      if (size > kMaxEjlLineBytes) size = kMaxEjlLineBytes;
      const void* end = memchr(in_.Data(), '\n', size);
      if (end == nullptr) return Fail("an EJL line past the bounds");
      in_.Consume(static_cast<size_t>(static_cast<const uint8_t*>(end) - in_.Data()) + 1);
    }
    return Fail("more EJL lines than the bounds allow");
  }

  // ESC/P-R frames, up to the reset that leaves them (the ESC not yet read,
  // true) or the end (false).
  bool Framed() {
    for (;;) {
      const int byte = in_.Peek();
      if (byte < 0) return false;
      if (byte == 0) {
        in_.Consume(1);
        continue;
      }
      if (byte != kEsc) return Fail("ESC/P-R data outside its frames");
      if (in_.Fill(2) < 2) return Cut();
      const uint8_t kind = in_.Data()[1];
      // ESC @ returns to ESC/P (the driver's end of job); ESC ( or ESC % are
      // ESC/P's remote mode and exit, never a frame class.
      if (kind == '@' || kind == '(' || kind == '%') {
        escpr_ = false;
        return true;
      }
      uint8_t head[10];
      if (!Read(head, 10)) return false;
      uint32_t length = static_cast<uint32_t>(head[2]) | static_cast<uint32_t>(head[3]) << 8 |
                        static_cast<uint32_t>(head[4]) << 16 | static_cast<uint32_t>(head[5]) << 24;
      if (length > kMaxFrameBytes) return Fail("an ESC/P-R frame past the bounds");
      const char* name = reinterpret_cast<const char*>(head + 6);
      if (memcmp(name, "sttp", 4) == 0) {
        pageOpen_ = true;
        pageNumbered_ = false;
      } else if (memcmp(name, "setn", 4) == 0) {
        pageNumbered_ = true;
      } else if (memcmp(name, "endp", 4) == 0 && pageOpen_) {
        // endp's first byte is 1 when the sheet's other side comes next. The
        // driver numbers every page of the document (setn), a blank one too;
        // the back side it adds after an odd last page in duplex carries no
        // number and only a blank band: it prints nothing and uses no sheet.
        bool backFollows = false;
        if (length >= 1) {
          const int next = in_.Next();
          if (next < 0) return Cut();
          backFollows = next == 1;
          --length;
        }
        const bool paddingBack = backNext_ && !pageNumbered_;
        pageOpen_ = false;
        backNext_ = backFollows;
        if (!paddingBack && !Page()) return false;
      }
      if (!SkipBytes(length)) return false;
    }
  }

  ByteSource& in_;
  CopyTally tally_;
  std::string why_;
  bool content_ = false;            // the page has marks
  bool fed_ = false;                // the page moved the paper
  bool marked_ = false;             // a page with marks has ended
  bool duplex_ = false;             // remote mode's DP asked for both sides
  bool paddingSeen_ = false;        // the duplex padding side was passed over
  bool graphics_ = false;           // ESC ( G 1: ESC i is a raster transfer
  int dotBits_ = 1;                 // bits per dot of ESC . raster (ESC ( e)
  int assigned_[4] = {0, 1, 2, 3};  // densities of ESC K, L, Y, Z
  bool escpr_ = false;              // inside ESC/P-R's frames
  bool pageOpen_ = false;           // ESC/P-R: between sttp and endp
  bool pageNumbered_ = false;       // ESC/P-R: the page had its setn
  bool backNext_ = false;           // ESC/P-R: the next side is a back
};

}  // namespace

StreamCount CountEpson(ByteSource& in) { return EpsonCounter(in).Run(); }
