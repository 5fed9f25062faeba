/*
 * Turns a stored message into terminal text or JSON. The level picks the layout: heap reports and
 * crash dumps are printed whole under one heading, while other messages get a prefix on every
 * line. The listing and the JSON share one summary, which for a crash dump comes from its signal
 * and abort lines. Text is searched and cut only after terminal_safe(), so byte limits apply to
 * the converted text.
 */
#include "tools/ternix/printer.h"

#include <stdio.h>

#include "tools/ternix/dump_symbols.h"
#include "tools/ternix/text.h"

namespace ternix {
namespace {

constexpr size_t kHeadingTitle = 80;

// The sender; a heading names its title too (a line prefix does not: it
// would repeat on every line).
std::string who(const Message& m, bool with_title) {
  std::string name = terminal_safe(m.process) + "[" + std::to_string(m.pid) + "]";
  if (with_title && !m.title.empty()) name += " \"" + shortened_title(m.title, kHeadingTitle) + "\"";
  if (m.pid_claimed) name += " (its frames claimed pid " + std::to_string(m.claimed_pid) + ")";
  return name;
}

// A null result means the message is printed line by line; format_message() picks its layout by
// this, and format_json() then chooses between "notice" and "line".
const char* kind_of(int level) {
  switch (level) {
    case 6: return "heap report";
    case 7: return "crash dump";
    default: return nullptr;
  }
}

// A crash dump's first line is a row of asterisks; a listing says more
// with its signal and the first line of its abort message:
//   "SIGSEGV: *** UAF-tracking report: 1 matched addresses ..."
std::string crash_summary(const std::string& text) {
  std::string signal_name, abort_line;
  size_t line = 0;
  while (line < text.size()) {
    size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    std::string current = text.substr(line, end - line);
    // The first match of each kind wins, so later signal lines do not replace it. "signal 11
    // (SIGSEGV), code 1" yields "SIGSEGV"; a line without both parentheses leaves the name empty
    // and the search goes on.
    if (signal_name.empty() && current.compare(0, 7, "signal ") == 0) {
      size_t open = current.find('(');
      size_t close = current.find(')', open);
      if (open != std::string::npos && close != std::string::npos) signal_name = current.substr(open + 1, close - open - 1);
    } else if (abort_line.empty() && current.compare(0, 16, "Abort message: '") == 0) {
      // 16 is the length of the opening words with their quote. A message of several lines has its
      // closing quote on a later line, so the quote is dropped only when it is there.
      abort_line = current.substr(16);
      if (!abort_line.empty() && abort_line.back() == '\'') abort_line.pop_back();
    }
    line = end + 1;
  }
  // Without a signal the abort text is ignored too, and summary_line() keeps the dump's first
  // line.
  if (signal_name.empty()) return "";
  return abort_line.empty() ? "crash, " + signal_name : signal_name + ": " + abort_line;
}

}  // namespace

std::string shortened_title(const std::string& title, size_t limit) {
  std::string safe = terminal_safe(title);
  if (safe.size() <= limit || limit < 4) return safe;
  // Three bytes are kept for the dots. With limit 80 the cut starts at 77; if that byte continues
  // a UTF-8 character, it moves back to the character's first byte, which is dropped with the
  // rest.
  size_t cut = limit - 3;
  while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut;
  return safe.substr(0, cut) + "...";
}

std::string format_message(const Message& m) {
  // A dump stored before it could be symbolised gets its names now.
  std::string text = terminal_safe(m.level == 7 ? symbolize_crash_dump(m.text) : m.text);
  std::string out;
  if (const char* kind = kind_of(m.level)) {
    out = "==== " + std::string(kind) + " from " + who(m, true) + " thread " + std::to_string(m.tid) +
          " at " + format_time_us(m.time_us) + " ====\n" + text;
    if (out.back() != '\n') out += '\n';
    return out;
  }
  std::string prefix = format_time_us(m.time_us) + " " + who(m, false) + " ";
  if (m.level == 4) prefix += "notice: ";
  else if (m.level != 5) prefix += "level " + std::to_string(m.level) + ": ";
  // Only one final newline goes: "a\n" gives one output line, "a\n\n" gives two, the second with
  // just the prefix. Empty text still gives one line, because the loop body runs before its test.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  size_t start = 0;
  do {
    size_t end = text.find('\n', start);
    out += prefix + text.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
    start = end == std::string::npos ? end : end + 1;
  } while (start != std::string::npos);
  return out;
}

namespace {

// The listing's text of a message: its first line, or a crash dump's
// signal and abort message; cut to 70 characters.
std::string summary_line(const Message& m) {
  std::string text = terminal_safe(m.text);
  // Leading blanks and tabs would only shift the column.
  size_t start = text.find_first_not_of("\n\t ");
  std::string first = start == std::string::npos ? "" : text.substr(start, text.find('\n', start) - start);
  for (char& c : first) {
    if (c == '\t') c = ' ';
  }
  // Searches the whole text, since the signal and abort lines come after the first one.
  if (m.level == 7) {
    std::string crash = crash_summary(text);
    if (!crash.empty()) first = crash;
  }
  if (first.size() > 70) {
    size_t cut = 67;
    while (cut > 0 && (static_cast<unsigned char>(first[cut]) & 0xC0) == 0x80) --cut;
    first = first.substr(0, cut) + "...";
  }
  return first;
}

}  // namespace

std::string format_summary(const Message& m) {
  const std::string first = summary_line(m);
  char head[160];
  // Only the columns go through the fixed buffer, where snprintf cuts an overlong process name;
  // the summary and claimed pid are appended afterwards at any length.
  snprintf(head, sizeof head, "%6lld  %s  %7d  %-16s  %5d  ", static_cast<long long>(m.id),
           format_time_us(m.time_us).c_str(), m.pid, terminal_safe(m.process).c_str(), m.level);
  std::string line = head + first;
  if (m.pid_claimed) line += " [claimed pid " + std::to_string(m.claimed_pid) + "]";
  return line + "\n";
}

std::string format_json(const Message& m, bool with_text) {
  const char* kind = kind_of(m.level);
  std::string out = "{\"id\": " + std::to_string(m.id) + ", \"time_us\": " + std::to_string(m.time_us) +
                    ", \"received_us\": " + std::to_string(m.received_us) + ", \"pid\": " + std::to_string(m.pid) +
                    ", \"claimed_pid\": " + (m.pid_claimed ? std::to_string(m.claimed_pid) : "null") +
                    ", \"tid\": " + std::to_string(m.tid) + ", \"level\": " + std::to_string(m.level) +
                    ", \"kind\": " + json_quote(kind ? kind : m.level == 4 ? "notice" : "line") +
                    ", \"process\": " + json_quote(m.process) +
                    ", \"title\": " + (m.title.empty() ? std::string("null") : json_quote(m.title)) +
                    ", \"summary\": " + json_quote(summary_line(m)) +
                    ", \"repaired\": " + (m.repaired ? "true" : "false");
  // The text is quoted as stored, without terminal_safe() or symbolizing, so it can differ from
  // what format_message() prints.
  if (with_text) out += ", \"text\": " + json_quote(m.text);
  return out + "}";
}

}  // namespace ternix
