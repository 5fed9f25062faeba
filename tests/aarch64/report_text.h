// Picking the plug-ins' texts out of what a crashed or reporting program
// left behind (log file, stderr, crash dump).
#ifndef TERNIX_TESTS_AARCH64_REPORT_TEXT_H
#define TERNIX_TESTS_AARCH64_REPORT_TEXT_H

#include <stdint.h>

#include <string>

namespace ternix::test {

// The fault report, from "*** UAF-tracking report:" to the line end after
// "End of report (N)", or "" when there is none. Log line heads are removed
// from every line, so a report shown in a crash dump's "Abort message: '...'"
// reads as the abort message itself.
std::string uaf_report_text(const std::string& output);

// Lower-case hexadecimal without leading zeros, as "%lx" writes it.
std::string hex(uint64_t value);

}  // namespace ternix::test

#endif  // TERNIX_TESTS_AARCH64_REPORT_TEXT_H
