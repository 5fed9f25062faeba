// ternix reports list | show | prune: reads (and prunes) the database; runs,
// diff, export and html are cmd_profiles.cpp's.
#include <stdio.h>
#include <time.h>

#include "tools/ternix/checkpointer.h"
#include "tools/ternix/cli.h"
#include "tools/ternix/cmd_profiles.h"
#include "tools/ternix/collector.h"
#include "tools/ternix/paths.h"
#include "tools/ternix/printer.h"
#include "tools/ternix/store.h"
#include "tools/ternix/store_profiles.h"

namespace ternix {
namespace {

// Validates the action, then either hands the whole command line to cmd_reports_profiles() or
// parses it into a Request for list, show or prune. The database path is resolved once and stored
// in the Request. List and show read through a store opened by cmd_reports(), while prune opens
// its own for writing, and a list limited to one run opens a second one that also has the profile
// tables. Handlers print their result to standard output and return the exit code.
constexpr char kHelp[] =
    "Usage: ternix reports list [--db PATH] [--pid PID] [--process NAME]\n"
    "                           [--level N] [--since TIME] [--limit N] [--run R]\n"
    "                           [--json]\n"
    "       ternix reports show [--db PATH] [--json] ID\n"
    "       ternix reports prune [--db PATH] [--max-size SIZE] [--max-age AGE]\n"
    "       ternix reports runs | diff | export | html ...  (see 'ternix reports diff --help')\n"
    "\n"
    "list:  one line per stored message (id, time, pid, process, level, first\n"
    "       line), oldest first; the last 100 unless --limit (0: all); with\n"
    "       --run, the heap reports of run R ('ternix reports runs').\n"
    "show:  one message in full.\n"
    "prune: deletes the oldest messages until the database holds at most SIZE\n"
    "       (default 256M, as the collector keeps it) and none is older than\n"
    "       AGE; the space is reused by later messages.\n"
    "\n"
    "  --db PATH      the database (default: $XDG_DATA_HOME/ternix/reports.db,\n"
    "                 else ~/.local/share/ternix/reports.db)\n"
    "  --pid PID      messages of process PID (the kernel's pid of the sender)\n"
    "  --since TIME   messages received at TIME or later: an age (90s, 10m, 2h,\n"
    "                 7d: that long ago) or a date and time, local unless it\n"
    "                 ends in Z (2026-12-18, 2026-12-18 10:30,\n"
    "                 2026-12-18T10:30:00Z)\n"
    "  --json         list: a JSON array, one object per message (id, time_us,\n"
    "                 received_us, pid, claimed_pid, tid, level, kind, process,\n"
    "                 summary, repaired); show: the object with its text\n"
    "  --max-size SIZE  bytes, or with K, M, G (0: no bound)\n"
    "  --max-age AGE    90s, 10m, 2h, 7d\n"
    "\n"
    "A message whose frames named another pid than the sender's shows that\n"
    "claim beside it.\n";

// Real time in microseconds since the epoch, because it is compared with stored receive times and
// calendar dates. For example, 5 s and 2500 ns give 5000002.
uint64_t wall_us() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
}

// What the command line asked for. A `run` of 0 means no --run, as ids start at 1. `id_text` stays
// as typed so that messages can quote it.
struct Request {
  std::string action;
  std::string db_path;
  std::string id_text;
  MessageFilter filter;
  long long run = 0;
  bool json = false;
  Retention retention = default_retention();
};

// 0 when `argv[*i]` was taken, else the exit code.
int parse_option(int argc, char** argv, int* i, Request* request) {
  const char* self = "reports";
  const std::string arg = argv[*i];
  // Each option below is tied to its actions by these flags, so one given to the wrong action,
  // such as `prune --json`, falls through to the unexpected-argument error.
  const bool list = request->action == "list", show = request->action == "show", prune = request->action == "prune";
  std::string value;
  long long number;
  int matched;
  if ((matched = option_value(argc, argv, i, "--db", &value)) != 0) {
    if (matched < 0 || value.empty()) return usage_error(self, "--db needs a path");
    request->db_path = value;
  } else if ((list || show) && arg == "--json") {
    request->json = true;
  } else if (list && (matched = option_value(argc, argv, i, "--pid", &value)) != 0) {
    // The upper bound is the largest 32-bit int, so the narrowing cast below keeps the value.
    if (matched < 0 || !parse_int(value, 1, 0x7fffffff, &number)) return usage_error(self, "--pid needs a process id");
    request->filter.pid = int(number);
  } else if (list && (matched = option_value(argc, argv, i, "--process", &value)) != 0) {
    if (matched < 0 || value.empty()) return usage_error(self, "--process needs a name");
    request->filter.process = value;
  } else if (list && (matched = option_value(argc, argv, i, "--level", &value)) != 0) {
    // 0 is a level one can ask for, which is why a negative level, not 0, stands for no filter.
    if (matched < 0 || !parse_int(value, 0, 0x7fffffff, &number)) return usage_error(self, "--level needs a number");
    request->filter.level = int(number);
  } else if (list && (matched = option_value(argc, argv, i, "--limit", &value)) != 0) {
    if (matched < 0 || !parse_int(value, 0, 1ll << 40, &number)) return usage_error(self, "--limit needs a number");
    request->filter.limit = number;
  } else if (list && (matched = option_value(argc, argv, i, "--run", &value)) != 0) {
    if (matched < 0 || !parse_int(value, 1, 1ll << 62, &request->run)) return usage_error(self, "--run needs a run id");
  } else if (list && (matched = option_value(argc, argv, i, "--since", &value)) != 0) {
    // An age is turned into an absolute time here, counted back from the present, so the filter
    // holds one kind of value.
    if (matched < 0 || !parse_time(value, wall_us(), &request->filter.since_us)) {
      return usage_error(self, "--since needs a time: 10m, 2h, 1d, 2026-12-18 or 2026-12-18 10:30[:00][Z]");
    }
  } else if (prune && (matched = option_value(argc, argv, i, "--max-size", &value)) != 0) {
    if (matched < 0 || !parse_size(value, &request->retention.max_bytes)) {
      return usage_error(self, "--max-size needs a size: bytes, or with K, M or G");
    }
  } else if (prune && (matched = option_value(argc, argv, i, "--max-age", &value)) != 0) {
    if (matched < 0 || !parse_age(value, &request->retention.max_age_us)) {
      return usage_error(self, "--max-age needs an age: 90s, 10m, 2h or 7d");
    }
  } else if (show && request->id_text.empty() && arg[0] != '-') {
    // Taken once: with `id_text` filled, a second ID reaches the error below.
    request->id_text = arg;
  } else {
    return usage_error(self, "unexpected argument '" + arg + "'");
  }
  return 0;
}

// The report texts of run `run` that pass the filter, oldest first.
bool run_reports(const std::string& db_path, long long run, const MessageFilter& filter, std::vector<Message>* rows,
                 std::string* error) {
  Store store;
  // Opens a store of its own through the helper that also checks for the profile tables, so an
  // older database gets a telling message.
  if (!open_profile_store(&store, db_path, error)) return false;
  ProfileStore profiles(store.handle());
  std::vector<ReportInfo> reports;
  if (!profiles.reports_of(run, &reports, error)) return false;
  for (const ReportInfo& report : reports) {
    Message message;
    // Reports without a stored message, or whose message can no longer be fetched, are left out
    // instead of failing the list.
    if (report.message_id == 0 || !store.get(report.message_id, &message, error)) continue;
    // These rows do not come from Store::list(), so the filter is applied by hand. A pid of 0, an
    // empty process and a negative level match everything; the conditions that are set must all
    // hold.
    if ((filter.pid == 0 || message.pid == filter.pid) && (filter.process.empty() || message.process == filter.process) &&
        (filter.level < 0 || message.level == filter.level) && message.received_us >= filter.since_us) {
      rows->push_back(message);
    }
  }
  // Trims from the front to keep the latest matches: with 130 rows and a limit of 100, the first
  // 30 go. It runs after the filter, so the limit counts matching rows; 0 keeps all.
  if (filter.limit > 0 && rows->size() > size_t(filter.limit)) rows->erase(rows->begin(), rows->end() - filter.limit);
  // A skipped message may have left its text in `error`, which must not accompany a success.
  error->clear();
  return true;
}

// Prints one message. A failed get() with an empty error means there is no such id.
int show(Store* store, const Request& request, int64_t id) {
  Message message;
  std::string error;
  if (!store->get(id, &message, &error)) {
    return fail("reports", kExitFailure,
                error.empty() ? "no message " + request.id_text + " in " + request.db_path : error);
  }
  if (request.json) {
    printf("%s\n", format_json(message, true).c_str());
    return kExitOk;
  }
  std::string text = format_message(message);
  if (message.repaired) text += "(the sender's text was not valid UTF-8; shown repaired, kept as sent)\n";
  // Written by length, so a NUL byte or a percent sign in the message has no effect on the output.
  fwrite(text.data(), 1, text.size(), stdout);
  return kExitOk;
}

// With --run the rows come from run_reports() and `store` is not used; either way they are printed
// by the same code.
int list(Store* store, const Request& request) {
  std::vector<Message> rows;
  std::string error;
  if (request.run != 0) {
    if (!run_reports(request.db_path, request.run, request.filter, &rows, &error)) {
      return fail("reports", kExitFailure, error);
    }
  } else if (!store->list(request.filter, &rows, &error)) {
    return fail("reports", kExitFailure, error);
  }
  if (request.json) {
    fputs("[", stdout);
    // The comma goes before each object except the first, so none trails the last. Rows A and B
    // give `[`, `A,`, `B` and `]` on four lines; no rows give `[]` on one.
    for (size_t i = 0; i < rows.size(); ++i) printf("%s\n%s", i ? "," : "", format_json(rows[i], false).c_str());
    fputs(rows.empty() ? "]\n" : "\n]\n", stdout);
    return kExitOk;
  }
  if (!rows.empty()) printf("%6s  %-23s  %7s  %-16s  %5s  %s\n", "ID", "TIME", "PID", "PROCESS", "LEVEL", "TEXT");
  for (const Message& row : rows) fputs(format_summary(row).c_str(), stdout);
  return kExitOk;
}

// Deletes by size and age, then reports what is left.
int prune(const Request& request) {
  Store store;
  std::string error;
  // The collector makes the database; pruning never does.
  if (!store.open_for_writing(request.db_path, &error)) {
    return fail("reports", kExitFailure, error);
  }
  uint64_t removed = 0, used = 0;
  // The size is asked for after the deletion, so the figure printed is what remains.
  if (!store.prune(request.retention, wall_us(), &removed, &error) || !store.used_bytes(&used, &error)) {
    return fail("reports", kExitFailure, error);
  }
  // The log keeps the deleted pages until a checkpoint; a busy collector
  // may hold it back, which is no failure: its own checkpoints follow.
  if (!truncate_wal(request.db_path, &error)) fprintf(stderr, "ternix reports: %s\n", error.c_str());
  // Dividing by 2^20 gives MiB: 3145728 bytes print as 3.0.
  printf("pruned %llu message(s); the messages take %.1f MiB\n", static_cast<unsigned long long>(removed),
         double(used) / (1 << 20));
  return kExitOk;
}

}  // namespace

// Checks go from cheap to costly: action, options, ID, path, and only then the database is opened,
// so a usage error never touches it.
int cmd_reports(int argc, char** argv) {
  const char* self = "reports";
  if (argc < 2) return usage_error(self, "list, show, prune, runs, diff, export or html?");
  Request request;
  request.action = argv[1];
  if (request.action == "--help" || request.action == "-h") {
    fputs(kHelp, stdout);
    return kExitOk;
  }
  if (request.action == "runs" || request.action == "diff" || request.action == "export" ||
      request.action == "html") {
    // Handed over before any option is parsed, because these actions have their own options and
    // help text.
    return cmd_reports_profiles(argc, argv);
  }
  if (request.action != "list" && request.action != "show" && request.action != "prune") {
    return usage_error(self, "unknown action '" + request.action + "'");
  }
  // Set ahead of the loop so that --limit can replace it, also with 0.
  request.filter.limit = 100;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fputs(kHelp, stdout);
      return kExitOk;
    }
    // The index goes by address because an option may consume the argument after it. Any nonzero
    // code ends the command.
    if (int code = parse_option(argc, argv, &i, &request)) return code;
  }
  long long id = 0;
  // Checked after the loop, since the ID may come before or after the options.
  if (request.action == "show" && !parse_int(request.id_text, 1, 1ll << 62, &id)) {
    return usage_error(self, request.id_text.empty() ? "which message? give its ID"
                                                     : "'" + request.id_text + "' is not a message id");
  }
  std::string error;
  // The default is written back into the request, so the handlers and their messages use the path
  // really opened.
  if (request.db_path.empty() && !default_db_path(&request.db_path, &error)) return fail(self, kExitFailure, error);
  // Must come before the open below, as prune() opens the database itself, for writing.
  if (request.action == "prune") return prune(request);
  Store store;
  if (!store.open(request.db_path, false, &error)) return fail(self, kExitFailure, error);
  return request.action == "show" ? show(&store, request, id) : list(&store, request);
}

}  // namespace ternix
