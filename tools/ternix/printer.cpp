#include "tools/ternix/printer.h"

#include <stdio.h>

#include "tools/ternix/text.h"

namespace ternix {
namespace {

std::string who(const Message& m) {
  return terminal_safe(m.process) + "[" + std::to_string(m.pid) + "]";
}

const char* kind_of(int level) {
  switch (level) {
    case 6: return "heap report";
    case 7: return "crash dump";
    default: return nullptr;
  }
}

}  // namespace

std::string format_message(const Message& m) {
  std::string text = terminal_safe(m.text);
  std::string out;
  if (const char* kind = kind_of(m.level)) {
    out = "==== " + std::string(kind) + " from " + who(m) + " thread " + std::to_string(m.tid) +
          " at " + format_time_us(m.time_us) + " ====\n" + text;
    if (out.back() != '\n') out += '\n';
    return out;
  }
  std::string prefix = format_time_us(m.time_us) + " " + who(m) + " ";
  if (m.level == 4) prefix += "notice: ";
  else if (m.level != 5) prefix += "level " + std::to_string(m.level) + ": ";
  if (!text.empty() && text.back() == '\n') text.pop_back();
  size_t start = 0;
  do {
    size_t end = text.find('\n', start);
    out += prefix + text.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
    start = end == std::string::npos ? end : end + 1;
  } while (start != std::string::npos);
  return out;
}

std::string format_summary(const Message& m) {
  std::string text = terminal_safe(m.text);
  size_t start = text.find_first_not_of("\n");
  std::string first = start == std::string::npos ? "" : text.substr(start, text.find('\n', start) - start);
  if (first.size() > 70) {
    size_t cut = 67;
    while (cut > 0 && (static_cast<unsigned char>(first[cut]) & 0xC0) == 0x80) --cut;
    first = first.substr(0, cut) + "...";
  }
  char head[160];
  snprintf(head, sizeof head, "%6lld  %s  %7d  %-16s  %5d  ", static_cast<long long>(m.id),
           format_time_us(m.time_us).c_str(), m.pid, terminal_safe(m.process).c_str(), m.level);
  return head + first + "\n";
}

}  // namespace ternix
