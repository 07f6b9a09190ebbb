#pragma once

#include <cstddef>
#include <string>

// Text from outside (a job's title, user or printer name, a server's
// message) made safe for a log file or a terminal: every control byte (C0,
// DEL, and the C1 controls U+0080..U+009F that terminals also obey) and
// every byte of an invalid UTF-8 sequence is written as "\xHH"; tabs and,
// where asked, line feeds stay, since the files' own layouts use them. A
// title can then neither move a terminal's cursor, set its title, clear
// its screen, nor forge a line of the log. Pure functions; any thread.
namespace Printable {

// Whether `text` holds anything Escape would change.
bool NeedsEscape(const char* text, size_t length, bool keepLineFeeds);

// Writes `text` escaped into `out` (room for `size` bytes, NUL included),
// cut before an escape or character that would not fit whole. Returns the
// length written.
size_t EscapeInto(const char* text, size_t length, bool keepLineFeeds, char* out, size_t size);

// The whole of `text`, escaped.
std::string Escape(const std::string& text, bool keepLineFeeds);

}  // namespace Printable
