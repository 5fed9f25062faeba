// What the reference-table tests read: the level-5 lines that reached a
// listener standing in for the collector, and the log file.
//
// The test environment makes a temporary runtime directory and log file
// (TERNIX_RUNTIME_DIR, TERNIX_LOG_FILE) before any test runs and listens on
// the report channel's default socket there.
#ifndef TERNIX_CORVEL_REFTABLE_TESTS_REFTABLE_TEST_ENV_H
#define TERNIX_CORVEL_REFTABLE_TESTS_REFTABLE_TEST_ENV_H

#include <string>
#include <vector>

namespace reftable_test {

// Waits (bounded) until every level-5 message this process delivered has
// arrived, then returns those that arrived since the last call.
std::vector<std::string> TakeReports();
// All of them joined, for substring checks.
std::string TakeReportText();

// The log text written since the last call.
std::string TakeLog();

// The test clock: corvel's seconds source reads it.
void SetClock(unsigned long seconds);
void AdvanceClock(unsigned long seconds);
unsigned long Clock();

}  // namespace reftable_test

#endif  // TERNIX_CORVEL_REFTABLE_TESTS_REFTABLE_TEST_ENV_H
