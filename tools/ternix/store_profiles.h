// Heap profiles in the message database, in tables SQL can query:
//
//   runs(id, pid, start_us, process, executable, cmdline)
//       one per tracked process (pid and start time tell reused pids apart);
//       cmdline holds the arguments separated by NUL bytes
//   run_modules(id, run_id, path, build_id, bias, start, end_)
//       the modules its profiles named (build_id in hexadecimal)
//   reports(id, run_id, message_id, time_us, now_seconds, total_bytes,
//           total_blocks, stacks_total, stacks_kept)
//       one per profile; message_id is the report text's row in messages
//       (NULL when the process ended between the profile and its text)
//   stacks(id, run_id, key, depth, frames)
//       one per distinct stack of a run; frames are "MODULE:OFFSET" words
//       (run_modules.id, hexadecimal ELF address), "-:ADDRESS" outside
//       every module, innermost first
//   stack_samples(report_id, stack_id, bytes, blocks, stamp)
//       bytes and blocks per stack per report
//
// e.g. the growth of every stack of run 3:
//   SELECT s.stack_id, r.time_us, s.bytes FROM stack_samples s
//     JOIN reports r ON r.id = s.report_id WHERE r.run_id = 3;
#ifndef TERNIX_TOOLS_TERNIX_STORE_PROFILES_H
#define TERNIX_TOOLS_TERNIX_STORE_PROFILES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "profile/heap_profile.h"

struct sqlite3;

namespace ternix {

// The schema step that adds the tables above (one transaction is the
// caller's). Idempotent.
bool add_profile_tables(sqlite3* db, std::string* error);

struct RunInfo {
  int64_t id = 0;
  int pid = 0;
  uint64_t start_us = 0;
  std::string process;
  std::string executable;
  std::vector<std::string> argv;
};

struct ReportInfo {
  int64_t id = 0;
  int64_t run_id = 0;
  int64_t message_id = 0;  // 0: the text never came
  uint64_t time_us = 0;
  uint64_t total_bytes = 0;
  uint64_t total_blocks = 0;
  uint64_t stacks_total = 0;
  uint64_t stacks_kept = 0;
};

// Writes and reads profiles through an open connection (the Store's).
class ProfileStore {
 public:
  explicit ProfileStore(sqlite3* db) : db_(db) {}

  // Stores a decoded profile (its run and modules found or added); the new
  // report's id in *report_id. Inside the caller's transaction.
  bool add(const heapprof::Profile& profile, int64_t* report_id, std::string* error);
  // Ties a report to the row of its text in messages.
  bool link_message(int64_t report_id, int64_t message_id, std::string* error);

  bool runs(std::vector<RunInfo>* out, std::string* error);
  bool run(int64_t run_id, RunInfo* out, std::string* error);
  // The run's reports, oldest first.
  bool reports_of(int64_t run_id, std::vector<ReportInfo>* out, std::string* error);
  // False with an empty error when there is no such report.
  bool report(int64_t report_id, ReportInfo* out, std::string* error);
  bool report_of_message(int64_t message_id, ReportInfo* out, std::string* error);
  // The report's profile rebuilt: its run's modules, its stacks (largest
  // first) with their frames.
  bool load(int64_t report_id, heapprof::Profile* out, std::string* error);

 private:
  sqlite3* db_;
};

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_STORE_PROFILES_H
