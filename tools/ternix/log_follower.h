// Follows the log file of a `ternix run`: shows its new lines through a
// LogFilter as they are written, and at the end what the report channel
// never delivered.
#ifndef TERNIX_TOOLS_TERNIX_LOG_FOLLOWER_H
#define TERNIX_TOOLS_TERNIX_LOG_FOLLOWER_H

#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tools/ternix/log_filter.h"
#include "tools/ternix/store.h"

namespace ternix {

class LogFollower {
 public:
  LogFollower() = default;
  ~LogFollower();
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // Makes the log file (mode 0600; it must not exist yet) and starts a
  // thread that shows its new lines on `out` every `period_ms`.
  bool start(const std::string& path, FILE* out, int period_ms, std::string* error);
  // Shows the lines written so far. Called by the collector before it shows
  // a message, so that log lines and messages keep their order.
  void catch_up();
  // The collector showed `message`: its copy in the log is not shown.
  void delivered(const Message& message);
  // Stops the thread, shows the rest of the log (a last line without its
  // newline too) and the held copies nothing delivered.
  void finish();

 private:
  void read_new_lines(bool all);

  std::mutex mutex_;
  int fd_ = -1;
  FILE* out_ = nullptr;
  std::string partial_;  // a line still being written
  LogFilter filter_;
  std::thread thread_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_LOG_FOLLOWER_H
