// ternix reports runs | diff | export | html: the heap profiles stored
// beside the report texts. Reports are named by the id of their text in
// the message list (what `ternix reports list` shows).
#include <stdio.h>

#include <fstream>
#include <tuple>

#include "tools/ternix/cli.h"
#include "tools/ternix/cmd_profiles.h"
#include "tools/ternix/paths.h"
#include "tools/ternix/profile_export.h"
#include "tools/ternix/profile_html.h"
#include "tools/ternix/profile_view.h"
#include "tools/ternix/store.h"
#include "tools/ternix/store_profiles.h"
#include "tools/ternix/text.h"

namespace ternix {
namespace {

// Parses the arguments of the profile subcommands, opens the database and passes a ProfileStore
// over it to the handler of the chosen action. Reports are named by message id on the command
// line, so a handler first looks up the store's own report id and then loads the profile by it.
// The loaded profile goes with a symbolizer to the function that renders it as text, pprof, JSON
// or a page. Helpers return false with an error string, which the handlers turn into an exit code.
// Both a Store and the ProfileStore made from its handle live for the whole of a command.
constexpr char kHelp[] =
    "Usage: ternix reports runs [--db PATH]\n"
    "       ternix reports diff [--db PATH] [--limit N] ID_A ID_B\n"
    "       ternix reports diff [--db PATH] [--limit N] --run R\n"
    "       ternix reports export [--db PATH] ID --format pprof|folded|json [-o FILE]\n"
    "       ternix reports html [--db PATH] --run R -o PAGE.html\n"
    "\n"
    "The heap profile corvel sends with each report: every live stack with its\n"
    "return addresses, symbolised here (function, file:line, inlined frames) from\n"
    "the modules on disk; a module rebuilt or replaced since the run is named as\n"
    "such, never read for symbols. An ID is a report's id in 'reports list'.\n"
    "\n"
    "runs:   the tracked processes (run id, pid, start, executable, command line).\n"
    "diff:   stacks by growth between two reports of one run (bytes, blocks, new and\n"
    "        vanished stacks) with their frames; --run compares its first and last\n"
    "        report; --limit N shows the N largest changes (default 20, 0: all).\n"
    "export: pprof (gzipped protobuf for 'go tool pprof'), folded stacks (flame-graph\n"
    "        tools) or JSON; to FILE or standard output.\n"
    "html:   one page that works offline: live bytes over the run's reports, a flame\n"
    "        graph and the top stacks of its latest report.\n";

// A `run` of 0 means --run was not given, which is unambiguous because the parser accepts run ids
// from 1 up. The ids stay text until a handler checks them, so that errors can quote them as
// typed.
struct Args {
  std::string db_path;
  std::vector<std::string> ids;
  long long run = 0;
  long long limit = 20;
  std::string format;
  std::string output;
};

// Returns 0 to go on, -1 after printing the help, else the exit code of a usage error. It starts
// at 2 because argv[1] is the action. Options are not matched against the action here; each
// handler checks for the ones it needs.
int parse(const char* self, int argc, char** argv, Args* args) {
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    int matched;
    if (arg == "--help" || arg == "-h") {
      fputs(kHelp, stdout);
      return -1;
    } else if ((matched = option_value(argc, argv, &i, "--db", &value)) != 0) {
      // A nonzero `matched` means the option was recognised, a negative one that its value is
      // missing. The index is passed by address so that a value in the next argument can be
      // consumed with it.
      if (matched < 0 || value.empty()) return usage_error(self, "--db needs a path");
      args->db_path = value;
    } else if ((matched = option_value(argc, argv, &i, "--run", &value)) != 0) {
      if (matched < 0 || !parse_int(value, 1, 1ll << 62, &args->run)) return usage_error(self, "--run needs a run id");
    } else if ((matched = option_value(argc, argv, &i, "--limit", &value)) != 0) {
      if (matched < 0 || !parse_int(value, 0, 1ll << 40, &args->limit)) return usage_error(self, "--limit needs a number");
    } else if ((matched = option_value(argc, argv, &i, "--format", &value)) != 0) {
      if (matched < 0 || (value != "pprof" && value != "folded" && value != "json")) {
        return usage_error(self, "--format is pprof, folded or json");
      }
      args->format = value;
    } else if ((matched = option_value(argc, argv, &i, "-o", &value)) != 0 ||
               (matched = option_value(argc, argv, &i, "--output", &value)) != 0) {
      if (matched < 0 || value.empty()) return usage_error(self, "-o needs a file name");
      args->output = value;
    } else if (!arg.empty() && arg[0] != '-') {
      // Arguments without a leading dash are collected unchecked; how many are right depends on
      // the action.
      args->ids.push_back(arg);
    } else {
      return usage_error(self, "unexpected argument '" + arg + "'");
    }
  }
  return 0;
}

// Accepts 1 to 2^62 and leaves `*id` alone on failure. The detour through `value` is needed
// because parse_int fills a long long, which need not be the same type as int64_t.
bool message_id(const std::string& text, int64_t* id) {
  long long value;
  if (!parse_int(text, 1, 1ll << 62, &value)) return false;
  *id = value;
  return true;
}

// Goes from message id to report row to profile; `info->id` is the key for load(), not the message
// id. `error` must be empty on entry, since an empty one after a failed lookup is what tells "no
// profile" from a database error.
bool load_report(ProfileStore& profiles, int64_t message, heapprof::Profile* profile, ReportInfo* info,
                 std::string* error) {
  if (!profiles.report_of_message(message, info, error)) {
    if (error->empty()) *error = "report " + std::to_string(message) + " has no heap profile";
    return false;
  }
  return profiles.load(info->id, profile, error);
}

// Sends the bytes to standard output when no path or "-" is given, else replaces the file's
// contents. Binary mode matters because the gzipped pprof form is not text.
bool write_output(const std::string& path, const std::string& bytes, std::string* error) {
  if (path.empty() || path == "-") {
    fwrite(bytes.data(), 1, bytes.size(), stdout);
    return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A stream that failed to open stays in its failed state and write() does nothing, so this one
  // test reports that case too.
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

int runs(const char* self, ProfileStore& profiles) {
  std::vector<RunInfo> list;
  std::string error;
  if (!profiles.runs(&list, &error)) return fail(self, kExitFailure, error);
  // The header is printed with rows only: a database without runs gives no output and still
  // succeeds.
  if (!list.empty()) printf("%5s  %7s  %-23s  %7s  %s\n", "RUN", "PID", "STARTED", "REPORTS", "COMMAND");
  for (const RunInfo& run : list) {
    std::vector<ReportInfo> reports;
    profiles.reports_of(run.id, &reports, &error);
    std::string command;
    // Arguments are joined by single blanks without quoting, so the two arguments `a` and `b c`
    // show as `a b c`. A run without arguments falls back to its executable.
    for (const std::string& arg : run.argv) command += (command.empty() ? "" : " ") + arg;
    if (command.empty()) command = run.executable;
    printf("%5lld  %7d  %-23s  %7zu  %s\n", static_cast<long long>(run.id), run.pid,
           format_time_us(run.start_us).c_str(), reports.size(), terminal_safe(command).c_str());
  }
  return kExitOk;
}

// Both ways of naming the reports end in two store ids, `first` as the state before and `second`
// as the state after. With explicit ids the order typed decides which is which.
int diff(const char* self, ProfileStore& profiles, const Args& args) {
  std::string error;
  int64_t first = 0, second = 0;
  if (args.run != 0) {
    if (!args.ids.empty()) return usage_error(self, "give either two report ids or --run");
    std::vector<ReportInfo> reports;
    if (!profiles.reports_of(args.run, &reports, &error)) return fail(self, kExitFailure, error);
    // front() and back() need a non-empty list, and with a single report they would be the same
    // one, compared with itself.
    if (reports.size() < 2) {
      return fail(self, kExitFailure, "run " + std::to_string(args.run) + " has " + std::to_string(reports.size()) +
                                          " report(s) with a profile; a diff needs two");
    }
    // Relies on reports_of() returning the reports in order of time, oldest first.
    first = reports.front().id;
    second = reports.back().id;
  } else {
    int64_t a, b;
    if (args.ids.size() != 2 || !message_id(args.ids[0], &a) || !message_id(args.ids[1], &b)) {
      return usage_error(self, "diff needs two report ids, or --run R");
    }
    ReportInfo ia, ib;
    // The tuples carry pointers to `ia` and `ib`, so the loop fills the outer variables although
    // the tuples themselves are copies. `text` is the id as typed, for the message.
    for (auto [id, info, text] : {std::make_tuple(a, &ia, &args.ids[0]), std::make_tuple(b, &ib, &args.ids[1])}) {
      if (!profiles.report_of_message(id, info, &error)) {
        return fail(self, kExitFailure, error.empty() ? "report " + *text + " has no heap profile" : error);
      }
    }
    // Checked before loading, so that two profiles are not read just to be refused.
    if (ia.run_id != ib.run_id) {
      return fail(self, kExitFailure, "reports " + args.ids[0] + " and " + args.ids[1] +
                                          " come from different runs (" + std::to_string(ia.run_id) + " and " +
                                          std::to_string(ib.run_id) + ")");
    }
    first = ia.id;
    second = ib.id;
  }
  heapprof::Profile before, after;
  if (!profiles.load(first, &before, &error) || !profiles.load(second, &after, &error)) {
    return fail(self, kExitFailure, error);
  }
  symbolize::ModuleSymbolizer symbolizer;
  // A limit of 0 is handed on as it is and stands for all stacks.
  fputs(diff_text(before, after, static_cast<size_t>(args.limit), &symbolizer).c_str(), stdout);
  return kExitOk;
}

// Checks its arguments before touching the store. Without -o the result goes to standard output,
// so nothing else may be printed there.
int export_report(const char* self, ProfileStore& profiles, const Args& args) {
  int64_t id;
  if (args.ids.size() != 1 || !message_id(args.ids[0], &id)) return usage_error(self, "export needs one report id");
  if (args.format.empty()) return usage_error(self, "export needs --format pprof, folded or json");
  heapprof::Profile profile;
  ReportInfo info;
  std::string error;
  if (!load_report(profiles, id, &profile, &info, &error)) return fail(self, kExitFailure, error);
  // Declared before `symbols`, which is given a pointer to it, so it is destroyed after it.
  symbolize::ModuleSymbolizer symbolizer;
  ProfileSymbols symbols(profile, &symbolizer);
  std::string bytes;
  if (args.format == "pprof") {
    if (!gzip(pprof_message(profile, symbols), &bytes)) return fail(self, kExitFailure, "compression failed");
  } else if (args.format == "folded") {
    bytes = folded_text(profile, symbols);
  } else {
    // The parser admits three format names, so what is left here is json.
    bytes = json_text(profile, symbols);
  }
  if (!write_output(args.output, bytes, &error)) return fail(self, kExitFailure, error);
  return kExitOk;
}

// Unlike export, this insists on -o, though "-" still selects standard output through
// write_output().
int html(const char* self, ProfileStore& profiles, const Args& args) {
  if (args.run == 0) return usage_error(self, "html needs --run R");
  if (args.output.empty()) return usage_error(self, "html needs -o PAGE.html");
  std::string error;
  RunInfo run;
  // A false result with an empty error means the run does not exist; otherwise the store's own
  // error is shown.
  if (!profiles.run(args.run, &run, &error)) {
    return fail(self, kExitFailure, error.empty() ? "no run " + std::to_string(args.run) : error);
  }
  std::vector<ReportInfo> reports;
  if (!profiles.reports_of(args.run, &reports, &error)) return fail(self, kExitFailure, error);
  // Must come before back() below, which needs at least one report.
  if (reports.empty()) return fail(self, kExitFailure, "run " + std::to_string(args.run) + " has no profile");
  heapprof::Profile latest;
  if (!profiles.load(reports.back().id, &latest, &error)) return fail(self, kExitFailure, error);
  symbolize::ModuleSymbolizer symbolizer;
  ProfileSymbols symbols(latest, &symbolizer);
  // The page gets the rows of the run's reports but the loaded profile of the last one only, so a
  // long run does not mean loading each profile.
  if (!write_output(args.output, run_page(run, reports, latest, symbols, 20), &error)) {
    return fail(self, kExitFailure, error);
  }
  return kExitOk;
}

}  // namespace

// Falls back to the default path when none is given. On success the store stays open for the
// caller, who makes a ProfileStore of their own from its handle.
bool open_profile_store(Store* store, const std::string& db_path_given, std::string* error) {
  std::string db_path = db_path_given;
  if (db_path.empty() && !default_db_path(&db_path, error)) return false;
  if (!store->open(db_path, false, error)) return false;
  std::vector<RunInfo> probe;
  ProfileStore profiles(store->handle());
  // Listing the runs serves as the probe for the tables: tables without any rows still pass, with
  // an empty list.
  if (!profiles.runs(&probe, error)) {
    *error = "the database " + db_path + " has no heap profiles yet (it predates them; the next 'ternix collect' "
             "or 'ternix run' adds their tables)";
    return false;
  }
  return true;
}

// Expects argv[1] to hold an action that cmd_reports() has already checked.
int cmd_reports_profiles(int argc, char** argv) {
  const char* self = "reports";
  const std::string action = argv[1];
  Args args;
  int rc = parse(self, argc, argv, &args);
  // Negative means the help was shown, which counts as success; it must not leave as an exit code.
  if (rc < 0) return kExitOk;
  if (rc != 0) return rc;
  Store store;
  std::string error;
  if (!open_profile_store(&store, args.db_path, &error)) return fail(self, kExitFailure, error);
  ProfileStore profiles(store.handle());
  if (action == "runs") return runs(self, profiles);
  if (action == "diff") return diff(self, profiles, args);
  if (action == "export") return export_report(self, profiles, args);
  // Whatever is not named above ends here, so a new action sent on by cmd_reports() needs its own
  // branch before this line.
  return html(self, profiles, args);
}

// Needs an open store. A failed lookup or load gives an empty string and its error text is
// dropped.
std::string report_top_stacks(Store& store, int64_t message, size_t n) {
  ProfileStore profiles(store.handle());
  heapprof::Profile profile;
  ReportInfo info;
  std::string error;
  if (!load_report(profiles, message, &profile, &info, &error)) return "";
  symbolize::ModuleSymbolizer symbolizer;
  ProfileSymbols symbols(profile, &symbolizer);
  return top_stacks_text(profile, symbols, n);
}

}  // namespace ternix
