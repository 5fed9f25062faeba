// A plug-in that checks every event the host delivers against the delivery
// rules and writes a summary at exit (path from the environment variable
// CHECK_SUMMARY_ENV, "%p" replaced by the pid):
//  - argument order and values of each type (sizes fit the block, alignment
//    honoured, no tag on addresses);
//  - rule 1: an allocated block is usable at its event;
//  - rule 2: at a free or a moving realloc the old block is still allocated:
//    a probe allocation of the same size class must not get it back (glibc
//    would hand a just-freed chunk straight back to this thread);
//  - rule 3: no event arrives while this thread is inside onTrack (the hook
//    allocates on purpose, blocks of kInsideHookSize); built as a receiver
//    of the other plug-ins' heap use (CHECK_RECEIVER), it counts the blocks
//    of that size it hears of from the other plug-in's hook;
//  - exactly two host frames: onTrack's return address is in libternix, the
//    next one in a "ternix_" wrapper, the next one outside any wrapper;
//  - onStart runs once, before the first event (the constructor installs
//    twice);
//  - marker sizes of the heap_mix program: the event type and alignment of
//    each, and how many were allocated and released; sizes allocated with
//    dispatching disabled must never show.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "host/malloc_dispatch.h"
#include "runtime/tests/markers.h"

#ifndef CHECK_SUMMARY_ENV
#define CHECK_SUMMARY_ENV "CHECK_SUMMARY"
#endif

#ifdef CHECK_RECEIVER
extern "C" const int malloc_dispatch_sees_plugin_heap = 1;
#endif

namespace {

std::atomic<unsigned long> g_events[4];
std::atomic<unsigned long> g_errors{0};
std::atomic<unsigned long> g_on_start_calls{0};
std::atomic<unsigned long> g_events_before_start{0};
std::atomic<unsigned long> g_moved_reallocs{0};
std::atomic<unsigned long> g_unknown_frees{0};
std::atomic<bool> g_started{false};
std::atomic<unsigned long> g_marker_allocated[kMarkerCount];
std::atomic<unsigned long> g_marker_released[kMarkerCount];
std::atomic<unsigned long> g_disabled_seen{0};
std::atomic<unsigned long> g_enabled_marker{0};
std::atomic<unsigned long> g_concurrent_marker{0};
// The hook's own heap use: a block of this size, grown by two bytes.
constexpr uint64_t kInsideHookSize = 3001;
std::atomic<unsigned long> g_inside_other_hook{0};

__thread int t_in_track __attribute__((tls_model("initial-exec")));

char g_first_errors[8][160];
std::atomic<int> g_error_lines{0};

void error(const char* fmt, ...) {
  g_errors.fetch_add(1);
  int line = g_error_lines.fetch_add(1);
  if (line >= 8) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(g_first_errors[line], sizeof(g_first_errors[line]), fmt, ap);
  va_end(ap);
}

// ---- the live-block set: 64 partitions, each an open-addressing table ----

constexpr int kParts = 64;
constexpr size_t kSlotsPerPart = 1 << 16;
constexpr uint64_t kTombstone = 1;
struct Slot {
  uint64_t address;
  uint64_t size;  // requested size; marker index in the top 16 bits + 1
};
struct Part {
  pthread_spinlock_t lock;
  Slot* slots;
};
Part g_parts[kParts];

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

void live_init() {
  for (Part& p : g_parts) {
    pthread_spin_init(&p.lock, PTHREAD_PROCESS_PRIVATE);
    p.slots = static_cast<Slot*>(mmap(nullptr, kSlotsPerPart * sizeof(Slot), PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  }
}

// False when the address is already live (handed out twice).
bool live_insert(uint64_t address, uint64_t tagged_size) {
  uint64_t h = mix(address);
  Part& p = g_parts[h % kParts];
  pthread_spin_lock(&p.lock);
  size_t i = (h / kParts) % kSlotsPerPart;
  size_t reuse = SIZE_MAX;
  bool ok = true;
  for (size_t n = 0; n < kSlotsPerPart; ++n, i = (i + 1) % kSlotsPerPart) {
    Slot& s = p.slots[i];
    if (s.address == address) {
      ok = false;
      s.size = tagged_size;
      break;
    }
    if (s.address == kTombstone && reuse == SIZE_MAX) reuse = i;
    if (s.address == 0) {
      Slot& target = reuse != SIZE_MAX ? p.slots[reuse] : s;
      target.address = address;
      target.size = tagged_size;
      break;
    }
  }
  pthread_spin_unlock(&p.lock);
  return ok;
}

// Removes the address; false when it was not live. *tagged_size gets its entry.
bool live_remove(uint64_t address, uint64_t* tagged_size) {
  uint64_t h = mix(address);
  Part& p = g_parts[h % kParts];
  pthread_spin_lock(&p.lock);
  size_t i = (h / kParts) % kSlotsPerPart;
  bool found = false;
  for (size_t n = 0; n < kSlotsPerPart; ++n, i = (i + 1) % kSlotsPerPart) {
    Slot& s = p.slots[i];
    if (s.address == 0) break;
    if (s.address == address) {
      *tagged_size = s.size;
      s.address = kTombstone;
      found = true;
      break;
    }
  }
  pthread_spin_unlock(&p.lock);
  return found;
}

// ---- frames: where the host's wrappers are ----

uintptr_t g_host_start = 0, g_host_end = 0;
constexpr int kWrapperMax = 64;  // the names below, in order
uintptr_t g_wrappers[kWrapperMax];
int g_wrapper_count = 0;
constexpr int kCacheSize = 256;
std::atomic<uintptr_t> g_wrapper_return_cache[kCacheSize];

const char* const kWrapperNames[] = {
    "ternix_malloc", "ternix_free", "ternix_calloc", "ternix_realloc", "ternix_reallocarray",
    "ternix_memalign", "ternix_aligned_alloc", "ternix_posix_memalign", "ternix_valloc",
    "ternix_pvalloc", "ternix_operator_new", "ternix_operator_new_nothrow",
    "ternix_operator_new_aligned", "ternix_operator_new_aligned_nothrow", "ternix_operator_delete",
    "ternix_operator_delete_sized", "ternix_operator_delete_nothrow", "ternix_operator_delete_aligned",
    "ternix_operator_delete_sized_aligned", "ternix_operator_delete_aligned_nothrow",
    // The entries under the standard names: they must leave no frame.
    "malloc", "free", "calloc", "realloc", "reallocarray", "memalign", "aligned_alloc",
    "posix_memalign", "valloc", "pvalloc", "_Znwm", "_Znam", "_ZnwmRKSt9nothrow_t",
    "_ZnamRKSt9nothrow_t", "_ZnwmSt11align_val_t", "_ZnamSt11align_val_t",
    "_ZnwmSt11align_val_tRKSt9nothrow_t", "_ZnamSt11align_val_tRKSt9nothrow_t", "_ZdlPv", "_ZdaPv",
    "_ZdlPvm", "_ZdaPvm", "_ZdlPvRKSt9nothrow_t", "_ZdaPvRKSt9nothrow_t", "_ZdlPvSt11align_val_t",
    "_ZdaPvSt11align_val_t", "_ZdlPvmSt11align_val_t", "_ZdaPvmSt11align_val_t",
    "_ZdlPvSt11align_val_tRKSt9nothrow_t", "_ZdaPvSt11align_val_tRKSt9nothrow_t"};
// The second frame must be one of the "ternix_" wrappers (the first 20).
constexpr int kTernixWrappers = 20;

int find_host(dl_phdr_info* info, size_t, void* data) {
  uintptr_t probe = reinterpret_cast<uintptr_t>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (probe >= start && probe < start + ph.p_memsz) {
      uintptr_t lo = UINTPTR_MAX, hi = 0;
      for (int j = 0; j < info->dlpi_phnum; ++j) {
        const ElfW(Phdr)& q = info->dlpi_phdr[j];
        if (q.p_type != PT_LOAD) continue;
        if (info->dlpi_addr + q.p_vaddr < lo) lo = info->dlpi_addr + q.p_vaddr;
        if (info->dlpi_addr + q.p_vaddr + q.p_memsz > hi) hi = info->dlpi_addr + q.p_vaddr + q.p_memsz;
      }
      g_host_start = lo;
      g_host_end = hi;
      return 1;
    }
  }
  return 0;
}

void locate_host() {
  void* install = dlsym(RTLD_DEFAULT, "malloc_dispatch_install");
  dl_iterate_phdr(find_host, install);
  for (const char* name : kWrapperNames) {
    void* sym = dlsym(RTLD_DEFAULT, name);
    if (sym == nullptr) error("no symbol %s", name);
    if (sym != nullptr && g_wrapper_count < kWrapperMax) g_wrappers[g_wrapper_count++] = reinterpret_cast<uintptr_t>(sym);
  }
}

bool in_host(uintptr_t pc) { return pc >= g_host_start && pc < g_host_end; }

// True when pc lies in one of the first `count` functions of the list.
bool in_wrapper(uintptr_t pc, int count = kWrapperMax) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(pc - 1), &info) == 0 || info.dli_saddr == nullptr) return false;
  for (int i = 0; i < g_wrapper_count && i < count; ++i)
    if (reinterpret_cast<uintptr_t>(info.dli_saddr) == g_wrappers[i]) return true;
  return false;
}

bool known_wrapper_return(uintptr_t pc) {
  std::atomic<uintptr_t>& slot = g_wrapper_return_cache[mix(pc) % kCacheSize];
  if (slot.load(std::memory_order_relaxed) == pc) return true;
  if (!in_wrapper(pc, kTernixWrappers)) return false;
  slot.store(pc, std::memory_order_relaxed);
  return true;
}

__attribute__((noinline)) void check_frames(void* on_track_frame, uintptr_t ret0) {
  uintptr_t* deliver_frame = *static_cast<uintptr_t**>(on_track_frame);
  uintptr_t ret1 = deliver_frame[1];
  uintptr_t* wrapper_frame = reinterpret_cast<uintptr_t*>(deliver_frame[0]);
  uintptr_t ret2 = wrapper_frame[1];
  if (!in_host(ret0)) error("onTrack called from %#lx, outside the host", (unsigned long)ret0);
  if (!known_wrapper_return(ret1)) error("second frame %#lx is not a ternix_ wrapper", (unsigned long)ret1);
  if (in_host(ret2) && in_wrapper(ret2)) error("third frame %#lx is still a wrapper", (unsigned long)ret2);
}

// ---- event checks ----

bool untagged(uint64_t v) { return (v >> 56) == 0; }

void check_usable(uint64_t block, uint64_t size, const char* what) {
  size_t usable = malloc_usable_size(reinterpret_cast<void*>(block));
  if (usable < size) error("%s %#lx: usable %zu < size %lu", what, (unsigned long)block, usable, (unsigned long)size);
}

// Rule 2: the old block must still be allocated.
void probe_still_allocated(uint64_t block, const char* what) {
  size_t usable = malloc_usable_size(reinterpret_cast<void*>(block));
  if (usable == 0 || usable > 65536) return;
  void* probe = malloc(usable);
  if ((reinterpret_cast<uint64_t>(probe) & ~(0xffull << 56)) == block) error("%s %#lx: block was already freed", what, (unsigned long)block);
  free(probe);
}

void note_allocation(uint64_t block, uint64_t size, int type, uint64_t alignment) {
  int marker = marker_index(size);
  if (marker >= 0) {
    const Marker& m = kMarkers[marker];
    if (m.type != type || (m.alignment != 0 && m.alignment != alignment))
      error("marker %lu: type %d alignment %lu, expected %d/%lu", (unsigned long)size, type,
            (unsigned long)alignment, m.type, (unsigned long)m.alignment);
    g_marker_allocated[marker].fetch_add(1);
  }
  if (size == kDisabledSize || size == kNestedDisabledSize) g_disabled_seen.fetch_add(1);
  if (size == kEnabledAgainSize) g_enabled_marker.fetch_add(1);
  if (size == kConcurrentSize) g_concurrent_marker.fetch_add(1);
  uint64_t tagged = size | (static_cast<uint64_t>(marker + 1) << 48);
  if (!live_insert(block, tagged)) error("block %#lx handed out while still live", (unsigned long)block);
}

void note_release(uint64_t block) {
  uint64_t tagged = 0;
  if (!live_remove(block, &tagged)) {
    g_unknown_frees.fetch_add(1);
    return;
  }
  int marker = static_cast<int>(tagged >> 48) - 1;
  if (marker >= 0) g_marker_released[marker].fetch_add(1);
}

void check_event(int type, uint64_t ptr, uint64_t a, uint64_t b) {
  if (!untagged(ptr) || !untagged(a)) error("tagged address in event %d", type);
  switch (type) {
    case MALLOC_DISPATCH_FREE:
      if (a == 0) error("free of null delivered");
      probe_still_allocated(a, "free");
      note_release(a);
      break;
    case MALLOC_DISPATCH_MALLOC:
      if (ptr == 0) break;  // failed allocation
      if (a == kInsideHookSize) g_inside_other_hook.fetch_add(1);
      check_usable(ptr, a, "malloc");
      note_allocation(ptr, a, type, 0);
      break;
    case MALLOC_DISPATCH_MEMALIGN:
      if (a == 0 || (a & (a - 1)) != 0) error("memalign alignment %lu", (unsigned long)a);
      if (ptr == 0) break;
      if (a != 0 && ptr % a != 0) error("memalign %#lx not aligned to %lu", (unsigned long)ptr, (unsigned long)a);
      check_usable(ptr, b, "memalign");
      note_allocation(ptr, b, type, a);
      break;
    case MALLOC_DISPATCH_REALLOC: {
      uint64_t old = a, size = b;
      if (old != 0 && ptr != old && (ptr != 0 || size == 0)) probe_still_allocated(old, "realloc");
      if (ptr == 0 && size != 0) break;  // failed: the old block stays
      if (old != 0) note_release(old);
      if (ptr != 0) {
        check_usable(ptr, size, "realloc");
        note_allocation(ptr, size, type, 0);
        if (old != 0 && ptr != old) g_moved_reallocs.fetch_add(1);
      }
      break;
    }
    default:
      error("unknown event type %d", type);
  }
}

// Heap use inside the hook, on purpose: none of it may come back.
__attribute__((noinline)) void use_heap_inside_hook() {
  void* p = malloc(kInsideHookSize);
  p = realloc(p, kInsideHookSize + 2);
  free(p);
  int* q = new int[3];
  delete[] q;
}

void write_summary() {
  const char* pattern = getenv(CHECK_SUMMARY_ENV);
  if (pattern == nullptr) return;
  char path[512];
  size_t n = 0;
  for (const char* s = pattern; *s && n + 16 < sizeof(path); ++s) {
    if (s[0] == '%' && s[1] == 'p') {
      n += static_cast<size_t>(snprintf(path + n, sizeof(path) - n, "%d", getpid()));
      ++s;
    } else {
      path[n++] = *s;
    }
  }
  path[n] = '\0';
  char text[8192];
  size_t len = 0;
  auto add = [&](const char* key, unsigned long value) {
    len += static_cast<size_t>(snprintf(text + len, sizeof(text) - len, "%s %lu\n", key, value));
  };
  add("on_start", g_on_start_calls.load());
  add("before_start", g_events_before_start.load());
  add("free", g_events[0].load());
  add("malloc", g_events[1].load());
  add("realloc", g_events[2].load());
  add("memalign", g_events[3].load());
  add("moved_reallocs", g_moved_reallocs.load());
  add("unknown_frees", g_unknown_frees.load());
  add("disabled_seen", g_disabled_seen.load());
  add("enabled_again", g_enabled_marker.load());
  add("concurrent", g_concurrent_marker.load());
  add("inside_other_hook", g_inside_other_hook.load());
  for (int i = 0; i < kMarkerCount; ++i) {
    char key[48];
    snprintf(key, sizeof(key), "allocated_%lu", (unsigned long)kMarkers[i].size);
    add(key, g_marker_allocated[i].load());
    snprintf(key, sizeof(key), "released_%lu", (unsigned long)kMarkers[i].size);
    add(key, g_marker_released[i].load());
  }
  add("errors", g_errors.load());
  int lines = g_error_lines.load() < 8 ? g_error_lines.load() : 8;
  for (int i = 0; i < lines; ++i)
    len += static_cast<size_t>(snprintf(text + len, sizeof(text) - len, "error: %s\n", g_first_errors[i]));
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, text, len) < 0) {
  }
  close(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void malloc_dispatch_onStart(void* allocator) {
  const auto* a = static_cast<const malloc_dispatch_allocator_t*>(allocator);
  if (a == nullptr || a->name == nullptr || a->vma_name == nullptr || a->granule <= 0)
    error("bad allocator descriptor");
  live_init();
  locate_host();
  g_on_start_calls.fetch_add(1);
  g_started.store(true);
}

extern "C" __attribute__((visibility("default"))) void malloc_dispatch_onTrack(malloc_dispatch_type_t type,
                                                                               void* ptr, ...) {
  if (t_in_track) {
    error("re-entrant delivery of type %d", type);
    return;
  }
  t_in_track = 1;
  va_list ap;
  va_start(ap, ptr);
  uint64_t a = va_arg(ap, uint64_t);
  uint64_t b = va_arg(ap, uint64_t);
  va_end(ap);
  if (!g_started.load()) g_events_before_start.fetch_add(1);
  if (type >= 0 && type < 4) g_events[type].fetch_add(1);
  check_frames(__builtin_frame_address(0), reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  check_event(type, reinterpret_cast<uint64_t>(ptr), a, b);
  use_heap_inside_hook();
  t_in_track = 0;
}

__attribute__((constructor)) static void check_plugin_ctor() {
  malloc_dispatch_install();
  malloc_dispatch_install();  // a repeated install must not run onStart again
}

__attribute__((destructor)) static void check_plugin_dtor() { write_summary(); }
