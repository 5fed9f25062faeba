// Program identification. The name is, in this order:
//   1. TERNIX_PROGNAME when set and not empty (taken as it is);
//   2. the base name of argv[0] as /proc/self/cmdline shows it (the name the
//      program was started under, not the 15-character comm);
//   3. glibc's program_invocation_short_name.
// It is found once, at load (before other constructors of the library run)
// or on first use, into a static buffer (cut at 255 bytes), and never
// changes afterwards. soload_program_identify calls its callback during the
// call, on the calling thread.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "host/program_identify.h"
#include "platform/bionic.h"

namespace {

constexpr size_t kMaxName = 255;

char g_name[kMaxName + 1];
enum : int { kUnknown = 0, kFinding = 1, kKnown = 2 };
std::atomic<int> g_state{kUnknown};

void copy_name(const char* text, size_t len) {
  if (len > kMaxName) len = kMaxName;
  memcpy(g_name, text, len);
  g_name[len] = '\0';
}

// The base name of argv[0], streamed from /proc/self/cmdline so that a long
// path needs no big buffer. False when there is none.
bool name_from_cmdline() {
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[512];
  char base[kMaxName];
  size_t base_len = 0;
  bool ended = false;
  while (!ended) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = chunk[i];
      if (c == '\0') {
        ended = true;
        break;
      }
      if (c == '/') {
        base_len = 0;  // what follows the last '/' is the name
      } else if (base_len < sizeof base) {
        base[base_len++] = c;
      }
    }
  }
  close(fd);
  if (base_len == 0) return false;
  copy_name(base, base_len);
  return true;
}

void find_name() {
  int saved_errno = errno;
  const char* forced = getenv("TERNIX_PROGNAME");
  if (forced != nullptr && forced[0] != '\0') {
    copy_name(forced, strlen(forced));
  } else if (!name_from_cmdline()) {
    const char* glibc = program_invocation_short_name;
    copy_name(glibc != nullptr ? glibc : "", glibc != nullptr ? strlen(glibc) : 0);
  }
  errno = saved_errno;
}

// Never blocks: a caller that meets another one still finding the name (or
// a signal handler that interrupted it) gets glibc's short name this once.
const char* program_name() {
  int state = g_state.load(std::memory_order_acquire);
  if (state == kKnown) return g_name;
  int expected = kUnknown;
  if (state == kUnknown && g_state.compare_exchange_strong(expected, kFinding, std::memory_order_acquire)) {
    find_name();
    g_state.store(kKnown, std::memory_order_release);
    return g_name;
  }
  if (g_state.load(std::memory_order_acquire) == kKnown) return g_name;
  return program_invocation_short_name != nullptr ? program_invocation_short_name : "";
}

__attribute__((constructor(101))) void find_name_at_load() { (void)program_name(); }

}  // namespace

// Async-signal-safe, no allocation.
extern "C" TERNIX_EXPORT const char* getprogname(void) { return program_name(); }

// Calls `callback` before returning, on this thread, with the name; -1 for
// a null callback.
extern "C" TERNIX_EXPORT int soload_program_identify(void (*callback)(const char* name)) {
  if (callback == nullptr) return -1;
  callback(program_name());
  return 0;
}
