// Internal to libternix: the log writer behind __android_log_buf_print and
// android::base::LogMessage.
#ifndef TERNIX_PLATFORM_SRC_LOG_WRITER_H
#define TERNIX_PLATFORM_SRC_LOG_WRITER_H

#include <stddef.h>

#include "platform/export.h"

namespace ternix::log {

// True when `prio` passes the minimum priority of `tag` (null: the program
// name); `fallback` applies when TERNIX_LOG_LEVEL sets nothing for it.
// Async-signal-safe, no allocation.
bool is_loggable(int prio, const char* tag, int fallback);

// Writes text[0, len) as log lines: one line per text line (a last '\n'
// ends the text, it does not add an empty line), each with the full header
// and then `prefix`, each written with one writev(2). A text line longer
// than the line limit continues on the next log line, so nothing is lost.
// Returns the bytes written, or -errno. Does not filter by priority.
// Async-signal-safe, no allocation, no lock.
int write_lines(int prio, const char* tag, const char* prefix, const char* text, size_t len);

// Longest text of one log line after the header (bytes).
constexpr size_t kMaxLinePayload = 4000;

}  // namespace ternix::log

// Forgets the configuration read from TERNIX_LOG_FILE and TERNIX_LOG_LEVEL
// (and closes the log file) so that the next line reads them again. For
// tests; not safe while other threads log.
extern "C" TERNIX_EXPORT void ternix_log_reset(void);

#endif  // TERNIX_PLATFORM_SRC_LOG_WRITER_H
