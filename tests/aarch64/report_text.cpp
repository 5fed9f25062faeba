#include "tests/aarch64/report_text.h"

#include <stdio.h>

#include <regex>
#include <sstream>

namespace ternix::test {
namespace {

// A log line's head: "MM-DD HH:MM:SS.mmm  PID  TID L TAG: ".
const std::regex kLogHead(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ [VDIWEF] [^:]+: )");

}  // namespace

std::string uaf_report_text(const std::string& output) {
  const std::string head = "*** UAF-tracking report:";
  std::istringstream in(output);
  std::string report;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    line = std::regex_replace(line, kLogHead, "", std::regex_constants::format_first_only);
    if (!inside) {
      const size_t at = line.find(head);
      if (at == std::string::npos) continue;
      line = line.substr(at);  // after "Abort message: '" in a crash dump
      inside = true;
    }
    report += line + "\n";
    if (line.rfind("End of report (", 0) == 0) return report;
  }
  return "";
}

std::string hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace ternix::test
