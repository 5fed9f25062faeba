// A minimal collector for the reporter's tests: listens on the default
// destination's socket in a folder, decodes frames, keeps them. It can be
// told never to read (a collector that hangs) or be closed at any time (a
// collector that dies).
#ifndef TERNIX_REPORTER_TESTS_TEST_LISTENER_H
#define TERNIX_REPORTER_TESTS_TEST_LISTENER_H

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reporter/destination.h"
#include "reporter/wire.h"

namespace ternix_test {

struct Frame {
  int level;
  int pid;
  int tid;
  std::string name;
  std::string text;
};

class TestListener {
 public:
  // Failures here throw nothing: a failed bind or listen only leaves ok() false, so a test should
  // check ok() before it relies on the collector.
  TestListener(const std::string& dir, bool reading = true) : reading_(reading) {
    char path[ternix::kMaxSocketPath + 1];
    ternix::socket_path_in(dir.c_str(), ternix::kDefaultDestination, path, sizeof path);
    path_ = path;
    // A socket file left at this path by an earlier listener would make bind fail with "address in
    // use".
    unlink(path);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, strlen(path) + 1);
    ok_ = bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          listen(listen_fd_, 64) == 0;
    // Started last: serve() uses listen_fd_ at once, so the socket must be set up before the
    // thread runs.
    thread_ = std::thread([this] { serve(); });
  }
  ~TestListener() { close_all(); }

  bool ok() const { return ok_; }

  // The collector dies: every connection and the socket go away.
  void close_all() {
    // The exchange lets only the first call through, so the destructor can follow an explicit
    // close_all() without joining the thread twice.
    if (stop_.exchange(true)) return;
    // serve() works on clients_ and listen_fd_ without a lock. Only after the join may this thread
    // close and clear them.
    thread_.join();
    for (int fd : clients_) close(fd);
    clients_.clear();
    close(listen_fd_);
    unlink(path_.c_str());
  }

  // Returns a copy taken under the lock, since the serving thread may append at any moment.
  std::vector<Frame> frames() {
    std::lock_guard<std::mutex> hold(lock_);
    return frames_;
  }
  size_t bad_streams() const { return bad_.load(); }
  size_t bytes() const { return bytes_.load(); }

  // Returns true once at least `count` frames are stored, looking every 5 ms, and false when the
  // timeout passes first. Further frames may already have arrived by then.
  bool wait_for(size_t count, int timeout_ms = 30000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (frames_.size() >= count) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  void serve() {
    // buffers[i] holds the undecoded bytes of clients_[i]; the two vectors grow and shrink
    // together.
    std::vector<std::string> buffers;
    while (!stop_.load()) {
      // Slot 0 is the listening socket, so fds[i] belongs to clients_[i - 1] and buffers[i - 1].
      std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}};
      // When not reading, connections are still accepted but never read, so a sender's data piles
      // up in the kernel's socket buffer until that is full.
      if (reading_) {
        for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      }
      // The 20 ms timeout bounds how long an idle thread takes to notice stop_, and so how long
      // close_all() waits in join.
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          // The new client is not in this round's fds; it is first polled in the next round, and
          // the indices used below stay valid.
          clients_.push_back(fd);
          buffers.emplace_back();
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char chunk[65536];
        ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
        std::string& buffer = buffers[i - 1];
        if (n <= 0) {
          // Bytes left over at the end of a stream are a frame cut short, which counts as a bad
          // stream. Clearing them keeps a second pass from counting it again.
          if (!buffer.empty()) bad_.fetch_add(1);
          buffer.clear();
          continue;  // kept open, ignored: poll keeps reporting it, harmless for tests
        }
        bytes_.fetch_add(size_t(n));
        buffer.append(chunk, size_t(n));
        // One read may bring several frames, or just a piece of one, so decoding goes on until the
        // buffer holds no whole frame.
        for (;;) {
          ternix::WireFrame frame;
          size_t consumed;
          const char* error;
          ternix::WireStatus status = ternix::wire_decode(buffer.data(), buffer.size(), &frame, &consumed, &error);
          if (status == ternix::WireStatus::kBad) {
            bad_.fetch_add(1);
            buffer.clear();
            break;
          }
          if (status == ternix::WireStatus::kNeedMore) break;
          std::lock_guard<std::mutex> hold(lock_);
          // The decoded name and text point into `buffer`, so they are copied out before the erase
          // below moves its bytes.
          frames_.push_back({frame.level, frame.pid, frame.tid, std::string(frame.name, frame.name_size),
                             std::string(frame.text, frame.text_size)});
          buffer.erase(0, consumed);
        }
      }
      // Forget connections that ended.
      for (size_t i = 0; i < clients_.size();) {
        pollfd probe = {clients_[i], POLLIN, 0};
        char peek;
        // MSG_PEEK leaves any data in place for the read above; a result of 0 means the peer has
        // closed and nothing is left to read.
        if (reading_ && poll(&probe, 1, 0) > 0 && recv(clients_[i], &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
          close(clients_[i]);
          clients_.erase(clients_.begin() + long(i));
          buffers.erase(buffers.begin() + long(i));
        } else {
          ++i;
        }
      }
    }
  }

  bool reading_;
  bool ok_ = false;
  std::string path_;
  int listen_fd_ = -1;
  // Touched only by the serving thread until close_all() has joined it, hence no lock.
  std::vector<int> clients_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> bad_{0};
  std::atomic<size_t> bytes_{0};
  // Guards frames_ only; the counters and the stop flag are atomics.
  std::mutex lock_;
  std::vector<Frame> frames_;
};

}  // namespace ternix_test

#endif  // TERNIX_REPORTER_TESTS_TEST_LISTENER_H
