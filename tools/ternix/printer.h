// How the ternix command shows a message on a terminal. Every text a peer
// sent passes through terminal_safe() first.
#ifndef TERNIX_TOOLS_TERNIX_PRINTER_H
#define TERNIX_TOOLS_TERNIX_PRINTER_H

#include <string>

#include "tools/ternix/store.h"

namespace ternix {

// Level 6 (heap report) and 7 (crash dump) in full under a heading line
// that names the process, its title when it sent one, its thread and time:
//   "==== heap report from NAME[PID] "TITLE" thread TID at TIME ===="
// other levels one output line per text line:
//   "TIME NAME[PID] text"   (level 5)
//   "TIME NAME[PID] notice: text"   (level 4)
//   "TIME NAME[PID] level N: text"   (others)
std::string format_message(const Message& message);

// One line for a listing: id, time, pid, process, level, first text line
// (for a crash dump: its signal and the first line of its abort message),
// then "[claimed pid N]" when the sender claimed another pid.
std::string format_summary(const Message& message);

// One JSON object: id, time_us, received_us, pid, claimed_pid (null unless
// the sender claimed another pid), tid, level, kind ("line", "notice",
// "heap report", "crash dump"), process, title (null when the sender named
// none), summary (the listing's text),
// repaired and, `with_text`, the whole text. Strings as json_quote() writes
// them.
std::string format_json(const Message& message, bool with_text);

// A process title made terminal-safe and cut to `limit` bytes (the cut
// marked by "...", never inside a character).
std::string shortened_title(const std::string& title, size_t limit);

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_PRINTER_H
