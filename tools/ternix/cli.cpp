#include "tools/ternix/cli.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

namespace ternix {

int fail(const char* subcommand, int code, const std::string& message) {
  fprintf(stderr, "ternix %s: %s\n", subcommand, message.c_str());
  return code;
}

int usage_error(const char* subcommand, const std::string& message) {
  fprintf(stderr, "ternix %s: %s\nTry 'ternix %s --help'.\n", subcommand, message.c_str(), subcommand);
  return kExitUsage;
}

int option_value(int argc, char** argv, int* i, const char* name, std::string* value) {
  std::string arg = argv[*i];
  std::string flag = name;
  if (arg == flag) {
    if (*i + 1 >= argc) return -1;
    *value = argv[++*i];
    return 1;
  }
  if (arg.compare(0, flag.size() + 1, flag + "=") == 0) {
    *value = arg.substr(flag.size() + 1);
    return 1;
  }
  return 0;
}

bool parse_int(const std::string& text, long long low, long long high, long long* out) {
  if (text.empty() || text.size() > 19) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  long long value = strtoll(text.c_str(), nullptr, 10);
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

bool parse_seconds(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double value = strtod(text.c_str(), &end);
  if (errno || *end || !isfinite(value) || value <= 0 || value > 86400.0 * 365) return false;
  *out = value;
  return true;
}

}  // namespace ternix
