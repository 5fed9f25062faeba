/*
 * Parses the command line of a run into RunOptions and builds the texts that follow from it.
 * parse_run_options passes each --set pair and the program's base name through valid_property,
 * because property_file_text later writes them as plain NAME=VALUE lines with no escaping or check
 * of its own. property_file_text also reads command[0], which a kRun result guarantees to exist.
 * The other functions word warnings and endings, locate and check the user's property file, and
 * merge environments.
 */
#include "tools/ternix/run_options.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "corvel/capture_start.h"
#include "platform/properties.h"
#include "tools/ternix/cli.h"

namespace ternix {

constexpr char kProgramProperty[] = "persist.track.malloc.program";

// Built on the first call and kept for the life of the process, so the reference stays valid. A
// name missing here only brings a warning; it is still set.
const std::vector<std::string>& known_properties() {
  // Which programs each plug-in tracks (corvel, fennick); fennick's
  // wildcard entries and its check of freed objects for writes; when
  // corvel's capture thread starts; corvel's six thresholds
  // (corvel/config.cpp).
  static const std::vector<std::string> kNames = {
      kProgramProperty,
      "persist.fennick.wildcard",
      "persist.fennick.check_poison",
      "persist.corvel.start_cpu_ms",
      "zd.heap.qualified.object_size",
      "zd.heap.qualified.object_duration",
      "zd.heap.character.alloc_size",
      "zd.heap.report.total_size",
      "zd.heap.report.total_incremental",
      "zd.heap.report.object_size",
  };
  return kNames;
}

namespace {

// Counts the single-character inserts, deletes and replacements between two names, keeping one row
// of the table: after round i, row[j] is the distance from the first i characters of `a` to the
// first j of `b`.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Still the previous round's value; it must be saved before the overwrite because the next
      // column needs it as its diagonal.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string unknown_property_warning(const std::string& name) {
  const std::vector<std::string>& known = known_properties();
  if (std::find(known.begin(), known.end(), name) != known.end()) return "";
  std::string closest;
  // The comparison is strict, so a distance of 4 is the furthest that gives a hint, and the
  // earlier name wins a tie. "persist.corvel.start_cpu" lacks "_ms", a distance of 3, and gets the
  // full name suggested.
  size_t best = 5;  // further than a few typos is no hint
  for (const std::string& candidate : known) {
    const size_t distance = edit_distance(name, candidate);
    if (distance < best) {
      best = distance;
      closest = candidate;
    }
  }
  std::string warning = "no component reads property '" + name + "'";
  if (!closest.empty()) warning += " (did you mean '" + closest + "'?)";
  return warning + "; it is set anyway";
}

// Asks about the open descriptor and not a path, so the answer concerns the file that is actually
// read. 022 covers the write bits of group and others: mode 0644 passes, 0664 does not.
bool trusted_property_file(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && (info.st_mode & 022) == 0 && (info.st_uid == 0 || info.st_uid == geteuid());
}

// A line break in either part would start another definition, and an '=' in the name would move
// the point where it is split. An empty value, or one that holds '=', is accepted. `*error` is
// written only on failure.
bool valid_property(const std::string& name, const std::string& value, std::string* error) {
  if (name.empty()) {
    *error = "a property needs a name";
    return false;
  }
  for (char c : name) {
    if (c == '=' || c == '\n' || c == '\r' || c == '#' || c == ' ' || c == '\t') {
      *error = "property name '" + name + "' may not hold '=', '#', blanks or line breaks";
      return false;
    }
  }
  if (value.find_first_of("\r\n") != std::string::npos) {
    *error = "the value of " + name + " may not hold line breaks";
    return false;
  }
  if (value.size() >= PROP_VALUE_MAX) {
    *error = "the value of " + name + " is longer than " + std::to_string(PROP_VALUE_MAX - 1) +
             " characters (programs would read it cut)";
    return false;
  }
  return true;
}

// Options end at "--" or at the first word without a dash; everything after goes to the program
// untouched, even words that look like our options. On kUsage `*options` may already hold what was
// parsed before the error.
ParseResult parse_run_options(int argc, char** argv, RunOptions* options, std::string* error) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    int matched;
    if (arg == "--") {
      // Steps over the "--" itself, which would otherwise be taken as the program.
      ++i;
      break;
    }
    if (arg.empty() || arg[0] != '-') break;  // the program
    if (arg == "--help" || arg == "-h") return ParseResult::kHelp;
    if (arg == "--corvel") {
      options->corvel = true;
    } else if (arg == "--fennick") {
      options->fennick = true;
    } else if (arg == "--report-at-exit") {
      options->report_at_exit = true;
    } else if (arg == "--quiet" || arg == "-q") {
      // Zero means the word is some other option, so the chain goes on; a negative result means it
      // matched without a usable value. `i` goes by address so that a value in the next word can
      // be consumed.
      options->quiet = true;
    } else if ((matched = option_value(argc, argv, &i, "--set", &value)) != 0) {
      // Splits at the first '=', so "a=b=c" sets "a" to "b=c".
      size_t equals = value.find('=');
      if (matched < 0 || equals == std::string::npos) {
        *error = "--set needs NAME=VALUE";
        return ParseResult::kUsage;
      }
      std::string name = value.substr(0, equals);
      std::string setting = value.substr(equals + 1);
      if (!valid_property(name, setting, error)) return ParseResult::kUsage;
      options->properties.emplace_back(name, setting);
    } else if ((matched = option_value(argc, argv, &i, "--report-every", &value)) != 0) {
      if (matched < 0 || !parse_seconds(value, &options->report_every)) {
        *error = "--report-every needs a positive number of seconds" +
                 (matched < 0 ? std::string() : ", not '" + value + "'");
        return ParseResult::kUsage;
      }
    } else if ((matched = admission_option(argc, argv, &i, &options->admission, error)) != 0) {
      // No message is set here because admission_option is given `error` itself.
      if (matched < 0) return ParseResult::kUsage;
    } else if ((matched = option_value(argc, argv, &i, "--db", &value)) != 0) {
      if (matched < 0 || value.empty()) {
        *error = "--db needs a path";
        return ParseResult::kUsage;
      }
      options->db_path = value;
    } else {
      *error = "unknown option '" + arg + "'";
      return ParseResult::kUsage;
    }
  }
  for (; i < argc; ++i) options->command.push_back(argv[i]);
  if (options->command.empty() || options->command[0].empty()) {
    *error = "no program to run";
    return ParseResult::kUsage;
  }
  // Signals 50 and 51 end a program that has no corvel to take them.
  if (options->report_every > 0 && !options->corvel) {
    *error = "--report-every needs --corvel (signal 51 would end the program otherwise)";
    return ParseResult::kUsage;
  }
  if (options->report_at_exit && !options->corvel) {
    *error = "--report-at-exit needs --corvel (the last report is corvel's)";
    return ParseResult::kUsage;
  }
  // The base name becomes a property value, so one that is too long or holds a line break is
  // refused here, before any file is written from it.
  std::string name = program_base_name(options->command[0]);
  if (!valid_property(kProgramProperty, name, error)) return ParseResult::kUsage;
  return ParseResult::kRun;
}

std::string program_base_name(const std::string& program) {
  size_t slash = program.find_last_of('/');
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

// An empty variable counts as unset, and a relative XDG_CONFIG_HOME is passed over in favour of
// HOME.
std::string user_property_file() {
  const char* file = getenv("TERNIX_PROPERTY_FILE");
  if (file && *file) return file;
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/ternix/properties";
  const char* home = getenv("HOME");
  if (home && *home) return std::string(home) + "/.config/ternix/properties";
  return "";
}

std::string property_file_text(const RunOptions& options, const std::string& inherited) {
  std::map<std::string, std::string> values;
  std::vector<std::string> order;
  // A repeated name keeps its first place but takes its last value: a=1, b=2, a=3 comes out as
  // a=3, b=2.
  auto put = [&](const std::string& name, const std::string& value) {
    if (!values.count(name)) order.push_back(name);
    values[name] = value;
  };
  // The defaults go in before the --set pairs, so that a --set of the same name replaces them.
  put(kProgramProperty, program_base_name(options.command[0]));
  // corvel serves reports and restarts from the program's start, not after
  // its first second of processor time.
  if (options.corvel) put(kCaptureStartProperty, "0");
  for (const auto& [name, value] : options.properties) put(name, value);
  std::string text = "# made by ternix run for this run only\n";
  if (!inherited.empty()) {
    text += "# the user's properties\n" + inherited;
    // Without this, a last line lacking its line break would run into the comment that follows.
    if (inherited.back() != '\n') text += "\n";
    text += "# the run's own\n";
  }
  for (const std::string& name : order) text += name + "=" + values[name] + "\n";
  return text;
}

std::string signal_name(int signal) {
  // With glibc these limits are found at run time, so they cannot be case labels. Where SIGRTMIN
  // is 34, signal 50 becomes "SIGRTMIN+16".
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    return signal == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  }
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

std::string end_of_program(int wait_status) {
  // WTERMSIG means something only for a status that WIFSIGNALED accepts, so this test must come
  // first.
  if (!WIFSIGNALED(wait_status)) return "";
  const int signal = WTERMSIG(wait_status);
  return "killed by signal " + std::to_string(signal) + " (" + signal_name(signal) + ")";
}

// Names are compared whole, so overriding PATH leaves PATH_INFO alone. Kept entries stay in order
// and the overrides follow at the end.
std::vector<std::string> with_overrides(const std::vector<std::string>& environment,
                                        const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (const std::string& entry : environment) {
    // An entry without '=' is all name: find gives npos and substr takes the whole string.
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced = replaced || key == name;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [key, value] : overrides) out.push_back(key + "=" + value);
  return out;
}

}  // namespace ternix
