#include <cstring>
#include <map>
#include <string>

#include "Languages.h"
#include "Pjl.h"

// PCL 5 and PCL 3 (with its PCL3GUI form): a stream of printable bytes,
// control codes and escape sequences, some of which announce binary data
// that follows them. Only what moves paper is followed:
//
// - A form feed (0x0C) ejects the page in hand, even a blank one: a LaserJet
//   sent a lone form feed feeds a blank sheet, and that sheet is charged.
// - Reset (ESC E), paper source (ESC&l#H, whose value 0 means "print the
//   page"), page size (ESC&l#A), orientation (ESC&l#O), simplex/duplex
//   (ESC&l#S) and side selection (ESC&a#G) print the page in hand only when
//   something was put on it. The drivers rely on that: foomatic's ljet4
//   sends ESC&l0H and the page size at the top of every page, and printers
//   do not feed an extra sheet for it; Gutenprint ends its pages with
//   ESC&l0H and no form feed; CUPS's sample driver goes to the back side
//   with ESC&a2G.
// - What the page holds: printable characters, raster rows, transparent
//   print data, rectangle fills, and HP-GL/2 that draws.
// - At the end of the stream or of a job (a Universal Exit Language), a
//   page that holds something is printed: the printer ejects it at the end
//   of the job.
//
// Pages are sides printed: in duplex two pages share a sheet but both are
// printed and both are charged, so duplex changes nothing here.
//
// Text that runs off the bottom of the page makes the printer feed a new
// one by itself; drivers position everything and end pages explicitly, so
// that overflow is not modelled.
namespace {

// The largest binary payload a command may announce. Raster rows, font
// headers and characters, patterns and configuration blocks are kilobytes
// (PCL caps a raster row at 32767 bytes); a value past this is a damaged
// or crafted stream.
constexpr uint64_t kMaxPayload = 16u << 20;
// Macros remembered at once (their effect on pages, not their bytes).
constexpr size_t kMaxMacros = 1024;
// The HP-GL/2 read instruction by instruction for a drawing one: a set-up
// is a few dozen bytes; a longer section is taken as drawing and passed
// over at memchr speed.
constexpr uint64_t kHpGl2SetUp = 64u << 10;
// Bytes looked at after a UEL to tell another language from PCL.
constexpr size_t kOtherLanguage = 16;
// A parameter's value is kept up to this; more only saturates.
constexpr long kValueCap = 1000000000L;

constexpr int kEsc = 0x1b;
constexpr int kFormFeed = 0x0c;

// What a macro's body does when it runs: the form feeds in it, and whether
// it puts something on the page before the first and after the last.
struct MacroBody {
  long formFeeds = 0;
  bool leadMarks = false;
  bool tailMarks = false;
};

// A parameter's value: its integer part, signed, saturated at kValueCap
// (no command counted here uses a fraction).
struct Value {
  long whole = 0;
};

// Printable bytes: what leaves ink when met as text. Control codes (below
// 0x20), space, DEL and the C1 range draw nothing.
bool Prints(uint8_t byte) { return (byte > 0x20 && byte < 0x7f) || byte >= 0xa0; }

class PclCounter {
 public:
  explicit PclCounter(ByteSource& in) : in_(in) {}

  StreamCount Run() {
    while (!done_ && Text()) {
      if (!Escape()) break;
    }
    if (why_.empty() && in_.Failed()) why_ = "the PCL stream could not be read to its end";
    if (why_.empty() && marks_) PageOut();
    if (!why_.empty()) return StreamCount::Uncountable(why_);
    return tally_.Result(copiesStated_);
  }

 private:
  // Passes over text up to the next escape, which it consumes; form feeds
  // on the way eject pages. False at the end of the stream.
  bool Text() {
    for (;;) {
      size_t available = in_.Available();
      if (available == 0 && (available = in_.Fill(1)) == 0) return false;
      const uint8_t* const begin = in_.Data();
      const uint8_t* const end = begin + available;
      const uint8_t* at = begin;
      // Until something prints, every byte is looked at; after that only
      // the escapes and form feeds are searched for, with memchr.
      if (!Marked()) {
        while (at < end && *at != kEsc && *at != kFormFeed && !Prints(*at)) ++at;
        if (at < end && Prints(*at)) Mark();
      }
      if (at < end && *at != kEsc && *at != kFormFeed) {
        const void* escape = memchr(at, kEsc, static_cast<size_t>(end - at));
        const uint8_t* const until = escape != nullptr ? static_cast<const uint8_t*>(escape) : end;
        const void* feed = memchr(at, kFormFeed, static_cast<size_t>(until - at));
        at = feed != nullptr ? static_cast<const uint8_t*>(feed) : until;
      }
      if (at == end) {
        in_.Consume(available);
        continue;
      }
      const uint8_t stop = *at;
      in_.Consume(static_cast<size_t>(at - begin) + 1);
      if (stop == kEsc) return true;
      FormFeed();
      if (!why_.empty()) return false;
    }
  }

  // One escape sequence, its ESC consumed. False when counting stops.
  bool Escape() {
    if (const int row = RasterRows(); row >= 0) return row == 1;
    return OtherEscape();
  }

  // An escape sequence that RasterRows() does not read, its ESC consumed.
  bool OtherEscape() {
    const int next = in_.Peek();
    if (next < 0) return false;
    if (next >= 0x21 && next <= 0x2f) {
      in_.Consume(1);
      return Parameterized(static_cast<uint8_t>(next));
    }
    // An ESC before a byte that cannot follow it is dropped; the byte is
    // read again as text (it may be another ESC or a form feed).
    if (next < 0x30 || next > 0x7e) return true;
    in_.Consume(1);
    if (next == 'E') {
      Reset();
    } else if (next == 'Y') {
      DisplayFunctions();
    }
    // ESC 9, ESC =, ESC Z outside display functions and the rest of the
    // two-character commands leave the page as it is.
    return why_.empty();
  }

  // Raster rows and planes, ESC*b#W or ESC*b#V, and the compression mode
  // between them, ESC*b#M, each with a plain decimal value and whole in the
  // window, read straight from it one after another: most of a raster
  // driver's stream is these, one every few dozen bytes, and this reads each
  // exactly as Parameterized does, without a call per byte nor a return to
  // the text between them. 1 or 0: read (0: counting stops); -1: the first
  // is not one, or not whole in the window, for the general path.
  int RasterRows() {
    // Nine digits at most: the value stays within kValueCap, as read there.
    constexpr size_t kMost = 2 + 9 + 1;
    for (bool first = true;; first = false) {
      const size_t available = in_.Available();
      const uint8_t* const p = in_.Data();
      long whole = 0;
      size_t i = 2;
      if (available >= 5 && p[0] == '*' && p[1] == 'b') {
        for (; i < available && i < kMost - 1 && p[i] >= '0' && p[i] <= '9'; ++i)
          whole = whole * 10 + (p[i] - '0');
      }
      const uint8_t command = i > 2 && i + 1 < available ? p[i] : 0;
      // ESC*b#M followed by a digit carries its group on (RowsGoOn): the
      // general path reads it.
      const bool row = command == 'W' || command == 'V';
      if (!row && !(command == 'M' && (p[i + 1] < '0' || p[i + 1] > '9'))) {
        if (first) return -1;
        return OtherEscape() ? 1 : 0;
      }
      in_.Consume(i + 1);
      if (row) {
        Value value;
        value.whole = whole;
        if (!Command('*', 'b', command, value)) return 0;
      }
      // The next escape, if it comes at once, is read here too.
      if (in_.Available() < 1 && in_.Fill(1) == 0) return 1;
      if (in_.Data()[0] != kEsc) return 1;
      in_.Consume(1);
    }
  }

  // ESC Y: every byte up to ESC Z is printed as a symbol rather than acted
  // on, form feeds and escapes included.
  void DisplayFunctions() {
    for (;;) {
      if (!in_.SkipPast(kEsc)) break;
      Mark();
      if (in_.Peek() == 'Z') {
        in_.Consume(1);
        return;
      }
    }
    // Even an unterminated ESC Y printed its own symbols.
    Mark();
  }

  // ESC, a parameter character and an optional group character, then one
  // or more value+parameter pairs: a lowercase parameter continues the
  // group, an uppercase one ends it.
  bool Parameterized(uint8_t parameter) {
    uint8_t group = 0;
    int peek = in_.Peek();
    if (peek >= 0x60 && peek <= 0x7e) {
      group = static_cast<uint8_t>(peek);
      in_.Consume(1);
    }
    for (;;) {
      const Value value = ReadValue();
      const int last = in_.Peek();
      const bool goesOn = last >= 0x60 && last <= 0x7e;
      // Anything but a parameter ends a broken sequence; it is read again.
      if (!goesOn && !(last >= 0x40 && last <= 0x5e)) return last >= 0;
      in_.Consume(1);
      const uint8_t command = static_cast<uint8_t>(goesOn ? last - 0x20 : last);
      if (!Command(parameter, group, command, value)) return false;
      if (!goesOn && !RowsGoOn(parameter, group, command)) return true;
    }
  }

  // Ghostscript's DeskJet 670/850/890/1600 drivers send their rows as one
  // group opened by ESC*b#Y and never closed ("ESC*b507Y0v0v17v<17 bytes>
  // 16w<16 bytes>0v..."), which those printers take as raster data. A digit
  // right after ESC*b#Y or ESC*b#M carries the group on; text would never
  // stand there in a raster driver's stream.
  bool RowsGoOn(uint8_t parameter, uint8_t group, uint8_t command) {
    if (parameter != '*' || group != 'b' || (command != 'Y' && command != 'M')) return false;
    const int next = in_.Peek();
    return next >= '0' && next <= '9';
  }

  Value ReadValue() {
    Value value;
    bool negative = false;
    int c = in_.Peek();
    if (c == '+' || c == '-') {
      negative = c == '-';
      in_.Consume(1);
      c = in_.Peek();
    }
    while (c >= '0' && c <= '9') {
      if (value.whole < kValueCap) value.whole = value.whole * 10 + (c - '0');
      in_.Consume(1);
      c = in_.Peek();
    }
    if (c == '.') {
      in_.Consume(1);
      while ((c = in_.Peek()) >= '0' && c <= '9') in_.Consume(1);
    }
    if (value.whole > kValueCap) value.whole = kValueCap;
    if (negative) value.whole = -value.whole;
    return value;
  }

  // One command of a sequence, `command` in uppercase. False when counting
  // stops (end of job, end of data, or a stream past the bounds).
  bool Command(uint8_t parameter, uint8_t group, uint8_t command, const Value& value) {
    const bool raster = parameter == '*' && group == 'b' && (command == 'W' || command == 'V');
    const bool transparent = parameter == '&' && group == 'p' && command == 'X';
    // The #W commands carry their # bytes of data (raster rows, font
    // headers and characters, patterns, symbol sets, configuration, color
    // tables); raster planes (*b#V) and transparent print data (&p#X) too.
    // The DeskJets' text scale mode, ESC&k#W, is the one #W that does not:
    // Ghostscript's deskjet drivers send it before every page.
    const bool textScale = parameter == '&' && group == 'k';
    if ((command == 'W' && !textScale) || raster || transparent)
      return Payload(value, raster || transparent);

    if (parameter == '%' && group == 0) {
      if (command == 'X' && value.whole == -12345) return JobEnd();
      if (command == 'B') return HpGl2();
      return true;  // ESC%#A outside HP-GL/2: already in PCL
    }
    if (parameter == '&' && group == 'l') {
      switch (command) {
        case 'X':
          return Copies(value);
        case 'H':
        case 'A':
        case 'O':
        case 'S':
          PageOutIfMarked();
          return why_.empty();
        default:
          return true;
      }
    }
    if (parameter == '&' && group == 'a' && command == 'G') {
      PageOutIfMarked();
      return why_.empty();
    }
    if (parameter == '*' && group == 'c' && command == 'P') Mark();  // a rectangle fill
    if (parameter == '&' && group == 'f') {
      if (command == 'Y') macroId_ = value.whole;
      if (command == 'X') return Macro(value.whole);
    }
    return true;
  }

  bool Payload(const Value& value, bool prints) {
    const long length = value.whole < 0 ? 0 : value.whole;
    if (static_cast<uint64_t>(length) > kMaxPayload) {
      why_ = "a PCL command announces " + std::to_string(length) + " bytes of data, past the " +
             std::to_string(kMaxPayload) + " bytes any command carries";
      return false;
    }
    if (length == 0) return true;
    if (prints) Mark();
    // A payload cut short by the end of the stream ends the job; the page
    // it was drawing is still printed.
    return in_.Skip(static_cast<uint64_t>(length));
  }

  bool Copies(const Value& value) {
    // Stored in a macro, the command acts only when the macro runs.
    if (defining_) return true;
    if (value.whole > kMaxCopies) {
      why_ = "PCL asks for " + std::to_string(value.whole) + " copies, past " +
             std::to_string(kMaxCopies);
      return false;
    }
    copies_ = value.whole < 1 ? 1 : value.whole;
    copiesStated_ = true;
    return true;
  }

  // HP-GL/2 from ESC%#B to ESC%#A (back to PCL), a UEL, or a reset. A
  // 0x0C there is no form feed. Its instructions are read only until one
  // of them draws: drivers open a section to set pens or the plot up
  // (Ghostscript's oce9050 sends "BPIN;" before every page), and a page
  // that holds only that is as blank as it was. Once something drew, the
  // rest is passed over up to the next escape.
  bool HpGl2() {
    bool drew = false;
    int letter = 0;  // the first letter of a mnemonic, until its second
    const uint64_t start = in_.Offset();
    for (;;) {
      int c;
      if (!drew && in_.Offset() - start > kHpGl2SetUp) {
        Mark();
        drew = true;
      }
      if (drew) {
        if (!in_.SkipPast(kEsc)) return false;
        c = kEsc;
      } else if ((c = in_.Next()) < 0) {
        return false;
      }
      if (c == kEsc) {
        letter = 0;
        const int next = in_.Peek();
        if (next == 'E') {
          in_.Consume(1);
          Reset();
          return why_.empty();
        }
        if (next != '%') continue;
        in_.Consume(1);
        const Value value = ReadValue();
        const int last = in_.Peek();
        if (last == 'A') {
          in_.Consume(1);
          return true;
        }
        if (last == 'X' && value.whole == -12345) {
          in_.Consume(1);
          return JobEnd();
        }
        continue;
      }
      if (c == '"') {
        // A quoted string (BP's plot name, CO's comment) holds no mnemonic.
        if (!in_.SkipPast('"')) return false;
        letter = 0;
        continue;
      }
      const bool isLetter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      if (!isLetter) {
        letter = 0;
      } else if (letter == 0) {
        letter = c & ~0x20;
      } else {
        if (Draws(letter, c & ~0x20)) {
          Mark();
          drew = true;
        }
        letter = 0;
      }
    }
  }

  // The HP-GL/2 instructions that may put ink on the page: pen down,
  // encoded polylines, labels, circles, arcs, Bezier curves, wedges,
  // rectangles and polygon fills and edges. Pen moves draw only with the pen
  // down, which PD already said. PG and FR, which would feed a plotter's
  // paper, are ignored inside PCL.
  static bool Draws(int first, int second) {
    static const char* const kDrawing[] = {"PD", "PE", "LB", "CI", "AA", "AR", "AT", "RT", "BR",
                                           "BZ", "EA", "ER", "EP", "EW", "FP", "RA", "RR", "WG"};
    for (const char* mnemonic : kDrawing)
      if (mnemonic[0] == first && mnemonic[1] == second) return true;
    return false;
  }

  // A Universal Exit Language ends the PCL job: its last page is printed.
  // HP's drivers open their streams with ESC E and a UEL before the PJL
  // header, and a spooled stream may hold several PCL jobs, so the PJL
  // after a UEL is passed over and a PCL job after it is counted too. Any
  // other language after it cannot be counted here.
  bool JobEnd() {
    PageOutIfMarked();
    if (!why_.empty()) return false;
    defining_ = false;
    copies_ = 1;
    ReadPjl(in_);
    const size_t available = in_.Fill(kOtherLanguage);
    const char* const head = reinterpret_cast<const char*>(in_.Data());
    for (const char* language : {") HP-PCL XL", "( HP-PCL XL", "%!", "%PDF-"}) {
      const size_t length = strlen(language);
      if (available >= length && memcmp(head, language, length) == 0) {
        why_ = std::string("a PCL stream going on in ") +
               (language[0] == '%' ? "PostScript or PDF" : "PCL XL");
        return false;
      }
    }
    return true;
  }

  // ESC&f#X. A definition (0 to 1) is stored, not run: what it holds is
  // remembered as its effect on pages, and a call or an execution (2, 3)
  // plays that effect on the page in hand. A macro run from inside another
  // one's definition is not followed, and a conditional eject stored in a
  // macro is not replayed: drivers use macros for forms and logos on a page
  // they end themselves. Overlays (4) print on pages ejected anyway.
  bool Macro(long control) {
    switch (control) {
      case 0:
        if (!defining_) {
          defining_ = true;
          body_ = MacroBody();
          bodyMarks_ = false;
        }
        return true;
      case 1:
        return EndDefinition();
      case 2:
      case 3: {
        if (defining_) return true;
        const auto found = macros_.find(macroId_);
        if (found == macros_.end()) return true;
        const MacroBody body = found->second;
        if (body.leadMarks) marks_ = true;
        for (long feed = 0; feed < body.formFeeds && why_.empty(); ++feed) PageOut();
        if (body.formFeeds > 0 && body.tailMarks) marks_ = true;
        return why_.empty();
      }
      case 6:
      case 7:
        if (!defining_) macros_.clear();
        return true;
      case 8:
        if (!defining_) macros_.erase(macroId_);
        return true;
      default:
        return true;
    }
  }

  bool EndDefinition() {
    if (!defining_) return true;
    defining_ = false;
    if (body_.formFeeds == 0) body_.leadMarks = bodyMarks_;
    body_.tailMarks = bodyMarks_;
    if (macros_.size() >= kMaxMacros && macros_.count(macroId_) == 0) {
      why_ = "more than " + std::to_string(kMaxMacros) + " PCL macros";
      return false;
    }
    macros_[macroId_] = body_;
    return true;
  }

  // ESC E prints the page in hand if it holds something, and brings back
  // the default copies. Inside a macro definition it ends the definition.
  void Reset() {
    if (defining_) EndDefinition();
    if (!why_.empty()) return;
    PageOutIfMarked();
    copies_ = 1;
  }

  bool Marked() const { return defining_ ? bodyMarks_ : marks_; }

  void Mark() {
    if (defining_)
      bodyMarks_ = true;
    else
      marks_ = true;
  }

  void FormFeed() {
    if (!defining_) {
      PageOut();
      return;
    }
    if (body_.formFeeds == 0) body_.leadMarks = bodyMarks_;
    ++body_.formFeeds;
    bodyMarks_ = false;
  }

  void PageOutIfMarked() {
    if (!defining_ && marks_) PageOut();
  }

  void PageOut() {
    marks_ = false;
    if (!tally_.Page(copies_)) {
      why_ = "a PCL stream of more than " + std::to_string(kMaxPages) + " pages";
      done_ = true;
    }
  }

  ByteSource& in_;
  CopyTally tally_;
  long copies_ = 1;
  bool copiesStated_ = false;
  bool marks_ = false;
  bool done_ = false;
  std::string why_;

  long macroId_ = 0;
  bool defining_ = false;
  MacroBody body_;
  bool bodyMarks_ = false;
  std::map<long, MacroBody> macros_;
};

}  // namespace

StreamCount CountPcl(ByteSource& in) { return PclCounter(in).Run(); }
