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
// `text` made safe for a terminal: repaired UTF-8; the C0 controls other
// than newline and tab, and DEL, written as \xNN; the C1 controls, the
// bidirectional marks, embeddings, overrides and isolates and the line and
// paragraph separators written as \uNNNN (no escape sequence gets through,
// nothing reorders what is shown).
std::string terminal_safe(std::string_view text);
// `text` as a JSON string, quotes included: repaired UTF-8, with every
// character terminal_safe() escapes written as \uNNNN (\n as \n), so the
// JSON is safe on a terminal too.
std::string json_quote(std::string_view text);

// "2026-12-18 10:00:00.123" in local time.
std::string format_time_us(uint64_t time_us);

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_TEXT_H
