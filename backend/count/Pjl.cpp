#include "Pjl.h"

#include <cctype>
#include <cstring>

#include "StreamCount.h"

namespace {

const char kUel[] = "\x1b%-12345X";
const size_t kUelLength = sizeof kUel - 1;

// The copies settings of one of PJL's environments.
struct Copies {
  long copies = 0;
  long qty = 0;
};

// One PJL line split into words: "=" and ":" are words of their own, so
// "COPIES=2", "COPIES = 2" and "copies =2" read alike.
class Words {
 public:
  Words(const char* text, size_t length) : text_(text), end_(text + length) {}

  // The next word in upper case, empty at the line's end.
  std::string Next() {
    while (text_ < end_ && (*text_ == ' ' || *text_ == '\t')) ++text_;
    std::string word;
    if (text_ < end_ && (*text_ == '=' || *text_ == ':')) {
      word.push_back(*text_++);
      return word;
    }
    while (text_ < end_ && *text_ != ' ' && *text_ != '\t' && *text_ != '=' && *text_ != ':')
      word.push_back(static_cast<char>(toupper(static_cast<unsigned char>(*text_++))));
    return word;
  }

 private:
  const char* text_;
  const char* end_;
};

// A copies value: digits only, 1 to kMaxCopies; -1 otherwise.
long CopiesValue(const std::string& word) {
  if (word.empty() || word.size() > 9) return -1;
  long value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= kMaxCopies ? value : -1;
}

// Reads "VARIABLE = value" of a SET or DEFAULT line into `into`. Returns
// false on a COPIES or QTY value out of range.
bool Assign(Words& words, Copies* into) {
  const std::string variable = words.Next();
  if (variable != "COPIES" && variable != "QTY") return true;  // not ours, nor LPARM/IPARM
  if (words.Next() != "=") return true;
  const long value = CopiesValue(words.Next());
  if (value < 0) return false;
  (variable == "COPIES" ? into->copies : into->qty) = value;
  return true;
}

// Where PJL's reader stands while it reads one header.
struct State {
  PjlHeader header;
  // The user default environment (DEFAULT) and the current one (SET): a
  // reset condition (UEL outside a job, JOB, EOJ, RESET) copies the first
  // into the second, so a DEFAULT then a reset changes this very job.
  Copies defaults;
  Copies current;
  bool inJob = false;
  bool entered = false;
};

void Interpret(const char* text, size_t length, State* state) {
  Words words(text, length);
  words.Next();  // @PJL
  const std::string command = words.Next();
  if (command == "SET" || command == "DEFAULT") {
    if (!Assign(words, command == "SET" ? &state->current : &state->defaults))
      state->header.why = "PJL copies out of range";
  } else if (command == "JOB") {
    state->current = state->defaults;
    state->inJob = true;
  } else if (command == "EOJ" || command == "RESET") {
    state->current = state->defaults;
    if (command == "EOJ") state->inJob = false;
  } else if (command == "ENTER") {
    if (words.Next() != "LANGUAGE" || words.Next() != "=") return;
    state->header.language = words.Next();
    state->entered = true;
  }
  // COMMENT, JOB's own words, INFO, USTATUS, ECHO...: nothing to count.
}

bool IsPjlPrefix(const uint8_t* data) {
  return data[0] == '@' && toupper(data[1]) == 'P' && toupper(data[2]) == 'J' &&
         toupper(data[3]) == 'L' &&
         (data[4] == ' ' || data[4] == '\t' || data[4] == '\r' || data[4] == '\n');
}

// Consumes one PJL line and its end (LF, CR LF or CR). A line also ends at
// the ESC of a UEL that follows it without a line end (foo2zjs and foo2xqx
// end their last line with a NUL and the UEL). False when the line has no
// end within kMaxPjlLine bytes.
bool ReadLine(ByteSource& in, State* state) {
  const size_t available = in.Fill(kMaxPjlLine + 2);
  const uint8_t* data = in.Data();
  size_t length = 0;
  while (length < available && length <= kMaxPjlLine && data[length] != '\n' &&
         data[length] != '\r' && data[length] != 0x1b)
    ++length;
  if (length > kMaxPjlLine) return false;
  // The data's end closes a line as well as a line end would.
  Interpret(reinterpret_cast<const char*>(data), length, state);
  size_t end = length;
  if (end < available && data[end] == '\r') ++end;
  if (end < available && data[end] == '\n') ++end;
  in.Consume(end);
  return true;
}

}  // namespace

PjlHeader ReadPjl(ByteSource& in) {
  State state;
  int lines = 0;
  for (;;) {
    const int c = in.Peek();
    if (c == 0 || c == 4 || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      in.Consume(1);
      continue;
    }
    if (c == 0x1b && in.Fill(kUelLength) >= kUelLength &&
        memcmp(in.Data(), kUel, kUelLength) == 0) {
      state.header.present = true;
      if (!state.inJob) state.current = state.defaults;
      in.Consume(kUelLength);
      continue;
    }
    if (c == '@' && in.Fill(5) >= 5 && IsPjlPrefix(in.Data())) {
      state.header.present = true;
      if (++lines > kMaxPjlLines) {
        state.header.why = "PJL header longer than " + std::to_string(kMaxPjlLines) + " lines";
        break;
      }
      if (!ReadLine(in, &state)) {
        state.header.why = "PJL line longer than " + std::to_string(kMaxPjlLine) + " bytes";
        break;
      }
      // The language's first byte follows ENTER LANGUAGE's line end at once:
      // a blank or NUL there is the language's, not PJL's.
      if (state.entered) break;
      continue;
    }
    break;
  }
  state.header.copies = state.current.copies;
  state.header.qty = state.current.qty;
  return state.header;
}

long PjlCopies(const PjlHeader& header, long languageCopies) {
  // HP's PJL reference: a language's own copies command overrides the PJL
  // current environment's COPIES; QTY makes collated sets of whatever each
  // set prints.
  const long perSet = languageCopies > 0 ? languageCopies : header.copies > 0 ? header.copies : 1;
  return (header.qty > 0 ? header.qty : 1) * perSet;
}
