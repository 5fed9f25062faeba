#include "tools/ternix/text.h"

#include <stdio.h>
#include <time.h>

namespace ternix {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at text[i], or 0.
size_t sequence_length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead == 0) return 0;
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// The code point of the well-formed sequence of `length` bytes at text[i].
uint32_t code_point(std::string_view text, size_t i, size_t length) {
  const auto byte = [&](size_t k) { return uint32_t(static_cast<unsigned char>(text[i + k])); };
  if (length == 1) return byte(0);
  uint32_t point = byte(0) & (0xFFu >> (length + 1));
  for (size_t k = 1; k < length; ++k) point = (point << 6) | (byte(k) & 0x3F);
  return point;
}

// Characters a terminal acts on instead of showing: the C0 and C1 controls
// and DEL (escape sequences start with ESC or with U+009B, the 8-bit
// control sequence introducer), the bidirectional marks, embeddings,
// overrides and isolates (they reorder what follows: a line can be made to
// read other than it is), and the line and paragraph separators.
bool steers_terminal(uint32_t point) {
  if (point < 0x20 || (point >= 0x7F && point <= 0x9F)) return true;
  if (point == 0x061C || point == 0x200E || point == 0x200F) return true;  // ALM, LRM, RLM
  if (point == 0x2028 || point == 0x2029) return true;
  if (point >= 0x202A && point <= 0x202E) return true;  // LRE RLE PDF LRO RLO
  return point >= 0x2066 && point <= 0x2069;            // LRI RLI FSI PDI
}

// "\x1b" for the C0 controls and DEL, "\u202e" above.
std::string escaped(uint32_t point) {
  char text[12];
  if (point < 0x80) snprintf(text, sizeof text, "\\x%02x", unsigned(point));
  else snprintf(text, sizeof text, "\\u%04x", unsigned(point));
  return text;
}

}  // namespace

bool clean_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t length = sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t length = sequence_length(text, i);
    if (length == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string terminal_safe(std::string_view text) {
  std::string repaired = repair_utf8(text);
  std::string out;
  out.reserve(repaired.size());
  for (size_t i = 0; i < repaired.size();) {
    const size_t length = sequence_length(repaired, i);  // never 0: repaired
    const uint32_t point = code_point(repaired, i, length);
    if (point != '\n' && point != '\t' && steers_terminal(point)) out += escaped(point);
    else out.append(repaired, i, length);
    i += length;
  }
  return out;
}

std::string json_quote(std::string_view text) {
  std::string repaired = repair_utf8(text);
  std::string out = "\"";
  out.reserve(repaired.size() + 2);
  for (size_t i = 0; i < repaired.size();) {
    const size_t length = sequence_length(repaired, i);
    const uint32_t point = code_point(repaired, i, length);
    if (point == '"' || point == '\\') {
      out += '\\';
      out += char(point);
    } else if (point == '\n') {
      out += "\\n";
    } else if (steers_terminal(point)) {
      char code[8];
      snprintf(code, sizeof code, "\\u%04x", unsigned(point));
      out += code;
    } else {
      out.append(repaired, i, length);
    }
    i += length;
  }
  return out + "\"";
}

std::string format_time_us(uint64_t time_us) {
  time_t seconds = static_cast<time_t>(time_us / 1000000);
  struct tm local;
  localtime_r(&seconds, &local);
  char text[64];
  size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  snprintf(text + n, sizeof text - n, ".%03u", static_cast<unsigned>(time_us / 1000 % 1000));
  return text;
}

}  // namespace ternix
