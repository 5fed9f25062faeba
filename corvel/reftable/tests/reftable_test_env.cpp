/*
 * Runs a small report collector inside the test process, redirects the host's log to a file and
 * replaces the clock, so that tests can read back reports and log text and control time. A global
 * environment, registered during static initialisation, sets this up in a fresh temporary
 * directory before the first test. Reports arrive over a Unix socket on detached threads and
 * gather in the listener under its mutex, while log text is picked up from the file by offset.
 */
#include "corvel/reftable/tests/reftable_test_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "corvel/thresholds.h"
#include "host/proc_reporter.h"
#include "reporter/destination.h"
#include "reporter/wire.h"

// The host's log reads TERNIX_LOG_FILE at load time; this makes it read
// the variables again (for tests, before other threads log).
extern "C" void ternix_log_reset(void);

namespace reftable_test {
namespace {

constexpr int kLevel = 5;

// A minimal collector: accepts connections and keeps the level-5 texts.
class Listener {
 public:
  bool Start(const std::string& dir) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (!ternix::socket_path_in(dir.c_str(), ternix::kDefaultDestination, address.sun_path, sizeof address.sun_path)) {
      return false;
    }
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0) {
      return false;
    }
    std::thread([this] { AcceptLoop(); }).detach();
    return true;
  }

  // Reports arrive asynchronously, so this waits until as many have come in as the reporter counts
  // as delivered at this level. Both numbers are running totals, so taking the texts must not
  // lower received_. After 20 seconds it returns what there is, and a lost report fails a
  // comparison instead of hanging the run.
  std::vector<std::string> Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(20),
                      [this] { return received_ >= ProcReporter::delivered(kLevel); });
    std::vector<std::string> out;
    out.swap(texts_);
    return out;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::thread([this, connection] { ReadLoop(connection); }).detach();
    }
  }

  void ReadLoop(int connection) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = read(connection, chunk, sizeof chunk);
      if (n <= 0) break;
      // A read may end inside a frame or hold several, so bytes collect here and the inner loop
      // decodes until it needs more.
      buffer.append(chunk, static_cast<size_t>(n));
      for (;;) {
        ternix::WireFrame frame;
        size_t consumed = 0;
        const char* error = nullptr;
        const ternix::WireStatus status = ternix::wire_decode(buffer.data(), buffer.size(), &frame, &consumed, &error);
        if (status == ternix::WireStatus::kNeedMore) break;
        if (status == ternix::WireStatus::kBad) {
          close(connection);
          return;
        }
        // Frames of other levels are consumed but not counted, since Take compares with this
        // level's total alone.
        if (frame.level == kLevel) {
          std::lock_guard<std::mutex> lock(mutex_);
          // The text is copied before the erase below alters the buffer it was decoded from.
          texts_.emplace_back(frame.text, frame.text_size);
          received_ += 1;
          arrived_.notify_all();
        }
        buffer.erase(0, consumed);
      }
    }
    close(connection);
  }

  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> texts_;
  unsigned long received_ = 0;
};

Listener* g_listener;
std::string g_log_path;
size_t g_log_read;
std::atomic<unsigned long> g_clock{1700000000};

uint64_t TestSeconds() { return g_clock.load(); }

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it has to be writable.
    char dir[] = "/tmp/reftable-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("TERNIX_RUNTIME_DIR", dir, 1);
    g_log_path = std::string(dir) + "/log";
    setenv("TERNIX_LOG_FILE", g_log_path.c_str(), 1);
    setenv("TERNIX_LOG_LEVEL", "I", 1);
    ternix_log_reset();
    g_listener = new Listener;  // lives to the end: its threads may still read
    ASSERT_TRUE(g_listener->Start(dir));
    corvel_set_seconds_source(TestSeconds);
  }
};

// The comma expression turns the registration into a constant whose initialisation runs before
// main. GoogleTest takes ownership of the environment.
const bool g_registered = (::testing::AddGlobalTestEnvironment(new Environment), true);

}  // namespace

std::vector<std::string> TakeReports() { return g_listener->Take(); }

std::string TakeReportText() {
  std::string all;
  for (const std::string& text : TakeReports()) all += text;
  return all;
}

std::string TakeLog() {
  std::ifstream in(g_log_path);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  // With 120 bytes seen before and 150 in the file, the last 30 are returned. A file that has not
  // grown gives an empty string.
  std::string fresh = g_log_read < all.size() ? all.substr(g_log_read) : std::string();
  g_log_read = all.size();
  return fresh;
}

void SetClock(unsigned long seconds) { g_clock.store(seconds); }
void AdvanceClock(unsigned long seconds) { g_clock.fetch_add(seconds); }
unsigned long Clock() { return g_clock.load(); }

}  // namespace reftable_test
