// ternix getprop | setprop: the property file the plug-ins read.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/properties.h"
#include "tools/ternix/cli.h"
#include "tools/ternix/run_options.h"

namespace ternix {
namespace {

// Reads or sets one property through property_get() and property_set(). Both commands share one
// parser, which is told how many positional arguments to expect and hands back an exit code when
// the command should stop. The choice of file travels through the environment variable
// TERNIX_PROPERTY_FILE rather than a parameter, so parsing has to come before any property call.
constexpr char kGetHelp[] =
    "Usage: ternix getprop [--file PATH] NAME\n"
    "\n"
    "Prints the value of property NAME; exits with 1 when it is not set.\n"
    "The property file is PATH, else $TERNIX_PROPERTY_FILE, else\n"
    "$XDG_CONFIG_HOME/ternix/properties (~/.config/ternix/properties).\n";

constexpr char kSetHelp[] =
    "Usage: ternix setprop [--file PATH] NAME VALUE\n"
    "\n"
    "Sets property NAME to VALUE (at most 91 characters, one line) in the\n"
    "property file: PATH, else $TERNIX_PROPERTY_FILE (their folder must\n"
    "exist), else $XDG_CONFIG_HOME/ternix/properties\n"
    "(~/.config/ternix/properties, folders made as needed).\n"
    "Plug-ins read their properties when a program starts, and ignore a\n"
    "property file that another user could write.\n"
    "\n"
    "Properties read: persist.track.malloc.program (the programs to track,\n"
    "comma-separated), persist.fennick.wildcard, persist.fennick.check_poison,\n"
    "persist.corvel.start_cpu_ms, and corvel's thresholds\n"
    "zd.heap.qualified.object_size, zd.heap.qualified.object_duration,\n"
    "zd.heap.character.alloc_size, zd.heap.report.total_size,\n"
    "zd.heap.report.total_incremental, zd.heap.report.object_size.\n"
    "Another name is set with a warning.\n";

// Collects NAME [VALUE] and --file; false after printing help or an error.
bool parse(int argc, char** argv, const char* help, size_t wanted, std::vector<std::string>* args,
           int* exit_code) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    int matched;
    if (arg == "--help" || arg == "-h") {
      fputs(help, stdout);
      *exit_code = kExitOk;
      return false;
    } else if ((matched = option_value(argc, argv, &i, "--file", &value)) != 0) {
      if (matched < 0 || value.empty()) {
        *exit_code = usage_error(argv[0], "--file needs a path");
        return false;
      }
      // Overwrites an inherited value, so --file wins over the environment. Later code cannot tell
      // the two apart, which is why the error in cmd_setprop() names both.
      setenv("TERNIX_PROPERTY_FILE", value.c_str(), 1);
    } else if (arg == "--") {
      // Takes the rest literally, even `--file` or `-h`. It advances the outer loop's own index,
      // which ends that loop too.
      for (++i; i < argc; ++i) args->push_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-' && args->size() < 1) {
      *exit_code = usage_error(argv[0], "unknown option '" + arg + "'");
      return false;
    } else {
      // A leading dash is refused as an unknown option only before NAME, so `setprop NAME -1`
      // works without `--`.
      args->push_back(arg);
    }
  }
  // Counted after the loop because options may stand before, between or after the names.
  if (args->size() != wanted) {
    *exit_code = usage_error(argv[0], wanted == 1 ? "give one property NAME" : "give a NAME and a VALUE");
    return false;
  }
  return true;
}

}  // namespace

int cmd_getprop(int argc, char** argv) {
  std::vector<std::string> args;
  int code;
  if (!parse(argc, argv, kGetHelp, 1, &args, &code)) return code;
  std::string error;
  if (!valid_property(args[0], "", &error)) return usage_error(argv[0], error);
  char value[PROP_VALUE_MAX];
  // An unset property and one set to an empty value both give a length of 0 here, and so exit with
  // failure and no output.
  if (property_get(args[0].c_str(), value, "") <= 0) return kExitFailure;
  printf("%s\n", value);
  return kExitOk;
}

int cmd_setprop(int argc, char** argv) {
  std::vector<std::string> args;
  int code;
  if (!parse(argc, argv, kSetHelp, 2, &args, &code)) return code;
  std::string error;
  if (!valid_property(args[0], args[1], &error)) return usage_error(argv[0], error);
  const std::string warning = unknown_property_warning(args[0]);
  // An unknown name is no error: the warning goes to stderr and the property is still set.
  if (!warning.empty()) fprintf(stderr, "ternix %s: warning: %s\n", argv[0], warning.c_str());
  if (property_set(args[0].c_str(), args[1].c_str()) != 0) {
    // Saved at once, since the calls below may change errno before strerror() needs it.
    const int problem = errno;
    const std::string file = user_property_file();
    // Keeps the trailing slash: `/a/b/props` gives `/a/b/`. Without a slash, npos + 1 wraps to 0
    // and the result is empty, shown as "." below.
    const std::string dir = file.substr(0, file.find_last_of('/') + 1);
    if ((problem == ENOENT || problem == ENOTDIR) && getenv("TERNIX_PROPERTY_FILE")) {
      return fail(argv[0], kExitFailure,
                  "cannot write " + file + ": the folder " + (dir.empty() ? "." : dir) +
                      " does not exist (setprop makes no folders for --file or $TERNIX_PROPERTY_FILE)");
    }
    return fail(argv[0], kExitFailure, "cannot write " + file + ": " + std::string(strerror(problem)));
  }
  return kExitOk;
}

}  // namespace ternix
