// The platform's base library: streaming logger and string helpers.
#ifndef TERNIX_PLATFORM_ANDROID_BASE_H
#define TERNIX_PLATFORM_ANDROID_BASE_H

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/export.h"

namespace android {
namespace base {

enum LogSeverity { VERBOSE, DEBUG, INFO, WARNING, ERROR, FATAL_WITHOUT_ABORT, FATAL };

// True when a message of `severity` under `tag` would be logged.
TERNIX_EXPORT bool ShouldLog(LogSeverity severity, const char* tag);

// One message, logged when the object is destroyed (one log line per text
// line; lines of WARNING and above start with "FILE:LINE] "; `error` >= 0
// appends ": " and its strerror text). FATAL logs (unless its tag is
// silenced), sets the message as the abort message, then aborts, also when
// not logged; FATAL_WITHOUT_ABORT logs at F and returns. Allocates: not for
// signal handlers.
class TERNIX_EXPORT LogMessage {
 public:
  LogMessage(const char* file, unsigned int line, LogSeverity severity, const char* tag, int error);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  std::ostream& stream();

 private:
  const char* file_;
  unsigned int line_;
  LogSeverity severity_;
  const char* tag_;
  int error_;
  std::ostringstream buffer_;
};

// Splits at any of the characters of `delimiters`; empty pieces are kept
// ("" gives one empty piece).
TERNIX_EXPORT std::vector<std::string> Split(const std::string& s, const std::string& delimiters);
TERNIX_EXPORT bool StartsWith(std::string_view s, std::string_view prefix);

}  // namespace base
}  // namespace android

// LOG(severity) << ...; under the tag LOG_TAG (a string) where defined,
// else the program name. LOG_TO(severity, tag) names the tag explicitly.
// A FATAL statement always runs: a log level decides what is written, never
// whether a broken invariant or a double free ends the process.
#define LOG_TO(severity, tag)                                                  \
  if (::android::base::severity != ::android::base::FATAL &&                   \
      !::android::base::ShouldLog(::android::base::severity, (tag))) {          \
  } else                                                                       \
    ::android::base::LogMessage(__FILE__, __LINE__, ::android::base::severity, \
                                (tag), -1)                                     \
        .stream()
#ifdef LOG_TAG
#define LOG(severity) LOG_TO(severity, LOG_TAG)
#else
#define LOG(severity) LOG_TO(severity, nullptr)
#endif

#endif  // TERNIX_PLATFORM_ANDROID_BASE_H
