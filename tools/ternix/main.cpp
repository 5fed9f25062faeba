// ternix: runs programs under the heap trackers, collects what they report
// and reads it back.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "tools/ternix/cli.h"
#include "tools/ternix/lib_version.h"

namespace {

// Goes to stdout when asked for and to stderr when the command is missing. The command names and
// exit statuses listed here are a promise to users, so a change to the dispatch in main needs one
// here too.
constexpr char kHelp[] =
    "Usage: ternix COMMAND [OPTIONS] [ARGS]\n"
    "\n"
    "Native-heap diagnostics: run a program with the heap trackers preloaded and\n"
    "read what they report.\n"
    "\n"
    "Commands:\n"
    "  run PROGRAM [ARGS...]  run PROGRAM with libternix (and corvel or fennick)\n"
    "                         preloaded; show and store what it reports\n"
    "  collect                receive and store the reports of tracked programs\n"
    "  report PID             ask corvel in process PID for a heap report (signal 51)\n"
    "  restart PID            restart corvel's tracking in process PID (signal 50)\n"
    "  stats PID              ask fennick in process PID for statistics (signal 56)\n"
    "  reports list           list stored messages\n"
    "  reports show ID        show one stored message in full\n"
    "  reports prune          delete the oldest stored messages\n"
    "  reports runs | diff | export | html\n"
    "                         heap profiles: tracked runs, growth between reports,\n"
    "                         pprof/folded/JSON, an offline page\n"
    "  getprop NAME           print a property of the property file\n"
    "  setprop NAME VALUE     set a property in the property file\n"
    "\n"
    "'ternix COMMAND --help' describes each command; 'ternix --version' prints the\n"
    "version and the commit it was built from.\n"
    "Exit status: 0 on success, 1 on failure, 2 for a usage error; 'run' ends with\n"
    "the program's own status (128 + N when signal N killed it).\n";

}  // namespace

// Chooses a command by the first argument alone and returns the command's result as the exit
// status. An ignored SIGPIPE stays ignored across fork and exec, which concerns any command that
// starts a program.
int main(int argc, char** argv) {
  // A collector or a client whose peer goes away must see EPIPE, not die.
  signal(SIGPIPE, SIG_IGN);
  // Also guarantees that argv[1] exists for the lines below.
  if (argc < 2) {
    fputs(kHelp, stderr);
    return ternix::kExitUsage;
  }
  std::string command = argv[1];
  // Looks at the first argument only, so "ternix run --help" still reaches cmd_run.
  if (command == "--help" || command == "-h" || command == "help") {
    fputs(kHelp, stdout);
    return ternix::kExitOk;
  }
  if (command == "--version" || command == "version") {
    printf("ternix %s (commit %s)\n", ternix::tool_version(), ternix::tool_commit());
    return ternix::kExitOk;
  }
  // Drops the program name, so each command finds its own name at index 0: "ternix report 1234"
  // arrives as 2 arguments, "report" and "1234".
  int sub_argc = argc - 1;
  char** sub_argv = argv + 1;
  if (command == "collect") return ternix::cmd_collect(sub_argc, sub_argv);
  if (command == "run") return ternix::cmd_run(sub_argc, sub_argv);
  // One function serves all three and can tell them apart by sub_argv[0].
  if (command == "report" || command == "restart" || command == "stats") {
    return ternix::cmd_signal(sub_argc, sub_argv);
  }
  if (command == "reports") return ternix::cmd_reports(sub_argc, sub_argv);
  if (command == "getprop") return ternix::cmd_getprop(sub_argc, sub_argv);
  if (command == "setprop") return ternix::cmd_setprop(sub_argc, sub_argv);
  // Reached only when no name matched; options before the command end up here too.
  fprintf(stderr, "ternix: unknown command '%s'\nTry 'ternix --help'.\n", command.c_str());
  return ternix::kExitUsage;
}
