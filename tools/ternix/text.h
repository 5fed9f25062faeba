// Text helpers for what peers send: UTF-8 checks and terminal-safe output.
#ifndef TERNIX_TOOLS_TERNIX_TEXT_H
#define TERNIX_TOOLS_TERNIX_TEXT_H

#include <stdint.h>

#include <string>
#include <string_view>

namespace ternix {

// True when `text` is well-formed UTF-8 without NUL bytes.
bool clean_utf8(std::string_view text);
// `text` with every ill-formed sequence and NUL replaced by U+FFFD.
std::string repair_utf8(std::string_view text);
// `text` made safe for a terminal: repaired UTF-8, control characters other
// than newline and tab written as \xNN (no escape sequence gets through).
std::string terminal_safe(std::string_view text);

// "2026-12-18 10:00:00.123" in local time.
std::string format_time_us(uint64_t time_us);

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_TEXT_H
