/*
 * Sorts log lines into those to show now and copies to hold back, and drops a held copy once its
 * message is delivered. take() files held lines by process, and open heap reports by thread;
 * delivered() settles them, and undelivered() returns what is left. The log and the channel race,
 * so either copy may come first: report_credit_ and crash_delivered_ remember deliveries that ran
 * ahead of the log.
 */
#include "tools/ternix/log_filter.h"

#include "tools/ternix/text.h"

namespace ternix {
namespace {

constexpr char kCorvelTag[] = "TERNIX corvel";
constexpr char kCrashTag[] = "TERNIX crash";
// Begins with the quote that closes the name, so the name itself can be anything.
constexpr std::string_view kReportStartEnd = "\" reports the statistics of native heap:";
constexpr std::string_view kReportEnd = "--------------- End of report ---------------";
constexpr std::string_view kReportSeparator = "****************************************************";

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool is_report_start(const LogLine& line) {
  return line.tag == kCorvelTag && line.message.size() > kReportStartEnd.size() && line.message[0] == '"' &&
         ends_with(line.message, kReportStartEnd);
}

size_t skip_blanks(std::string_view text, size_t at) {
  while (at < text.size() && text[at] == ' ') ++at;
  return at;
}

// Reads the decimal number at `*at`; false when there is none.
bool read_number(std::string_view text, size_t* at, int* out) {
  size_t start = *at;
  long value = 0;
  // Stops after ten digits, which a 64-bit long holds, before the range check below. An eleventh
  // digit stays unread, and parse_log_line then refuses the line because no blank follows.
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9' && *at - start < 10) {
    value = value * 10 + (text[*at] - '0');
    ++*at;
  }
  if (*at == start || value > 0x7fffffff) return false;
  *out = int(value);
  return true;
}

// FATAL and WARNING texts of the streaming logger start with "FILE:LINE] ";
// the abort message has the text alone.
std::string without_source_prefix(const std::string& message) {
  size_t bracket = message.find("] ");
  if (bracket == std::string::npos || bracket == 0) return message;
  size_t colon = message.rfind(':', bracket);
  if (colon == std::string::npos || colon + 1 == bracket) return message;
  for (size_t i = colon + 1; i < bracket; ++i) {
    if (message[i] < '0' || message[i] > '9') return message;
  }
  // A real prefix has no blank before its colon. "crash.cpp:42] boom" becomes "boom", while "bad
  // index [a:3] x" is kept whole.
  if (message.find(' ') < colon) return message;
  return message.substr(bracket + 2);
}

std::string heading(int pid, const char* what) {
  return "==== " + std::string(what) + " of pid " + std::to_string(pid) +
         ", from its log (the report channel did not deliver it) ====\n";
}

}  // namespace

bool parse_log_line(std::string_view line, LogLine* out) {
  // "MM-DD HH:MM:SS.mmm" and a blank.
  constexpr size_t kTimeWidth = 18;
  // The length test comes first, so that the fixed positions up to 18 can be read.
  if (line.size() < kTimeWidth + 1 || line[2] != '-' || line[5] != ' ' || line[8] != ':' || line[14] != '.' ||
      line[kTimeWidth] != ' ') {
    return false;
  }
  size_t at = skip_blanks(line, kTimeWidth);
  if (!read_number(line, &at, &out->pid) || at >= line.size() || line[at] != ' ') return false;
  at = skip_blanks(line, at);
  // At this point `at` is on the blank before the priority letter; blank, letter and blank take
  // three characters, and the tag starts right after them.
  if (!read_number(line, &at, &out->tid) || at + 3 > line.size() || line[at] != ' ' || line[at + 2] != ' ') {
    return false;
  }
  out->priority = line[at + 1];
  at += 3;
  // The first ": " ends the tag, so the message may contain more of them.
  size_t colon = line.find(": ", at);
  if (colon == std::string_view::npos) return false;
  out->tag.assign(line.substr(at, colon - at));
  out->message.assign(line.substr(colon + 2));
  return true;
}

std::string LogFilter::take(const std::string& line) {
  LogLine parsed;
  if (!parse_log_line(line, &parsed)) return terminal_safe(line) + "\n";
  // Has to come before the tag and priority tests: while a thread's report is open, each of its
  // lines belongs to the report, even a FATAL one.
  if (take_report_line(parsed, line)) return "";
  if (parsed.tag == kCrashTag) {
    // Lines read after the delivery are dropped here; those read before it are erased by
    // delivered().
    if (!crash_delivered_.count(parsed.pid)) {
      Block& block = crash_[parsed.pid];
      block.pid = parsed.pid;
      block.lines += line + "\n";
    }
    return "";
  }
  if (parsed.priority == 'F') {
    Block& block = fatal_[parsed.pid];
    // Only the first FATAL line of a process is kept for the comparison with the crash dump.
    if (block.lines.empty()) block.first_message = without_source_prefix(parsed.message);
    block.pid = parsed.pid;
    block.lines += line + "\n";
    return "";
  }
  return terminal_safe(line) + "\n";
}

bool LogFilter::take_report_line(const LogLine& parsed, const std::string& line) {
  // Two threads may log reports at once, so their interleaved lines are gathered separately.
  const Thread thread{parsed.pid, parsed.tid};
  auto open = open_reports_.find(thread);
  if (open != open_reports_.end()) {
    open->second.lines += line + "\n";
    if (parsed.message == kReportEnd) {
      reports_[parsed.pid].push_back(std::move(open->second));
      open_reports_.erase(open);
      // Only the thread's very next line can be the empty one; whatever it is, the mark is
      // removed.
      report_tail_[thread] = true;
      // Must follow the push, so that a delivery already counted can drop this copy.
      settle_reports(parsed.pid);
    }
    return true;
  }
  auto tail = report_tail_.find(thread);
  if (tail != report_tail_.end()) {
    report_tail_.erase(tail);
    // The report is logged with a last newline of its own.
    if (parsed.tag == kCorvelTag && parsed.message.empty()) return true;
  }
  if (parsed.tag == kCorvelTag && parsed.message == kReportSeparator) return true;
  if (is_report_start(parsed)) {
    Block& block = open_reports_[thread];
    block.pid = parsed.pid;
    block.first_message = parsed.message;
    block.lines = line + "\n";
    return true;
  }
  return false;
}

void LogFilter::settle_reports(int pid) {
  unsigned& credit = report_credit_[pid];
  std::deque<Block>& waiting = reports_[pid];
  // Copies and deliveries are matched by count, oldest first, not by text. With two deliveries
  // ahead of the log the credit is 2, and the first finished copy is dropped and leaves 1.
  while (credit > 0 && !waiting.empty()) {
    waiting.pop_front();
    --credit;
  }
}

void LogFilter::delivered(int pid, int level, const std::string& text) {
  if (level == 6) {
    ++report_credit_[pid];
    settle_reports(pid);
  } else if (level == 7) {
    // The text is kept for fatal_text_delivered, which searches it for the FATAL message.
    crash_delivered_[pid] = text;
    crash_.erase(pid);
  }
}

bool LogFilter::fatal_text_delivered(const Block& block) const {
  auto crash = crash_delivered_.find(block.pid);
  // An empty message would be found in any text, so it never counts as delivered.
  return crash != crash_delivered_.end() && !block.first_message.empty() &&
         crash->second.find(block.first_message) != std::string::npos;
}

std::string LogFilter::undelivered() const {
  std::string out;
  for (const auto& [pid, blocks] : reports_) {
    for (const Block& block : blocks) out += heading(pid, "heap report") + terminal_safe(block.lines);
  }
  for (const auto& [thread, block] : open_reports_) {
    // These are reports whose end line was never read.
    out += heading(block.pid, "unfinished heap report") + terminal_safe(block.lines);
  }
  for (const auto& [pid, block] : fatal_) {
    if (!fatal_text_delivered(block)) out += heading(pid, "fatal error") + terminal_safe(block.lines);
  }
  for (const auto& [pid, block] : crash_) out += heading(pid, "crash dump") + terminal_safe(block.lines);
  return out;
}

}  // namespace ternix
