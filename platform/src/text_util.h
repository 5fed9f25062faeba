// Small text helpers for code that must not allocate (log writer, property
// reader, abort message). Header-only; async-signal-safe.
#ifndef TERNIX_PLATFORM_SRC_TEXT_UTIL_H
#define TERNIX_PLATFORM_SRC_TEXT_UTIL_H

#include <stddef.h>
#include <stdint.h>

namespace ternix::text {

// The longest prefix of text[0, len) of at most `limit` bytes that does not
// end inside a UTF-8 sequence, so a cut never leaves half a character.
inline size_t utf8_cut(const char* text, size_t len, size_t limit) {
  if (len <= limit) return len;
  size_t cut = limit;
  // Step back over continuation bytes (10xxxxxx) to the lead byte of the
  // sequence that straddles the cut, at most 3 of them.
  size_t back = 0;
  while (cut > 0 && back < 4 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
    ++back;
  }
  if (back == 4) return limit;  // not UTF-8 at all: cut where asked
  return cut;
}

// Drops a last UTF-8 sequence that a cut left incomplete: the length of
// text[0, len) without it.
inline size_t utf8_drop_partial(const char* text, size_t len) {
  size_t lead = len;
  int continuation = 0;
  while (lead > 0 && continuation < 3 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
    --lead;
    ++continuation;
  }
  if (lead == 0) return len;
  unsigned char c = static_cast<unsigned char>(text[lead - 1]);
  size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  size_t have = static_cast<size_t>(continuation) + 1;
  return (need > 1 && have < need) ? lead - 1 : len;
}

// Appends the decimal form of `value`, right-aligned in `width` with blanks,
// to out[*pos]; never writes past `capacity`.
inline void append_uint(char* out, size_t capacity, size_t* pos, uint64_t value, int width, char pad) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width && *pos < capacity; ++i) out[(*pos)++] = pad;
  while (n > 0 && *pos < capacity) out[(*pos)++] = digits[--n];
}

inline void append_text(char* out, size_t capacity, size_t* pos, const char* s, size_t len) {
  for (size_t i = 0; i < len && *pos < capacity; ++i) out[(*pos)++] = s[i];
}

inline size_t length(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

}  // namespace ternix::text

#endif  // TERNIX_PLATFORM_SRC_TEXT_UTIL_H
