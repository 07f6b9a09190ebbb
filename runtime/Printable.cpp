/*
 * Rewrites text so that each byte CharacterLength rejects becomes a four-character escape.
 * NeedsEscape and EscapeInto both rely on that one classifier, so they agree on what changes;
 * Escape asks the first whether a rewrite is needed and leaves it to the second.
 */
#include "Printable.h"

namespace Printable {

namespace {

// The length of the valid, printable UTF-8 character at text[0] (1 for
// printable ASCII), or 0 when the byte must be escaped.
size_t CharacterLength(const unsigned char* text, size_t length, bool keepLineFeeds) {
  const unsigned char c = text[0];
  if (c == '\t' || (c == '\n' && keepLineFeeds)) return 1;
  if (c < 0x20 || c == 0x7f) return 0;
  if (c < 0x80) return 1;
  size_t need;
  unsigned long code;
  // Bytes c0 and c1 could start only overlong forms, and f5 upward only codes past U+10FFFF, so
  // they end in the last branch with stray continuation bytes.
  if (c >= 0xc2 && c <= 0xdf) {
    need = 2;
    code = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 3;
    code = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  if (length < need) return 0;
  for (size_t i = 1; i < need; ++i) {
    if ((text[i] & 0xc0) != 0x80) return 0;
    code = (code << 6) | (text[i] & 0x3f);
  }
  // Overlong forms, surrogates, past U+10FFFF, and the C1 controls.
  static const unsigned long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  // The table is indexed by `need`: e0 80 af decodes to 0x2f, below 0x800, and is refused as
  // overlong.
  if (code < kLeast[need] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return 0;
  if (code >= 0x80 && code <= 0x9f) return 0;
  return need;
}

}  // namespace

bool NeedsEscape(const char* text, size_t length, bool keepLineFeeds) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < length;) {
    // Printable ASCII, the usual case, without the full check.
    if (bytes[i] >= 0x20 && bytes[i] < 0x7f) {
      ++i;
      continue;
    }
    const size_t n = CharacterLength(bytes + i, length - i, keepLineFeeds);
    if (n == 0) return true;
    i += n;
  }
  return false;
}

size_t EscapeInto(const char* text, size_t length, bool keepLineFeeds, char* out, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t written = 0;
  if (size == 0) return 0;
  for (size_t i = 0; i < length;) {
    const size_t n = CharacterLength(bytes + i, length - i, keepLineFeeds);
    if (n > 0) {
      if (written + n >= size) break;
      for (size_t k = 0; k < n; ++k) out[written++] = text[i + k];
      i += n;
      continue;
    }
    // The strict bound keeps a place for the NUL: one escape alone needs a `size` of 5.
    if (written + 4 >= size) break;
    out[written++] = '\\';
    out[written++] = 'x';
    out[written++] = kHex[bytes[i] >> 4];
    out[written++] = kHex[bytes[i] & 0x0f];
    // Only one byte is consumed and the next is judged afresh, so c2 9b comes out as two escapes.
    ++i;
  }
  out[written] = '\0';
  return written;
}

std::string Escape(const std::string& text, bool keepLineFeeds) {
  if (!NeedsEscape(text.data(), text.size(), keepLineFeeds)) return text;
  // Sized for the worst case, four characters per byte plus the NUL (3 bytes get 13), so nothing
  // is cut; resize then drops the excess.
  std::string out(text.size() * 4 + 1, '\0');
  out.resize(EscapeInto(text.data(), text.size(), keepLineFeeds, &out[0], out.size()));
  return out;
}

}  // namespace Printable
