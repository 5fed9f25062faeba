// The pure parts of "ternix run": its command line, the run's property
// file and the environment of the tracked program.
#ifndef TERNIX_TOOLS_TERNIX_RUN_OPTIONS_H
#define TERNIX_TOOLS_TERNIX_RUN_OPTIONS_H

#include <string>
#include <utility>
#include <vector>

#include "tools/ternix/admission.h"

namespace ternix {

struct RunOptions {
  bool corvel = false;
  bool fennick = false;
  bool report_at_exit = false;
  bool quiet = false;
  double report_every = 0;  // seconds; 0: never
  std::string db_path;
  Admission admission;  // --allow-uid, --allow-group: for the run's own collector
  std::vector<std::pair<std::string, std::string>> properties;  // --set, in order
  std::vector<std::string> command;                            // PROGRAM ARGS...
};

enum class ParseResult { kRun, kHelp, kUsage };

// On kUsage, `*error` says what is wrong.
ParseResult parse_run_options(int argc, char** argv, RunOptions* options, std::string* error);

// A property name and value the property file can hold and give back
// unchanged; false with the reason otherwise.
bool valid_property(const std::string& name, const std::string& value, std::string* error);

// The properties some component reads (the plug-ins, the host).
const std::vector<std::string>& known_properties();
// Empty when a component reads `name`; else a warning that none does, with
// the known name it most likely meant to be.
std::string unknown_property_warning(const std::string& name);

// True when the file open at `fd` is safe to take properties from: no one
// but its owner may write it, and the owner is us or root (the host ignores
// any other property file).
bool trusted_property_file(int fd);

// The definitions of the user's property file (`inherited`, its text),
// then "persist.track.malloc.program=<program's base name>" (unless --set
// gives it) and the --set lines; the last of equal names wins.
std::string property_file_text(const RunOptions& options, const std::string& inherited = "");

// The property file the user's programs read: $TERNIX_PROPERTY_FILE, else
// $XDG_CONFIG_HOME/ternix/properties, else ~/.config/ternix/properties;
// empty when none can be named.
std::string user_property_file();

// How a program that a signal ended ended, for its user:
// "killed by signal 26 (SIGVTALRM)"; empty when it exited.
std::string end_of_program(int wait_status);
// "SIGVTALRM", "SIGRTMIN+2".
std::string signal_name(int signal);

// The base name of `program` as the host will see it (argv[0]).
std::string program_base_name(const std::string& program);

// `environment` with every NAME=... of `overrides` replaced or added.
std::vector<std::string> with_overrides(const std::vector<std::string>& environment,
                                        const std::vector<std::pair<std::string, std::string>>& overrides);

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_RUN_OPTIONS_H
