/*
 * Holds one process-wide runtime directory and owner uid, guarded by g_state, and leaves the
 * default socket path readable in the process's memory map. Pinning moves the state from 0 through
 * 1 to 2; readers take the values only at 2 and answer false before that. channel_record_in_maps
 * is the other end: it finds the published path again in maps text.
 */
#include "reporter/pinned_channel.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "reporter/destination.h"

namespace ternix {
namespace {

char g_dir[kMaxSocketPath + 1];
unsigned g_owner_uid = 0;
// 0: not pinned, 1: being pinned, 2: pinned (g_dir and g_owner_uid final).
std::atomic<int> g_state{0};

void publish(const char* socket_path) {
  if (strchr(socket_path, '\n') != nullptr) return;  // would break the maps line
  char name[sizeof kChannelRecordPrefix + kMaxSocketPath];
  size_t prefix = strlen(kChannelRecordPrefix);
  memcpy(name, kChannelRecordPrefix, prefix);
  memcpy(name + prefix, socket_path, strlen(socket_path) + 1);
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return;
  const long page = sysconf(_SC_PAGESIZE);
  // Nothing is written to the page: the mapping's name alone carries the path.
  if (ftruncate(fd, page) == 0) {
    // The mapping, not the descriptor, is the record: programs that close
    // every descriptor (daemons) keep it.
    mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_SHARED, fd, 0);
  }
  close(fd);
}

}  // namespace

void pin_report_channel() {
  int expected = 0;
  if (!g_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
  char dir[kMaxSocketPath + 1];
  // State 1 makes pinned_runtime_dir answer false, so this call resolves from the environment and
  // not from the unfilled g_dir.
  if (!runtime_dir(dir, sizeof dir)) {
    g_state.store(0, std::memory_order_release);  // nothing usable to fix
    return;
  }
  memcpy(g_dir, dir, sizeof dir);
  g_owner_uid = static_cast<unsigned>(geteuid());
  // Stored after both values are written: a reader that loads 2 with acquire sees them complete.
  // Publishing comes later, so its failure leaves the pin in place.
  g_state.store(2, std::memory_order_release);
  char path[kMaxSocketPath + 1];
  if (socket_path_in(g_dir, kDefaultDestination, path, sizeof path)) publish(path);
}

bool pinned_runtime_dir(char* out, size_t capacity) {
  if (g_state.load(std::memory_order_acquire) != 2) return false;
  size_t length = strlen(g_dir);
  if (length + 1 > capacity) return false;
  memcpy(out, g_dir, length + 1);
  return true;
}

bool pinned_owner_uid(unsigned* uid) {
  if (g_state.load(std::memory_order_acquire) != 2) return false;
  *uid = g_owner_uid;
  return true;
}

bool channel_record_in_maps(const char* maps_text, char* out, size_t capacity) {
  static constexpr char kMarker[] = "/memfd:ternix-channel:";
  static constexpr char kDeleted[] = " (deleted)";
  const char* at = strstr(maps_text, kMarker);
  if (at == nullptr) return false;
  at += sizeof kMarker - 1;
  const char* end = strchr(at, '\n');
  if (end == nullptr) end = at + strlen(at);
  const size_t deleted = sizeof kDeleted - 1;
  // The kernel marks a memfd mapping as deleted: "/memfd:ternix-channel:/run/a (deleted)" yields
  // "/run/a". The length test keeps memcmp from reading before the path.
  if (static_cast<size_t>(end - at) >= deleted && memcmp(end - deleted, kDeleted, deleted) == 0) end -= deleted;
  const size_t length = static_cast<size_t>(end - at);
  if (length == 0 || length + 1 > capacity) return false;
  memcpy(out, at, length);
  out[length] = '\0';
  return true;
}

}  // namespace ternix
