// Shared pieces of the ternix subcommands: exit codes, errors, numbers.
#ifndef TERNIX_TOOLS_TERNIX_CLI_H
#define TERNIX_TOOLS_TERNIX_CLI_H

#include <stdint.h>

#include <string>

namespace ternix {

enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// "ternix SUBCOMMAND: message" on stderr; returns `code`.
int fail(const char* subcommand, int code, const std::string& message);
// The same, followed by "Try 'ternix SUBCOMMAND --help'."; returns kExitUsage.
int usage_error(const char* subcommand, const std::string& message);

// Whole decimal numbers only, within [low, high].
bool parse_int(const std::string& text, long long low, long long high, long long* out);
// A positive number of seconds ("2", "0.5").
bool parse_seconds(const std::string& text, double* out);
// A size in bytes: a whole number, optionally followed by K, M or G (powers
// of 1024; "256M"); 0 is allowed.
bool parse_size(const std::string& text, uint64_t* out);
// A span of time: a whole number followed by s, m, h or d ("90s", "10m",
// "2h", "7d"); in microseconds.
bool parse_age(const std::string& text, uint64_t* out_us);
// A point in time, in microseconds since the epoch: an age before `now_us`
// ("10m", as parse_age), or a date with an optional time of day in local
// time, or in UTC with a final Z ("2026-12-18", "2026-12-18 10:30",
// "2026-12-18T10:30:00Z").
bool parse_time(const std::string& text, uint64_t now_us, uint64_t* out_us);

// Matches "--name VALUE" or "--name=VALUE" at argv[*i] (advancing *i past
// the value): 1 when it matched, 0 when argv[*i] is another option, -1 when
// the value is missing.
int option_value(int argc, char** argv, int* i, const char* name, std::string* value);

// Subcommands: argv[0] is the subcommand's name.
int cmd_collect(int argc, char** argv);
int cmd_run(int argc, char** argv);
int cmd_signal(int argc, char** argv);  // report, restart, stats
int cmd_reports(int argc, char** argv);
// reports runs | diff | export | html (cmd_profiles.cpp).
int cmd_reports_profiles(int argc, char** argv);
int cmd_getprop(int argc, char** argv);
int cmd_setprop(int argc, char** argv);

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_CLI_H
