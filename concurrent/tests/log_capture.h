// Test helper: sends the process's log to a file of its own and reads it
// back, so tests can check the lines a user would read.
#ifndef TERNIX_CONCURRENT_TESTS_LOG_CAPTURE_H
#define TERNIX_CONCURRENT_TESTS_LOG_CAPTURE_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

// The log re-reads TERNIX_LOG_FILE and TERNIX_LOG_LEVEL after this.
extern "C" void ternix_log_reset(void);

class LogCapture {
 public:
  // Call before the first log line of the process (a static object does).
  LogCapture() {
    path_ = "/tmp/ternix-test-log-" + std::to_string(getpid()) + ".txt";
    unlink(path_.c_str());
    setenv("TERNIX_LOG_FILE", path_.c_str(), 1);
    setenv("TERNIX_LOG_LEVEL", "V", 1);
    ternix_log_reset();
  }
  ~LogCapture() { unlink(path_.c_str()); }
  // Everything logged so far.
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Everything logged after the mark.
  size_t mark() const { return text().size(); }
  std::string since(size_t mark) const {
    std::string all = text();
    return mark < all.size() ? all.substr(mark) : std::string();
  }

 private:
  std::string path_;
};

#endif  // TERNIX_CONCURRENT_TESTS_LOG_CAPTURE_H
