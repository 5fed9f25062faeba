// ternix collect: the collector in the foreground.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "tools/ternix/cli.h"
#include "tools/ternix/collector.h"
#include "tools/ternix/paths.h"

namespace ternix {
namespace {

// Printed as is by --help. The options, defaults and exit behaviour described here are written by
// hand, so a change to the option chain in cmd_collect needs the same change in this text.
constexpr char kHelp[] =
    "Usage: ternix collect [--socket-dir DIR] [--db PATH] [--max-size SIZE]\n"
    "                      [--max-age AGE] [--allow-uid UID|NAME]...\n"
    "                      [--allow-group GID|NAME]... [--quiet]\n"
    "\n"
    "Receives the messages of tracked programs (heap reports, statistics lines,\n"
    "crash dumps) and stores each one in an SQLite database; shows them as they\n"
    "arrive unless --quiet. Runs in the foreground until SIGINT or SIGTERM;\n"
    "everything received is committed before it ends.\n"
    "\n"
    "  --socket-dir DIR  where the socket lives (default: $TERNIX_RUNTIME_DIR,\n"
    "                    else $XDG_RUNTIME_DIR/ternix, else /tmp/ternix-UID);\n"
    "                    made with mode 0700 when missing; refused when another\n"
    "                    user owns it or others may write to it\n"
    "  --db PATH         the database (default: $XDG_DATA_HOME/ternix/reports.db,\n"
    "                    else ~/.local/share/ternix/reports.db)\n"
    "  --max-size SIZE   keep the messages within SIZE: bytes, or with K, M or G\n"
    "                    (default 256M; 0: no bound); the oldest go first\n"
    "  --max-age AGE     delete messages older than AGE (90s, 10m, 2h, 7d;\n"
    "                    default: keep them)\n"
    "  --allow-uid UID|NAME    also accept processes running as this user\n"
    "                    (repeatable), e.g. the workers of a server started as\n"
    "                    root that drop to nobody\n"
    "  --allow-group GID|NAME  also accept processes of this group, as their\n"
    "                    primary or a supplementary group (repeatable)\n"
    "  --quiet           store without showing\n"
    "\n"
    "Only processes of the same user (or root) are accepted, and those that\n"
    "--allow-uid and --allow-group admit, as the kernel tells who is connected\n"
    "(SO_PEERCRED); a refused process is logged once per uid. To let admitted\n"
    "users reach the socket, the socket folder becomes searchable, not\n"
    "readable: by the group alone when one --allow-group is all (the folder is\n"
    "given that group, the socket is 0660), by everyone otherwise (the socket\n"
    "is 0666, the credential check admits). The folders above it must be\n"
    "searchable too (a warning says when they are not).\n"
    "A message is stored under the kernel's pid of its sender; a sender that\n"
    "claims another pid has the claim kept (and shown) beside it.\n";

// Non-null from a successful start until run() has returned. A signal handler receives no context
// of its own, so it finds the collector through this pointer.
Collector* g_running = nullptr;

// Asks the collector to stop instead of ending the process, so run() can return and cmd_collect
// can finish normally. With no collector running the signal is ignored.
void on_stop_signal(int) {
  if (g_running) g_running->stop();
}

}  // namespace

// Reads the options, fills in the defaults, starts the collector and blocks in run() until a
// signal stops it. A faulty command line gives kExitUsage, a failing default path or start gives
// kExitFailure, and a run that was stopped gives kExitOk.
int cmd_collect(int argc, char** argv) {
  const char* self = "collect";
  // An empty socket_dir or db_path means "not given" until the defaults are filled in after the
  // loop.
  CollectorOptions options;
  std::string error;
  // Starts at 1 because argv[0] is the subcommand's name. The matchers move i onto a separate
  // value themselves, so the ++i here lands on the next option.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    // Holds the answer of the matcher tried last. Zero passes the argument on to the next branch;
    // both 1 and -1 end the chain, so each branch must test for -1 before it uses the value.
    int matched;
    if (arg == "--help" || arg == "-h") {
      fputs(kHelp, stdout);
      return kExitOk;
    } else if (arg == "--quiet" || arg == "-q") {
      options.quiet = true;
    } else if ((matched = admission_option(argc, argv, &i, &options.admission, &error)) != 0) {
      // The message already names the option, so it is passed on unchanged. Admitted ids pile up
      // over repeated options, whereas a repeated --db or --socket-dir replaces the earlier value.
      if (matched < 0) return usage_error(self, error);
    } else if ((matched = option_value(argc, argv, &i, "--socket-dir", &value)) != 0) {
      // "--socket-dir=" matches with an empty value; without this test it would silently select
      // the default directory.
      if (matched < 0 || value.empty()) return usage_error(self, "--socket-dir needs a directory");
      options.socket_dir = value;
    } else if ((matched = option_value(argc, argv, &i, "--db", &value)) != 0) {
      if (matched < 0 || value.empty()) return usage_error(self, "--db needs a path");
      options.db_path = value;
    } else if ((matched = option_value(argc, argv, &i, "--max-size", &value)) != 0) {
      // The test for a missing value comes first, so parse_size never sees a value that was not
      // given.
      if (matched < 0 || !parse_size(value, &options.retention.max_bytes)) {
        return usage_error(self, "--max-size needs a size: bytes, or with K, M or G");
      }
    } else if ((matched = option_value(argc, argv, &i, "--max-age", &value)) != 0) {
      // The unit is required: "--max-age 10" is refused, "--max-age 10m" stores 600000000
      // microseconds.
      if (matched < 0 || !parse_age(value, &options.retention.max_age_us)) {
        return usage_error(self, "--max-age needs an age: 90s, 10m, 2h or 7d");
      }
    } else {
      return usage_error(self, "unexpected argument '" + arg + "'");
    }
  }
  // The default is worked out only when no directory was given, so a failure there can't stop a
  // run that names its own. It counts as a failure, not a usage error, since the command line
  // itself was well formed.
  if (options.socket_dir.empty() && !default_runtime_dir(&options.socket_dir, &error)) {
    return fail(self, kExitFailure, error);
  }
  // Checked after the default is in place, so a relative directory that came from the default is
  // refused as well.
  if (options.socket_dir[0] != '/') return usage_error(self, "--socket-dir must be an absolute path");
  if (options.db_path.empty() && !default_db_path(&options.db_path, &error)) {
    return fail(self, kExitFailure, error);
  }
  Collector collector;
  if (!collector.start(options, &error)) return fail(self, kExitFailure, error);
  // Set before the handlers are installed: a signal that found it null would be swallowed, and
  // run() would go on as if nothing had happened.
  g_running = &collector;
  // Zeroed, so sa_flags lacks SA_RESTART, and a system call interrupted by one of these signals
  // may fail with EINTR instead of being resumed.
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Closing the terminal thus ends the collector in the same orderly way as SIGINT, where the
  // default action would kill it at once.
  sigaction(SIGHUP, &action, nullptr);
  fprintf(stderr, "ternix collect: listening on %s, storing into %s\n",
          collector.socket_path().c_str(), options.db_path.c_str());
  collector.run();
  // The handlers stay installed after this point. Clearing the pointer makes a late signal
  // harmless once the local collector has been destroyed on return.
  g_running = nullptr;
  fprintf(stderr, "ternix collect: stopped; %llu message(s) stored\n",
          static_cast<unsigned long long>(collector.stored()));
  return kExitOk;
}

}  // namespace ternix
