// The system log: lines in logcat's "threadtime" shape
//   MM-DD HH:MM:SS.mmm  PID  TID P TAG: message
// (local time, the UTC offset taken once at start; pid and tid right-aligned
// in 5; the tag unpadded; a null tag is the program name), written with one
// writev(2) each and no heap allocation, to stderr or to the file named by
// TERNIX_LOG_FILE (opened for append on first use; stderr, with a notice,
// when it cannot be opened). A message of several lines gives one log line
// per text line, each with the header; a text line longer than 4000 bytes
// continues on the next log line. __android_log_buf_print formats into a
// 4 KiB buffer: longer messages are cut, never inside a UTF-8 character.
// TERNIX_LOG_LEVEL sets the minimum priority: "I", or per tag
// "TERNIX corvel=W,*=I"; letters V D I W E F S (S: silent, FATAL included);
// the default is I. Bad items are reported once and skipped.
#ifndef TERNIX_PLATFORM_ANDROID_LOG_H
#define TERNIX_PLATFORM_ANDROID_LOG_H

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum log_id { LOG_ID_MAIN = 0, LOG_ID_RADIO = 1, LOG_ID_EVENTS = 2, LOG_ID_SYSTEM = 3, LOG_ID_CRASH = 4 } log_id_t;

typedef enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT = 1,
  ANDROID_LOG_VERBOSE = 2,
  ANDROID_LOG_DEBUG = 3,
  ANDROID_LOG_INFO = 4,
  ANDROID_LOG_WARN = 5,
  ANDROID_LOG_ERROR = 6,
  ANDROID_LOG_FATAL = 7,
  ANDROID_LOG_SILENT = 8,
} android_LogPriority;

// Async-signal-safe: no allocation, no lock beyond the write itself.
// Returns the number of bytes written, 0 when filtered out, or -errno.
TERNIX_EXPORT int __android_log_buf_print(int bufID, int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
TERNIX_EXPORT int __android_log_buf_write(int bufID, int prio, const char* tag, const char* text);

// True when a message of `prio` under `tag` would be written.
TERNIX_EXPORT int __android_log_is_loggable(int prio, const char* tag, int default_prio);

#ifdef __cplusplus
}
#endif

#endif  // TERNIX_PLATFORM_ANDROID_LOG_H
