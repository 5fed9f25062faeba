/*
 * Reports errors in one format and parses option values strictly: a parser returns false on text
 * it can't use in full, and writes its result only on success. Sizes and ages share
 * leading_number, which reads the digits and leaves the unit to its caller; parse_time tries
 * parse_age first and then a list of date forms. The parsers print nothing, so the subcommand
 * words the message and passes it to fail or usage_error, whose return value serves as its exit
 * code.
 */
#include "tools/ternix/cli.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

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
    // The next argument is taken whatever it looks like: "--db --quiet" makes "--quiet" the path.
    if (*i + 1 >= argc) return -1;
    *value = argv[++*i];
    return 1;
  }
  // Comparing with the '=' included keeps "--database=x" from matching "--db". "--db=" matches
  // with an empty value, which the caller must judge.
  if (arg.compare(0, flag.size() + 1, flag + "=") == 0) {
    *value = arg.substr(flag.size() + 1);
    return 1;
  }
  return 0;
}

bool parse_int(const std::string& text, long long low, long long high, long long* out) {
  // Nineteen digits can still exceed a long long: strtoll turns 9999999999999999999 into the
  // largest value, 9223372036854775807, and the range check then decides.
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
  // strtod reports overflow and underflow through errno and never clears it, so an old error must
  // be wiped first.
  errno = 0;
  double value = strtod(text.c_str(), &end);
  // strtod also accepts "inf" and "nan", which isfinite refuses; *end refuses trailing text such
  // as "2s". The upper bound is 365 days.
  if (errno || *end || !isfinite(value) || value <= 0 || value > 86400.0 * 365) return false;
  *out = value;
  return true;
}

namespace {

// The whole number at the start of `text`, its digits counted in `*digits`.
bool leading_number(const std::string& text, uint64_t* out, size_t* digits) {
  *digits = 0;
  uint64_t value = 0;
  while (*digits < text.size() && text[*digits] >= '0' && text[*digits] <= '9') {
    // Reached when a sixteenth digit follows; up to fifteen digits the value stays below 10^15 and
    // fits easily.
    if (*digits == 15) return false;  // far beyond any size or age we take
    value = value * 10 + uint64_t(text[*digits] - '0');
    ++*digits;
  }
  *out = value;
  return *digits > 0;
}

}  // namespace

bool parse_size(const std::string& text, uint64_t* out) {
  uint64_t value;
  size_t digits;
  if (!leading_number(text, &value, &digits)) return false;
  // All that follows the digits must be the unit, so "256MB" is refused while "256M" gives 256 <<
  // 20 = 268435456.
  const std::string unit = text.substr(digits);
  int shift;
  if (unit.empty()) shift = 0;
  else if (unit == "K" || unit == "k") shift = 10;
  else if (unit == "M") shift = 20;
  else if (unit == "G") shift = 30;
  else return false;
  *out = value << shift;
  return true;
}

bool parse_age(const std::string& text, uint64_t* out_us) {
  uint64_t value;
  size_t digits;
  // Exactly one character must follow the digits: "10" and "10ms" both fail here. "90s" goes on
  // and becomes 90000000 microseconds.
  if (!leading_number(text, &value, &digits) || digits + 1 != text.size()) return false;
  uint64_t seconds;
  switch (text.back()) {
    case 's': seconds = 1; break;
    case 'm': seconds = 60; break;
    case 'h': seconds = 3600; break;
    case 'd': seconds = 86400; break;
    default: return false;
  }
  *out_us = value * seconds * 1000000;
  return true;
}

bool parse_time(const std::string& text, uint64_t now_us, uint64_t* out_us) {
  uint64_t age;
  // A date can't be mistaken for an age, as its digits are followed by more than one character. An
  // age reaching back past the epoch is clamped to 0.
  if (parse_age(text, &age)) {
    *out_us = age < now_us ? now_us - age : 0;
    return true;
  }
  static const char* const kForms[] = {"%Y-%m-%d", "%Y-%m-%d %H:%M", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M",
                                       "%Y-%m-%dT%H:%M:%S"};
  std::string local = text;
  const bool utc = !local.empty() && local.back() == 'Z';
  if (utc) local.pop_back();
  for (const char* form : kForms) {
    // Cleared for each form, because a failed strptime may leave fields behind; fields a form
    // lacks stay zero, so a bare date means midnight.
    struct tm when = {};
    const char* end = strptime(local.c_str(), form, &when);
    // A form must consume the whole text: "2026-12-18 10:30" leaves " 10:30" after the first form
    // and matches the second.
    if (!end || *end) continue;
    // Lets mktime work out whether daylight saving time applies on that date; zero would assert
    // that it does not.
    when.tm_isdst = -1;
    const time_t seconds = utc ? timegm(&when) : mktime(&when);
    // Refuses dates before 1970, and also the -1 with which mktime reports failure.
    if (seconds < 0) return false;
    *out_us = uint64_t(seconds) * 1000000;
    return true;
  }
  return false;
}

}  // namespace ternix
