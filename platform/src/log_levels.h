// Minimum log priorities per tag, as TERNIX_LOG_LEVEL gives them:
//   "I"                      every tag from INFO up
//   "TERNIX corvel=W,*=I"    one tag from WARN up, every other from INFO up
// Items are separated by ',', blanks around items, tags and letters are
// ignored; a priority is one of V D I W E F S (S: silent, nothing passes,
// FATAL included) or its word (verbose, debug, info, warn, warning, error,
// fatal, silent), in any case. An item without '=' or with the tag "*" sets
// the default. Bad items are skipped and counted.
// Pure and heap-free: the log writer parses it on first use, possibly in a
// signal handler.
#ifndef TERNIX_PLATFORM_SRC_LOG_LEVELS_H
#define TERNIX_PLATFORM_SRC_LOG_LEVELS_H

#include <stddef.h>

namespace ternix::log {

constexpr int kMaxTagLevels = 32;
constexpr int kMaxTagLength = 63;

struct TagLevel {
  char tag[kMaxTagLength + 1];
  int priority;  // an ANDROID_LOG_* value
};

struct LevelTable {
  int default_priority;  // 0 when the text sets none
  int count;
  TagLevel tags[kMaxTagLevels];
  int bad_items;
  char first_bad[kMaxTagLength + 1];  // the first bad item, cut
};

// The ANDROID_LOG_* value of a priority letter or word, or -1.
int parse_priority(const char* text, size_t len);

// Fills `out` from `text` (null reads as empty). A tag given twice keeps its
// last priority.
void parse_levels(const char* text, LevelTable* out);

// The minimum priority for `tag`: its own entry, else the table's default,
// else `fallback`.
int min_priority(const LevelTable& table, const char* tag, int fallback);

}  // namespace ternix::log

#endif  // TERNIX_PLATFORM_SRC_LOG_LEVELS_H
