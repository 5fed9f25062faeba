// ternix reports list | show: reads the database.
#include <stdio.h>

#include "tools/ternix/cli.h"
#include "tools/ternix/cmd_profiles.h"
#include "tools/ternix/paths.h"
#include "tools/ternix/printer.h"
#include "tools/ternix/store.h"
#include "tools/ternix/store_profiles.h"

namespace ternix {
namespace {

constexpr char kHelp[] =
    "Usage: ternix reports list [--db PATH] [--pid PID] [--process NAME]\n"
    "                           [--level N] [--limit N] [--run R]\n"
    "       ternix reports show [--db PATH] ID\n"
    "       ternix reports runs | diff | export | html ...  (see 'ternix reports diff --help')\n"
    "\n"
    "list: one line per stored message (id, time, pid, process, level, first\n"
    "      line), oldest first; the last 100 unless --limit (0: all); with --run,\n"
    "      the heap reports of run R ('ternix reports runs').\n"
    "show: one message in full.\n"
    "\n"
    "  --db PATH  the database (default: $XDG_DATA_HOME/ternix/reports.db, else\n"
    "             ~/.local/share/ternix/reports.db)\n";

// The report texts of run `run` that pass the filter, oldest first.
bool run_reports(const std::string& db_path, long long run, const MessageFilter& filter, std::vector<Message>* rows,
                 std::string* error) {
  Store store;
  if (!open_profile_store(&store, db_path, error)) return false;
  ProfileStore profiles(store.handle());
  std::vector<ReportInfo> reports;
  if (!profiles.reports_of(run, &reports, error)) return false;
  for (const ReportInfo& report : reports) {
    Message message;
    if (report.message_id == 0 || !store.get(report.message_id, &message, error)) continue;
    if ((filter.pid == 0 || message.pid == filter.pid) && (filter.process.empty() || message.process == filter.process) &&
        (filter.level < 0 || message.level == filter.level)) {
      rows->push_back(message);
    }
  }
  if (filter.limit > 0 && rows->size() > size_t(filter.limit)) rows->erase(rows->begin(), rows->end() - filter.limit);
  error->clear();
  return true;
}

}  // namespace

int cmd_reports(int argc, char** argv) {
  const char* self = "reports";
  if (argc < 2) return usage_error(self, "list or show?");
  std::string action = argv[1];
  if (action == "--help" || action == "-h") {
    fputs(kHelp, stdout);
    return kExitOk;
  }
  if (action == "runs" || action == "diff" || action == "export" || action == "html") {
    return cmd_reports_profiles(argc, argv);
  }
  if (action != "list" && action != "show") return usage_error(self, "unknown action '" + action + "'");
  long long run = 0;
  MessageFilter filter;
  filter.limit = 100;
  std::string db_path, error, id_text;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    long long number;
    int matched;
    if (arg == "--help" || arg == "-h") {
      fputs(kHelp, stdout);
      return kExitOk;
    } else if ((matched = option_value(argc, argv, &i, "--db", &value)) != 0) {
      if (matched < 0 || value.empty()) return usage_error(self, "--db needs a path");
      db_path = value;
    } else if (action == "list" && (matched = option_value(argc, argv, &i, "--pid", &value)) != 0) {
      if (matched < 0 || !parse_int(value, 1, 0x7fffffff, &number)) return usage_error(self, "--pid needs a process id");
      filter.pid = int(number);
    } else if (action == "list" && (matched = option_value(argc, argv, &i, "--process", &value)) != 0) {
      if (matched < 0 || value.empty()) return usage_error(self, "--process needs a name");
      filter.process = value;
    } else if (action == "list" && (matched = option_value(argc, argv, &i, "--level", &value)) != 0) {
      if (matched < 0 || !parse_int(value, 0, 0x7fffffff, &number)) return usage_error(self, "--level needs a number");
      filter.level = int(number);
    } else if (action == "list" && (matched = option_value(argc, argv, &i, "--limit", &value)) != 0) {
      if (matched < 0 || !parse_int(value, 0, 1ll << 40, &number)) return usage_error(self, "--limit needs a number");
      filter.limit = number;
    } else if (action == "list" && (matched = option_value(argc, argv, &i, "--run", &value)) != 0) {
      if (matched < 0 || !parse_int(value, 1, 1ll << 62, &run)) return usage_error(self, "--run needs a run id");
    } else if (action == "show" && id_text.empty() && arg[0] != '-') {
      id_text = arg;
    } else {
      return usage_error(self, "unexpected argument '" + arg + "'");
    }
  }
  long long id = 0;
  if (action == "show" && !parse_int(id_text, 1, 1ll << 62, &id)) {
    return usage_error(self, id_text.empty() ? "which message? give its ID" : "'" + id_text + "' is not a message id");
  }
  if (db_path.empty() && !default_db_path(&db_path, &error)) return fail(self, kExitFailure, error);
  Store store;
  if (!store.open(db_path, false, &error)) return fail(self, kExitFailure, error);
  if (action == "show") {
    Message message;
    if (!store.get(id, &message, &error)) {
      return fail(self, kExitFailure, error.empty() ? "no message " + id_text + " in " + db_path : error);
    }
    std::string text = format_message(message);
    if (message.repaired) text += "(the sender's text was not valid UTF-8; shown repaired, kept as sent)\n";
    fwrite(text.data(), 1, text.size(), stdout);
    return kExitOk;
  }
  std::vector<Message> rows;
  if (run != 0) {
    if (!run_reports(db_path, run, filter, &rows, &error)) return fail(self, kExitFailure, error);
  } else if (!store.list(filter, &rows, &error)) {
    return fail(self, kExitFailure, error);
  }
  if (!rows.empty()) printf("%6s  %-23s  %7s  %-16s  %5s  %s\n", "ID", "TIME", "PID", "PROCESS", "LEVEL", "TEXT");
  for (const Message& row : rows) fputs(format_summary(row).c_str(), stdout);
  return kExitOk;
}

}  // namespace ternix
