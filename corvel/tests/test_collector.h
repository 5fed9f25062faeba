// Test helper: a collector of the report channel inside the test process.
// It listens where the reporter sends ("@data/localsocket/..." in a private
// runtime directory) and keeps every message with its level.
#ifndef TERNIX_CORVEL_TESTS_TEST_COLLECTOR_H
#define TERNIX_CORVEL_TESTS_TEST_COLLECTOR_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class TestCollector {
 public:
  TestCollector() {
    char pattern[] = "/tmp/corvel-collector-XXXXXX";
    dir_ = mkdtemp(pattern);
    setenv("TERNIX_RUNTIME_DIR", dir_.c_str(), 1);
    path_ = dir_ + "/data_localsocket_quorvendal_native_socket";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestCollector() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  // Messages so far, as (level, text).
  std::vector<std::pair<int, std::string>> messages() {
    std::lock_guard<std::mutex> hold(lock_);
    return messages_;
  }
  // Waits (generously) until at least `count` messages arrived.
  std::vector<std::pair<int, std::string>> waitFor(size_t count) {
    for (int i = 0; i < 1000; ++i) {
      auto all = messages();
      if (all.size() >= count) return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return messages();
  }

 private:
  struct Header {
    uint32_t magic;
    uint16_t version, header_size;
    int32_t level, pid, tid;
    uint32_t name_size;
    uint64_t time_us, text_size;
  };

  void serve() {
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::thread([this, fd] { read_frames(fd); }).detach();
    }
  }

  static bool read_all(int fd, void* out, size_t size) {
    char* p = static_cast<char*>(out);
    while (size > 0) {
      ssize_t n = read(fd, p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  void read_frames(int fd) {
    Header h;
    while (read_all(fd, &h, sizeof h)) {
      std::string skip(h.header_size - sizeof h, '\0');
      std::string name(h.name_size, '\0');
      std::string text(h.text_size, '\0');
      if (!read_all(fd, skip.data(), skip.size()) || !read_all(fd, name.data(), name.size()) ||
          !read_all(fd, text.data(), text.size())) {
        break;
      }
      std::lock_guard<std::mutex> hold(lock_);
      messages_.emplace_back(h.level, text);
    }
    close(fd);
  }

  std::string dir_, path_;
  int listener_ = -1;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::pair<int, std::string>> messages_;
};

// One collector for the whole test binary: the process's reporter keeps its
// connection, so the destination must not move between tests.
inline TestCollector& shared_collector() {
  static TestCollector* collector = new TestCollector();
  return *collector;
}

#endif  // TERNIX_CORVEL_TESTS_TEST_COLLECTOR_H
