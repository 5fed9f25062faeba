/*
 * Runs a thread that reads the log file every period, cuts it into lines and writes what the
 * LogFilter lets through. catch_up() and delivered() work on the same state from the caller's
 * thread, so mutex_ guards the filter, the partial line and the reading position. finish() stops
 * the thread before it reads the rest and prints the held copies.
 */
#include "tools/ternix/log_follower.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

namespace ternix {

LogFollower::~LogFollower() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Not joinable after finish() or without start(). The join comes before the close because the
  // thread reads from fd_.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

bool LogFollower::start(const std::string& path, FILE* out, int period_ms, std::string* error) {
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    *error = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  out_ = out;
  // The follower takes no signals: they belong to the run's wait loop.
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits the mask of its creator, so signals are blocked just around the creation
  // and the old mask is put back.
  pthread_sigmask(SIG_BLOCK, &all, &old);
  thread_ = std::thread([this, period_ms] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      // Releases mutex_ while it waits, which lets the other methods in.
      wake_.wait_for(lock, std::chrono::milliseconds(period_ms));
      if (!stopping_) read_new_lines(false);
    }
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return true;
}

// Called with mutex_ held.
void LogFollower::read_new_lines(bool all) {
  if (fd_ < 0) return;
  char chunk[64 * 1024];
  std::string shown;
  for (;;) {
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial_.append(chunk, size_t(n));
    size_t start = 0;
    for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
      shown += filter_.take(partial_.substr(start, end - start));
    }
    // Keeps what follows the last newline: after "ab\ncd", "ab" is taken and "cd" waits for its
    // end.
    partial_.erase(0, start);
  }
  if (all && !partial_.empty()) {
    shown += filter_.take(partial_);
    partial_.clear();
  }
  if (!shown.empty()) {
    fwrite(shown.data(), 1, shown.size(), out_);
    fflush(out_);
  }
}

void LogFollower::catch_up() {
  std::lock_guard<std::mutex> lock(mutex_);
  read_new_lines(false);
}

void LogFollower::delivered(const Message& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  filter_.delivered(message.pid, message.level, message.text);
}

void LogFollower::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // mutex_ must be free here, since the thread needs it to see stopping_ and leave.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  read_new_lines(true);
  std::string rest = filter_.undelivered();
  if (!rest.empty() && out_) {
    fwrite(rest.data(), 1, rest.size(), out_);
    fflush(out_);
  }
}

}  // namespace ternix
