/*
 * Turns the level text into a LevelTable and answers lookups against it. parse_levels resets the
 * table, cuts the text at commas and hands each piece to parse_item, which sets either the default
 * or one tag's entry; min_priority later scans those entries. Pieces are pointer pairs into the
 * caller's text, and whatever is kept is copied into the table's fixed arrays, so the text need
 * not outlive the parse.
 */
#include "platform/src/log_levels.h"

#include "platform/android_log.h"

namespace ternix::log {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is lowered, so `word` must be lower case already. Both must end together: "war"
// matches neither "w" nor "warn".
bool equals_word(const char* text, size_t len, const char* word) {
  size_t i = 0;
  for (; i < len && word[i] != '\0'; ++i) {
    if (lower(text[i]) != word[i]) return false;
  }
  return i == len && word[i] == '\0';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void trim(const char** begin, const char** end) {
  while (*begin < *end && is_blank(**begin)) ++*begin;
  while (*end > *begin && is_blank((*end)[-1])) --*end;
}

// `out` must hold kMaxTagLength + 1 bytes.
void copy_cut(char* out, const char* begin, const char* end) {
  size_t n = 0;
  while (begin + n < end && n < static_cast<size_t>(kMaxTagLength)) {
    out[n] = begin[n];
    ++n;
  }
  out[n] = '\0';
}

bool same_tag(const char* a, const char* b, size_t b_len) {
  size_t i = 0;
  for (; i < b_len; ++i) {
    if (a[i] != b[i]) return false;
  }
  // A shorter `a` already failed in the loop at its NUL; this rejects a longer one, "ab" against
  // "a".
  return a[i] == '\0';
}

void note_bad(LevelTable* out, const char* begin, const char* end) {
  if (out->bad_items++ == 0) copy_cut(out->first_bad, begin, end);
}

void parse_item(const char* begin, const char* end, LevelTable* out) {
  trim(&begin, &end);
  if (begin == end) return;  // "I," or ",,": nothing to say
  const char* eq = begin;
  while (eq < end && *eq != '=') ++eq;
  // Without '=' the whole item is the priority. The first '=' splits, so "A=B=W" yields the
  // priority "B=W" and is bad.
  const char* level_begin = (eq < end) ? eq + 1 : begin;
  const char* level_end = end;
  trim(&level_begin, &level_end);
  int priority = parse_priority(level_begin, static_cast<size_t>(level_end - level_begin));
  if (priority < 0) return note_bad(out, begin, end);
  if (eq == end) {
    out->default_priority = priority;
    return;
  }
  const char* tag_begin = begin;
  const char* tag_end = eq;
  trim(&tag_begin, &tag_end);
  size_t tag_len = static_cast<size_t>(tag_end - tag_begin);
  // An overlong tag is refused, not cut: its first 63 bytes would match a different tag.
  if (tag_len == 0 || tag_len > static_cast<size_t>(kMaxTagLength)) return note_bad(out, begin, end);
  if (tag_len == 1 && *tag_begin == '*') {
    out->default_priority = priority;
    return;
  }
  // Overwriting in place keeps tags unique, which min_priority's first match relies on, and still
  // works when the table is full.
  for (int i = 0; i < out->count; ++i) {
    if (same_tag(out->tags[i].tag, tag_begin, tag_len)) {
      out->tags[i].priority = priority;
      return;
    }
  }
  if (out->count == kMaxTagLevels) return note_bad(out, begin, end);
  TagLevel& entry = out->tags[out->count++];
  copy_cut(entry.tag, tag_begin, tag_end);
  entry.priority = priority;
}

}  // namespace

int parse_priority(const char* text, size_t len) {
  struct Name {
    const char* letter;
    const char* word;
    const char* other;
    int priority;
  };
  static const Name names[] = {
      {"v", "verbose", nullptr, ANDROID_LOG_VERBOSE}, {"d", "debug", nullptr, ANDROID_LOG_DEBUG},
      {"i", "info", nullptr, ANDROID_LOG_INFO},       {"w", "warn", "warning", ANDROID_LOG_WARN},
      {"e", "error", nullptr, ANDROID_LOG_ERROR},     {"f", "fatal", nullptr, ANDROID_LOG_FATAL},
      {"s", "silent", nullptr, ANDROID_LOG_SILENT},
  };
  for (const Name& n : names) {
    if (equals_word(text, len, n.letter) || equals_word(text, len, n.word) ||
        (n.other != nullptr && equals_word(text, len, n.other))) {
      return n.priority;
    }
  }
  return -1;
}

void parse_levels(const char* text, LevelTable* out) {
  out->default_priority = 0;
  out->count = 0;
  out->bad_items = 0;
  out->first_bad[0] = '\0';
  if (text == nullptr) return;
  const char* item = text;
  for (const char* p = text;; ++p) {
    // The final NUL also ends an item, so the last one is parsed before the loop stops.
    if (*p == ',' || *p == '\0') {
      parse_item(item, p, out);
      if (*p == '\0') break;
      item = p + 1;
    }
  }
}

int min_priority(const LevelTable& table, const char* tag, int fallback) {
  if (tag != nullptr) {
    for (int i = 0; i < table.count; ++i) {
      const char* a = table.tags[i].tag;
      const char* b = tag;
      while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
      }
      if (*a == '\0' && *b == '\0') return table.tags[i].priority;
    }
  }
  // 0 can mean "unset" because no priority parse_priority accepts is 0.
  return table.default_priority != 0 ? table.default_priority : fallback;
}

}  // namespace ternix::log
