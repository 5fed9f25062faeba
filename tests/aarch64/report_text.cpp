#include "tests/aarch64/report_text.h"

#include <stdio.h>

namespace ternix::test {

std::string uaf_report_text(const std::string& output) {
  const std::string head = "*** UAF-tracking report:";
  const size_t start = output.find(head);
  if (start == std::string::npos) return "";
  const size_t line_start = output.rfind('\n', start) == std::string::npos ? 0 : output.rfind('\n', start) + 1;
  const std::string prefix = output.substr(line_start, start - line_start);
  std::string report;
  size_t pos = start;
  for (bool first = true;; first = false) {
    if (!first) {
      if (output.compare(pos, prefix.size(), prefix) != 0) return "";
      pos += prefix.size();
    }
    const size_t end = output.find('\n', pos);
    if (end == std::string::npos) return "";
    const std::string line = output.substr(pos, end + 1 - pos);
    report += line;
    pos = end + 1;
    if (line.rfind("End of report (", 0) == 0) return report;
  }
}

std::string hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace ternix::test
