/*
 * Works out where a reporter's socket lives, writing into caller-owned buffers without the heap. A
 * directory is chosen first: the pinned one if it can be had, else one derived from environment
 * values and the uid. The destination name is then reduced to a single file name and joined to it.
 * Path pieces go through append, which advances a running length and gives false once something
 * does not fit.
 */
#include "reporter/destination.h"

#include "reporter/pinned_channel.h"

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

namespace ternix {
namespace {

// Appends `text` at `*length`; false when it would not fit with its NUL.
bool append(char* out, size_t capacity, size_t* length, const char* text) {
  for (; *text; ++text) {
    // The + 1 keeps a byte for the NUL. On false, part of the text may already be in the buffer
    // without a terminator, so the contents count only on success.
    if (*length + 1 >= capacity) return false;
    out[(*length)++] = *text;
  }
  out[*length] = '\0';
  return true;
}

bool append_unsigned(char* out, size_t capacity, size_t* length, unsigned value) {
  char digits[16];
  int n = 0;
  // Digits come out lowest first and are reversed below: 120 gives 0, 2, 1. Testing at the end
  // makes 0 print as one digit.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  char text[16];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  text[n] = '\0';
  return append(out, capacity, length, text);
}

bool usable(const char* dir) { return dir && dir[0] == '/'; }

bool safe_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

uint64_t fnv1a(const char* text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (; *text; ++text) {
    hash ^= static_cast<unsigned char>(*text);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace

bool runtime_dir_for(const char* ternix_runtime_dir, const char* xdg_runtime_dir, unsigned uid,
                     char* out, size_t capacity) {
  size_t length = 0;
  if (capacity == 0) return false;
  out[0] = '\0';
  if (usable(ternix_runtime_dir)) return append(out, capacity, &length, ternix_runtime_dir);
  if (usable(xdg_runtime_dir)) {
    return append(out, capacity, &length, xdg_runtime_dir) &&
           append(out, capacity, &length, "/ternix");
  }
  return append(out, capacity, &length, "/tmp/ternix-") &&
         append_unsigned(out, capacity, &length, uid);
}

bool runtime_dir(char* out, size_t capacity) {
  if (pinned_runtime_dir(out, capacity)) return true;
  return runtime_dir_for(getenv("TERNIX_RUNTIME_DIR"), getenv("XDG_RUNTIME_DIR"), getuid(), out,
                         capacity);
}

void socket_file_name(const char* name, char* out) {
  if (!name || !*name) name = kDefaultDestination;
  const char* full = name;
  while (*name == '@') ++name;
  size_t length = 0;
  if (*name == '.' || *name == '\0') out[length++] = '_';
  size_t source_length = 0;
  while (name[source_length]) ++source_length;
  const bool hashed = length + source_length > kMaxSocketFileName;
  // 17 is the dash plus 16 hex digits of the hash. A 70-character name keeps 47 characters, or 46
  // behind a guarding '_', so either way the result is exactly 64 long.
  const size_t keep = hashed ? kMaxSocketFileName - 17 - length : source_length;
  for (size_t i = 0; i < keep; ++i) out[length++] = safe_char(name[i]) ? name[i] : '_';
  if (hashed) {
    // Hashes the name as given, '@' and replaced characters included, so long names that share
    // their kept part still get different files, barring a hash collision.
    uint64_t hash = fnv1a(full);
    out[length++] = '-';
    for (int shift = 60; shift >= 0; shift -= 4) out[length++] = "0123456789abcdef"[(hash >> shift) & 15];
  }
  out[length] = '\0';
}

bool socket_path_in(const char* dir, const char* name, char* out, size_t capacity) {
  char file[kMaxSocketFileName + 1];
  socket_file_name(name, file);
  size_t length = 0;
  if (capacity == 0) return false;
  out[0] = '\0';
  // The kMaxSocketPath limit holds even for a larger buffer, since connect_locked copies the path
  // into sun_path.
  return append(out, capacity, &length, dir) && append(out, capacity, &length, "/") &&
         append(out, capacity, &length, file) && length <= kMaxSocketPath;
}

}  // namespace ternix
