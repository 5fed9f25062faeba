// android::base's streaming logger on top of the log writer.
//
// Lines of WARNING and above start with "FILE:LINE] " (base name of the
// source file), every line of the message; INFO and below carry the text
// alone, so whole reports read as written. A FATAL message is logged (when
// its tag is not silenced), becomes the abort message, and the process
// aborts; FATAL_WITHOUT_ABORT is logged at F and the program goes on.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/android_base.h"
#include "platform/android_log.h"
#include "platform/bionic.h"
#include "platform/src/log_writer.h"

namespace android {
namespace base {
namespace {

int priority_of(LogSeverity severity) {
  switch (severity) {
    case VERBOSE: return ANDROID_LOG_VERBOSE;
    case DEBUG: return ANDROID_LOG_DEBUG;
    case INFO: return ANDROID_LOG_INFO;
    case WARNING: return ANDROID_LOG_WARN;
    case ERROR: return ANDROID_LOG_ERROR;
    case FATAL_WITHOUT_ABORT:
    case FATAL: return ANDROID_LOG_FATAL;
  }
  return ANDROID_LOG_FATAL;
}

const char* base_name(const char* path) {
  if (path == nullptr) return "";
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

bool ShouldLog(LogSeverity severity, const char* tag) {
  return ternix::log::is_loggable(priority_of(severity), tag, ANDROID_LOG_INFO);
}

LogMessage::LogMessage(const char* file, unsigned int line, LogSeverity severity, const char* tag, int error)
    : file_(file), line_(line), severity_(severity), tag_(tag), error_(error) {}

std::ostream& LogMessage::stream() { return buffer_; }

// Allocates (the message text); takes no lock of ours. Not for signal
// handlers.
LogMessage::~LogMessage() {
  std::string message = buffer_.str();
  if (error_ >= 0) {
    char text[256];
    message += ": ";
    message += strerror_r(error_, text, sizeof text);
  }
  if (ShouldLog(severity_, tag_)) {
    char prefix[256] = "";
    if (severity_ >= WARNING) snprintf(prefix, sizeof prefix, "%s:%u] ", base_name(file_), line_);
    ternix::log::write_lines(priority_of(severity_), tag_, prefix, message.data(), message.size());
  }
  if (severity_ == FATAL) {
    android_set_abort_message(message.c_str());
    abort();
  }
}

}  // namespace base
}  // namespace android
