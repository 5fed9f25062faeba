// Shared fixtures of fennick's unit tests: a captured log, a report-channel
// sink, and a reset of the library's state between cases.
#ifndef TERNIX_FENNICK_TESTS_TEST_UTIL_H
#define TERNIX_FENNICK_TESTS_TEST_UTIL_H

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fennick/fennick.h"
#include "platform/prim.h"

extern "C" void ternix_log_reset(void);

namespace fennick_test {

// A heap block's address as the host hands it to the hooks: without the
// allocator's tag (on aarch64 malloc returns pointers tagged 0xB4).
inline void* event_address(void* block) { return prim::untag_ptr(block); }

inline std::string make_temp_dir() {
  char pattern[] = "/tmp/fennick-test-XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir != nullptr ? dir : "/tmp";
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sends the log to a fresh file for the fixture's lifetime.
class LogCapture {
 public:
  LogCapture() : path_(make_temp_dir() + "/log") {
    setenv("TERNIX_LOG_FILE", path_.c_str(), 1);
    setenv("TERNIX_LOG_LEVEL", "V", 1);
    ternix_log_reset();
  }
  ~LogCapture() {
    unsetenv("TERNIX_LOG_FILE");
    unsetenv("TERNIX_LOG_LEVEL");
    ternix_log_reset();
    unlink(path_.c_str());
  }
  std::string text() const { return read_file(path_); }

 private:
  std::string path_;
};

// Listens where the report channel sends by default and collects the raw
// bytes of every frame (the texts appear in them verbatim).
class ReportSink {
 public:
  ReportSink() : dir_(make_temp_dir()) {
    setenv("TERNIX_RUNTIME_DIR", dir_.c_str(), 1);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%s", dir_.c_str(), "data_localsocket_quorvendal_native_socket");
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 8);
  }
  ~ReportSink() {
    close(listener_);
    if (peer_ >= 0) close(peer_);
    unsetenv("TERNIX_RUNTIME_DIR");
  }
  const std::string& dir() const { return dir_; }

  // Everything received so far, waiting up to `ms` for more.
  std::string received(int ms = 500) {
    for (int waited = 0; waited < ms; waited += 20) {
      if (peer_ < 0) {
        pollfd p = {listener_, POLLIN, 0};
        if (poll(&p, 1, 20) == 1) peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      pollfd p = {peer_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      char buffer[8192];
      const ssize_t got = read(peer_, buffer, sizeof buffer);
      if (got <= 0) break;
      data_.append(buffer, static_cast<size_t>(got));
      waited = 0;
      ms = 100;  // drain what follows quickly
    }
    return data_;
  }

 private:
  std::string dir_;
  int listener_ = -1;
  int peer_ = -1;
  std::string data_;
};

inline malloc_dispatch_allocator_t* test_allocator() {
  // An empty mapping name accepts every readable and writable mapping: the
  // test process's heap lives in anonymous mappings as well as in [heap].
  static malloc_dispatch_allocator_t allocator = {"test-glibc", "", 16};
  return &allocator;
}

// The process's stack table, mapped once for all cases.
inline void ensure_stack_table() {
  static bool ready = false;
  if (!ready) stack_table_init(&__stack_table, 1u << 16, 1u << 12);
  ready = true;
}

// The id of a stack of `depth` made-up frames (0 for depth 0), with `first`
// as its innermost return address.
inline uint32_t stack_id_of_depth(int depth, uint64_t first = 0x1000) {
  ensure_stack_table();
  heapobj_backtrace stack{};
  stack.depth = depth;
  for (int i = 0; i < depth; ++i) stack.frames[i] = first + 0x10 * static_cast<uint64_t>(i);
  return stack_table_intern(&__stack_table, stack, stack_table_generation(&__stack_table));
}

// Fresh list of `capacity`, empty shadows, zero counters.
inline void reset_fennick(int capacity) {
  static bool pool_ready = false;
  if (!pool_ready) {
    mempool_initialize(&__shadow_mempool, test_allocator());
    ensure_stack_table();
    pool_ready = true;
  }
  // Zero the shadows by giving their pages back: a region may be large, and
  // writing zeros would make all of it resident.
  for (const heapobj_shadow_mem& r : __shadow_mempool.regions) {
    madvise(reinterpret_cast<void*>(r.shadow), (r.shadow_size + 4095) / 4096 * 4096, MADV_DONTNEED);
    // The bitmaps are small, and may share pages with other pools': zeroed.
    if (r.bits != 0) memset(reinterpret_cast<void*>(r.bits), 0, (r.shadow_size / 4 + 63) / 64 * 8);
  }
  __meta_list.free_indices.clear();
  __meta_list.free_count = 0;
  __meta_list.capacity = 0;
  __meta_list.entries = nullptr;
  __meta_list.alive = 0;
  __meta_list.dealloc = 0;
  __meta_list.recycles = 0;
  heapobj_meta_list_init(&__meta_list, capacity);
  for (auto* c : {&__malloc_counter, &__free_counter, &__realloc_counter, &__memalign_counter, &__alive_counter,
                  &__malloc_track_consume, &__free_track_consume})
    c->store(0);
  uaf_error_detected = false;
}

// A new heap block of `size` bytes, kept in `blocks` (for the fixture to
// free), with its malloc event delivered; returns its event address.
inline void* track_new_block(std::vector<void*>& blocks, size_t size) {
  void* p = malloc(size);
  blocks.push_back(p);
  p = event_address(p);
  malloc_dispatch_onTrack(MALLOC_DISPATCH_MALLOC, p, static_cast<unsigned long>(size));
  return p;
}

// The entry a tracked address's shadow word names, or null.
inline heapobj_meta_enty* entry_of(const void* address) {
  uint32_t* word = mempool_addr2shadow(&__shadow_mempool, const_cast<void*>(address));
  if (word == nullptr) return nullptr;
  const uint32_t index = *word & SHADOW_INDEX_MASK;
  if (index == 0 || index >= __meta_list.capacity) return nullptr;
  return &__meta_list.entries[index];
}

}  // namespace fennick_test

#endif  // TERNIX_FENNICK_TESTS_TEST_UTIL_H
