#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "Languages.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// PostScript is counted by its Document Structuring Conventions: one
// "%%Page:" comment opens each page, "%%Pages:" in the header or trailer
// gives the number when no page is marked. Comments inside an embedded
// document (%%BeginDocument ... %%EndDocument) belong to that document.
//
// Copies are what the stream makes the printer do: NumCopies in a
// setpagedevice dictionary and /#copies, in force when each page ends (CUPS's
// pstops and vendors' PPD code write both), counted page by page through
// CopyTally. "%%Requirements: numcopies(n)" and CUPS's "%RBINumCopies: n" are
// notes for spoolers, not commands: they say the copies were dealt with
// (pstops writes "%RBINumCopies: 1" when it repeated the pages itself) but
// make the printer print nothing more.
//
// Counting the showpage operators of a stream without page comments is not
// done: office software defines its own page procedures, loops and
// conditionals around showpage, so their number in the text says nothing
// reliable about the pages printed. Such a stream is uncountable.
//
// The stream is scanned a window at a time with memchr and memmem, never a
// byte at a time: only a '%' at a line's start and the two copies names are
// looked at.

namespace {

// DSC lines are at most 255 bytes; only that much of a comment is read.
constexpr size_t kMaxDscLine = 256;
// What is looked at past a hit: a DSC line, or a copies name, its blanks and
// number and the next token.
constexpr size_t kLookahead = kMaxDscLine + 64;
// Digits read of any number: more is past every bound here anyway.
constexpr size_t kMaxDigits = 12;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// Reads an unsigned decimal number at `*at` (after blanks), bounded by
// kMaxDigits. Returns -1 when there is none or it has too many digits.
long ReadNumber(std::string_view text, size_t* at) {
  size_t i = *at;
  while (i < text.size() && IsBlank(text[i])) ++i;
  long value = 0;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (++digits > kMaxDigits) return -1;
    value = value * 10 + (text[i] - '0');
    ++i;
  }
  if (digits == 0) return -1;
  *at = i;
  return value;
}

class Scan {
 public:
  void Comment(std::string_view line);
  // `text` starts just after a copies name; `numCopies` tells which.
  void CopiesSetting(std::string_view text, bool numCopies);
  StreamCount Result();
  // Past a bound: what follows cannot make the stream countable.
  bool Done() const { return tooMany_ || copiesPast_; }

 private:
  void EndPage() {
    if (inPage_ && !tally_.Page(current_)) tooMany_ = true;
    inPage_ = false;
  }
  void SetCopies(long copies) {
    if (copies > kMaxCopies) copiesPast_ = true;
    current_ = copies;
    executed_ = true;
  }

  CopyTally tally_;
  bool inPage_ = false;
  long current_ = 1;       // copies in force: the last NumCopies or #copies set
  bool executed_ = false;  // the stream sets copies itself
  bool noted_ = false;     // a comment speaks of copies
  long embedded_ = 0;      // depth of %%BeginDocument
  long pagesComment_ = -1;
  bool pagesBad_ = false;
  bool tooMany_ = false;
  bool copiesPast_ = false;
};

void Scan::Comment(std::string_view line) {
  if (StartsWith(line, "%%BeginDocument")) {
    ++embedded_;
    return;
  }
  if (StartsWith(line, "%%EndDocument")) {
    if (embedded_ > 0) --embedded_;
    return;
  }
  if (embedded_ > 0) return;
  if (StartsWith(line, "%%Page:")) {
    EndPage();
    inPage_ = true;
  } else if (StartsWith(line, "%%Trailer")) {
    EndPage();
  } else if (StartsWith(line, "%%Pages:")) {
    size_t at = 8;
    while (at < line.size() && IsBlank(line[at])) ++at;
    if (StartsWith(line.substr(at), "(atend)")) return;
    const long pages = ReadNumber(line, &at);
    if (pages < 0 || pages > kMaxPages) {
      pagesBad_ = true;
    } else {
      pagesBad_ = false;
      pagesComment_ = pages;
    }
  } else if (StartsWith(line, "%%Requirements:")) {
    if (line.find("numcopies(") != std::string_view::npos) noted_ = true;
  } else if (StartsWith(line, "%RBINumCopies:")) {
    noted_ = true;
  } else if (StartsWith(line, "%RBIBeginNonPPDFeature: *NumCopies")) {
    // pstops's copies code takes its number from the stack, written on the
    // line after this one; the comment carries the same number.
    size_t at = strlen("%RBIBeginNonPPDFeature: *NumCopies");
    const long copies = ReadNumber(line, &at);
    if (copies >= 0) SetCopies(copies);
  }
}

void Scan::CopiesSetting(std::string_view text, bool numCopies) {
  if (embedded_ > 0) return;
  // "/NumCopies 2 /Collate true >>", "/#copies 2 def", "userdict /#copies 2
  // put": a number, then a key, the dictionary's end or an operator. A
  // number followed by another number ("/#copies 3 -1 roll put", pstops's
  // stack shuffle) is an operand of something else.
  // The name ends at a blank: "/NumCopies2" is another name.
  if (text.empty() || !IsBlank(text[0])) return;
  size_t at = 0;
  const long copies = ReadNumber(text, &at);
  if (copies < 0) return;
  if (at < text.size() && !IsBlank(text[at]) && text[at] != '/' && text[at] != '>') return;
  while (at < text.size() && IsBlank(text[at])) ++at;
  if (at >= text.size()) return;
  const char next = text[at];
  const bool letter = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z');
  if (next != '/' && next != '>' && !letter) return;
  if (!numCopies && !StartsWith(text.substr(at), "def") && !StartsWith(text.substr(at), "put"))
    return;
  SetCopies(copies);
}

StreamCount Scan::Result() {
  EndPage();
  if (tooMany_)
    return StreamCount::Uncountable("PostScript of more than " + std::to_string(kMaxPages) +
                                    " pages");
  if (copiesPast_)
    return StreamCount::Uncountable("PostScript asks for more than " + std::to_string(kMaxCopies) +
                                    " copies");
  StreamCount count;
  if (tally_.pages() > 0) {
    count = tally_.Result(executed_ || noted_);
  } else if (pagesBad_) {
    return StreamCount::Uncountable("PostScript %%Pages: unreadable or past the bounds");
  } else if (pagesComment_ > 0) {
    count.pages = pagesComment_;
    count.copies = current_ < 1 ? 1 : current_;
    count.copiesInStream = executed_ || noted_;
  } else {
    return StreamCount::Uncountable("PostScript without page comments");
  }
  count.copiesFromComments = noted_ && !executed_;
  return count;
}

const char kNumCopies[] = "/NumCopies";
const char kHashCopies[] = "/#copies";

// Both copies names end in "opies": the window is searched once for "op"
// (sixteen bytes at a time where SSE2 is there, as on every x86-64), and
// the bytes around a hit tell which name it is. Two memmem passes, one per
// name, cost more than all the rest of the count.
class CopiesNames {
 public:
  // The first name starting at or after `from` and ending before `end`;
  // `data` is the window's start. Sets `*numCopies` to tell which it is.
  static const uint8_t* Find(const uint8_t* data, const uint8_t* from, const uint8_t* end,
                             bool* numCopies) {
    const uint8_t* p = from;
#if defined(__x86_64__) || defined(__i386__)
    // Thirty-two bytes at a time where the processor has AVX2 (chosen when
    // the program runs): this search is most of a PostScript count.
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) {
      const uint8_t* name = FindWide(data, p, end, numCopies);
      if (name != nullptr) return name;
    }
#endif
#ifdef __SSE2__
    const __m128i o = _mm_set1_epi8('o');
    const __m128i pe = _mm_set1_epi8('p');
    for (; end - p >= 17; p += 16) {
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      unsigned mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, o), _mm_cmpeq_epi8(next, pe))));
      for (; mask != 0; mask &= mask - 1) {
        const uint8_t* name = Named(data, from, end, p + __builtin_ctz(mask), numCopies);
        if (name != nullptr) return name;
      }
    }
#endif
    for (; end - p >= 2; ++p)
      if (p[0] == 'o' && p[1] == 'p') {
        const uint8_t* name = Named(data, from, end, p, numCopies);
        if (name != nullptr) return name;
      }
    return nullptr;
  }

 private:
#if defined(__x86_64__) || defined(__i386__)
  // Find's wide steps: the first name whose "op" lies at or after `p`
  // within whole 32-byte steps; on none, `p` is left at the first byte not
  // searched, for the narrower steps to go on from.
  __attribute__((target("avx2"))) static const uint8_t* FindWide(const uint8_t* data,
                                                                 const uint8_t*& p,
                                                                 const uint8_t* end,
                                                                 bool* numCopies) {
    const uint8_t* const from = p;
    const __m256i o = _mm256_set1_epi8('o');
    const __m256i pe = _mm256_set1_epi8('p');
    for (; end - p >= 33; p += 32) {
      const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
      unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(
          _mm256_and_si256(_mm256_cmpeq_epi8(here, o), _mm256_cmpeq_epi8(next, pe))));
      for (; mask != 0; mask &= mask - 1) {
        const uint8_t* name = Named(data, from, end, p + __builtin_ctz(mask), numCopies);
        if (name != nullptr) return name;
      }
    }
    return nullptr;
  }
#endif

  // The name whose "opies" is at `q`, if one is there and starts at or
  // after `from`.
  static const uint8_t* Named(const uint8_t* data, const uint8_t* from, const uint8_t* end,
                              const uint8_t* q, bool* numCopies) {
    if (end - q < 5 || memcmp(q, "opies", 5) != 0) return nullptr;
    if (q - data >= 5 && q - 5 >= from && memcmp(q - 5, kNumCopies, 5) == 0) {
      *numCopies = true;
      return q - 5;
    }
    if (q - data >= 3 && q - 3 >= from && memcmp(q - 3, kHashCopies, 3) == 0) {
      *numCopies = false;
      return q - 3;
    }
    return nullptr;
  }
};

}  // namespace

StreamCount CountPostScript(ByteSource& in) {
  Scan scan;
  // The byte before the window; the stream's start is a line's start.
  uint8_t before = '\n';
  for (;;) {
    const size_t available = in.Fill(ByteSource::kWindow);
    if (available == 0) break;
    const uint8_t* data = in.Data();
    const uint8_t* end = data + available;
    const bool last = available >= in.Remaining();
    // Hits at or past `limit` are left for the next window, which starts
    // there and holds their whole line.
    const size_t limit = last ? available : available - kLookahead;
    const uint8_t* percent = static_cast<const uint8_t*>(memchr(data, '%', available));
    bool isNum = false;
    const uint8_t* copies = CopiesNames::Find(data, data, end, &isNum);
    for (;;) {
      const uint8_t* hit = nullptr;
      for (const uint8_t* p : {percent, copies})
        if (p != nullptr && (hit == nullptr || p < hit)) hit = p;
      if (hit == nullptr || hit >= data + limit) break;
      const size_t room = static_cast<size_t>(end - hit);
      if (hit == percent) {
        const uint8_t previous = hit == data ? before : hit[-1];
        if (previous == '\n' || previous == '\r') {
          const size_t most = room < kMaxDscLine ? room : kMaxDscLine;
          size_t length = 0;
          while (length < most && hit[length] != '\n' && hit[length] != '\r') ++length;
          scan.Comment(std::string_view(reinterpret_cast<const char*>(hit), length));
        }
        percent = static_cast<const uint8_t*>(memchr(hit + 1, '%', room - 1));
      } else {
        const size_t name = isNum ? sizeof kNumCopies - 1 : sizeof kHashCopies - 1;
        const size_t most = room - name < kLookahead ? room - name : kLookahead;
        scan.CopiesSetting(std::string_view(reinterpret_cast<const char*>(hit + name), most),
                           isNum);
        copies = CopiesNames::Find(data, hit + 1, end, &isNum);
      }
      if (scan.Done()) return scan.Result();
    }
    if (last) break;
    before = data[limit - 1];
    in.Consume(limit);
  }
  return scan.Result();
}
