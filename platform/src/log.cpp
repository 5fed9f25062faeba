// The system log: logcat "threadtime" lines
//   MM-DD HH:MM:SS.mmm   PID   TID P TAG: message
// (pid and tid right-aligned in 5, no padding of the tag), written with one
// writev(2) per line to stderr or to TERNIX_LOG_FILE.
//
// Everything on the writing path is async-signal-safe and allocation-free:
// the configuration is read once (at load, or on first use) into static
// storage; the clock is CLOCK_REALTIME turned into civil time by arithmetic,
// shifted by the local UTC offset taken once at that first read (a daylight
// saving change during the run is not followed). The message of
// __android_log_buf_print is formatted with vsnprintf into a 4 KiB stack
// buffer; glibc's vsnprintf on the integer, string and pointer conversions
// takes no lock and does not allocate.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/android_log.h"
#include "platform/bionic.h"
#include "platform/civil_time.h"
#include "platform/src/log_levels.h"
#include "platform/src/log_writer.h"
#include "platform/src/text_util.h"

namespace ternix::log {
namespace {

struct Config {
  LevelTable levels;
  char file[PATH_MAX];  // empty: stderr
  bool file_too_long;
  long utc_offset;  // seconds east of UTC
};

enum : int { kUnread = 0, kReading = 1, kReady = 2 };
constexpr int kUnopened = -2;

Config g_config;
const Config g_defaults{};  // used while another thread is still reading
std::atomic<int> g_state{kUnread};
std::atomic<int> g_fd{kUnopened};

void restore_errno_write(int fd, const char* text) {
  int saved = errno;
  ssize_t ignored = write(fd, text, text::length(text));
  (void)ignored;
  errno = saved;
}

long local_utc_offset() {
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

void read_config() {
  parse_levels(getenv("TERNIX_LOG_LEVEL"), &g_config.levels);
  g_config.file[0] = '\0';
  g_config.file_too_long = false;
  const char* file = getenv("TERNIX_LOG_FILE");
  if (file != nullptr && file[0] != '\0') {
    size_t len = text::length(file);
    if (len < sizeof g_config.file) {
      memcpy(g_config.file, file, len + 1);
    } else {
      g_config.file_too_long = true;
    }
  }
  g_config.utc_offset = local_utc_offset();
}

// Lines about our own configuration, written once after it is read.
void report_config_problems() {
  if (g_config.levels.bad_items > 0) {
    __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_WARN, "ternix",
                            "TERNIX_LOG_LEVEL: ignored %d item(s), first \"%s\"; expected PRIORITY or "
                            "TAG=PRIORITY separated by ',', PRIORITY one of V D I W E F S",
                            g_config.levels.bad_items, g_config.levels.first_bad);
  }
  if (g_config.file_too_long) {
    __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_WARN, "ternix",
                            "TERNIX_LOG_FILE: path longer than %d bytes; logging to stderr", PATH_MAX - 1);
  }
}

// The configuration. Never blocks for long: a thread that finds another one
// reading it (or a signal handler that interrupted the reader) waits briefly,
// then goes on with the defaults for this one line.
const Config& config() {
  int state = g_state.load(std::memory_order_acquire);
  if (state == kReady) return g_config;
  int expected = kUnread;
  if (state == kUnread && g_state.compare_exchange_strong(expected, kReading, std::memory_order_acquire)) {
    read_config();
    g_state.store(kReady, std::memory_order_release);
    report_config_problems();
    return g_config;
  }
  for (int i = 0; i < 1000; ++i) {
    if (g_state.load(std::memory_order_acquire) == kReady) return g_config;
    sched_yield();
  }
  return g_defaults;
}

// The descriptor lines go to; the log file is opened once, on first use.
int output_fd(const Config& c) {
  if (&c == &g_defaults) return STDERR_FILENO;
  int fd = g_fd.load(std::memory_order_acquire);
  if (fd != kUnopened) return fd;
  int opened = STDERR_FILENO;
  int open_errno = 0;
  if (c.file[0] != '\0') {
    opened = open(c.file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (opened < 0) {
      open_errno = errno;
      opened = STDERR_FILENO;
    }
  }
  int expected = kUnopened;
  if (!g_fd.compare_exchange_strong(expected, opened, std::memory_order_acq_rel)) {
    if (opened != STDERR_FILENO) close(opened);
    return expected;
  }
  if (open_errno != 0) {
    char line[PATH_MAX + 128];
    int n = snprintf(line, sizeof line, "ternix: cannot open TERNIX_LOG_FILE \"%s\": %s; logging to stderr\n",
                     c.file, strerrorname_np(open_errno) ? strerrorname_np(open_errno) : "error");
    if (n > 0) restore_errno_write(STDERR_FILENO, line);
  }
  return opened;
}

char priority_letter(int prio) {
  static const char letters[] = "??VDIWEFS";
  return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? letters[prio] : '?';
}

constexpr size_t kMaxTagBytes = 128;
constexpr size_t kHeaderCapacity = 64 + kMaxTagBytes;

size_t format_header(char* out, const Config& c, int prio, const char* tag) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const CivilTime t = civil_time(static_cast<long>(now.tv_sec), c.utc_offset);
  size_t pos = 0;
  const size_t cap = kHeaderCapacity;
  text::append_uint(out, cap, &pos, static_cast<uint64_t>(t.month), 2, '0');
  out[pos++] = '-';
  text::append_uint(out, cap, &pos, static_cast<uint64_t>(t.day), 2, '0');
  out[pos++] = ' ';
  text::append_uint(out, cap, &pos, static_cast<uint64_t>(t.hour), 2, '0');
  out[pos++] = ':';
  text::append_uint(out, cap, &pos, static_cast<uint64_t>(t.minute), 2, '0');
  out[pos++] = ':';
  text::append_uint(out, cap, &pos, static_cast<uint64_t>(t.second), 2, '0');
  out[pos++] = '.';
  text::append_uint(out, cap, &pos, static_cast<uint64_t>(now.tv_nsec / 1000000), 3, '0');
  out[pos++] = ' ';
  text::append_uint(out, cap, &pos, static_cast<uint64_t>(getpid()), 5, ' ');
  out[pos++] = ' ';
  text::append_uint(out, cap, &pos, static_cast<uint64_t>(gettid()), 5, ' ');
  out[pos++] = ' ';
  out[pos++] = priority_letter(prio);
  out[pos++] = ' ';
  size_t tag_len = text::utf8_cut(tag, text::length(tag), kMaxTagBytes);
  text::append_text(out, cap, &pos, tag, tag_len);
  text::append_text(out, cap, &pos, ": ", 2);
  return pos;
}

// One writev; a short write (a full pipe or disk) is finished with more.
ssize_t write_all(int fd, struct iovec* iov, int count) {
  ssize_t total = 0;
  while (count > 0) {
    ssize_t n = writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    total += n;
    while (count > 0 && static_cast<size_t>(n) >= iov->iov_len) {
      n -= static_cast<ssize_t>(iov->iov_len);
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + n;
      iov->iov_len -= static_cast<size_t>(n);
    }
  }
  return total;
}

const char* tag_or_program(const char* tag) {
  if (tag != nullptr) return tag;
  const char* name = getprogname();
  return name != nullptr ? name : "";
}

}  // namespace

bool is_loggable(int prio, const char* tag, int fallback) {
  if (prio >= ANDROID_LOG_SILENT) return false;  // a priority nothing is written at
  if (prio < ANDROID_LOG_VERBOSE) prio = ANDROID_LOG_INFO;
  const Config& c = config();
  return prio >= min_priority(c.levels, tag_or_program(tag), fallback);
}

int write_lines(int prio, const char* tag, const char* prefix, const char* text, size_t len) {
  int saved_errno = errno;
  const Config& c = config();
  int fd = output_fd(c);
  if (prio < ANDROID_LOG_VERBOSE) prio = ANDROID_LOG_INFO;
  char header[kHeaderCapacity];
  size_t header_len = format_header(header, c, prio, tag_or_program(tag));
  size_t prefix_len = prefix != nullptr ? text::length(prefix) : 0;
  if (len > 0 && text[len - 1] == '\n') --len;  // a last newline ends the text
  int written = 0;
  size_t start = 0;
  do {
    size_t end = start;
    while (end < len && text[end] != '\n') ++end;
    size_t line_start = start;
    do {  // a long line goes out in pieces of at most kMaxLinePayload
      size_t piece = text::utf8_cut(text + line_start, end - line_start, kMaxLinePayload);
      if (piece == 0 && end > line_start) piece = end - line_start < kMaxLinePayload ? end - line_start : kMaxLinePayload;
      struct iovec iov[4] = {
          {header, header_len},
          {const_cast<char*>(prefix != nullptr ? prefix : ""), prefix_len},
          {const_cast<char*>(text + line_start), piece},
          {const_cast<char*>("\n"), 1},
      };
      ssize_t n = write_all(fd, iov, 4);
      if (n < 0) {
        errno = saved_errno;
        return static_cast<int>(n);
      }
      written += static_cast<int>(n);
      line_start += piece;
    } while (line_start < end);
    start = end + 1;
  } while (start <= len);
  errno = saved_errno;
  return written;
}

}  // namespace ternix::log

using namespace ternix;

extern "C" TERNIX_EXPORT int __android_log_buf_print(int bufID, int prio, const char* tag, const char* fmt, ...) {
  (void)bufID;  // every buffer goes to the same destination
  if (!log::is_loggable(prio, tag, ANDROID_LOG_INFO)) return 0;
  int saved_errno = errno;
  char message[4096];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(message, sizeof message, fmt != nullptr ? fmt : "", args);
  va_end(args);
  errno = saved_errno;
  if (n < 0) return -EINVAL;
  size_t len = static_cast<size_t>(n);
  if (len >= sizeof message) len = text::utf8_drop_partial(message, sizeof message - 1);
  return log::write_lines(prio, tag, nullptr, message, len);
}

extern "C" TERNIX_EXPORT int __android_log_buf_write(int bufID, int prio, const char* tag, const char* text) {
  (void)bufID;
  if (!log::is_loggable(prio, tag, ANDROID_LOG_INFO)) return 0;
  if (text == nullptr) text = "";
  return log::write_lines(prio, tag, nullptr, text, text::length(text));
}

extern "C" TERNIX_EXPORT int __android_log_is_loggable(int prio, const char* tag, int default_prio) {
  return log::is_loggable(prio, tag, default_prio) ? 1 : 0;
}

extern "C" TERNIX_EXPORT void ternix_log_reset(void) {
  int fd = log::g_fd.exchange(log::kUnopened);
  if (fd > STDERR_FILENO) close(fd);
  log::g_state.store(log::kUnread, std::memory_order_release);
}

// Read the configuration at load time, before other constructors log.
__attribute__((constructor(101))) static void ternix_log_init() { (void)ternix::log::config(); }
