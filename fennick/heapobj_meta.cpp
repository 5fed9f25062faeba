#include "fennick/heapobj_meta.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#include "fennick/fennick_log.h"
#include "platform/android_base.h"
#include "platform/bionic.h"
#include "platform/civil_time.h"

void heapobj_meta_list_init(heapobj_meta_list* list, int capacity) {
  const uint32_t wanted = static_cast<uint32_t>(capacity);
  if (wanted >= HEAPOBJ_NO_INDEX) {
    FENNICK_LOGE("%s: cannot exceed capacity %lu\n", __func__, static_cast<unsigned long>(HEAPOBJ_NO_INDEX));
    abort();
  }
  const size_t length = static_cast<size_t>(wanted) * sizeof(heapobj_meta_enty);
  void* map = length == 0 ? MAP_FAILED
                          : mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    FENNICK_LOGE("%s: cannot create the metadata list: %s\n", __func__, strerror(length == 0 ? EINVAL : errno));
    return;
  }
  prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, map, length, "heapobj:metadata list");
  // Small pages: with one 64-byte line per entry the list is small enough
  // that huge pages no longer save time (fennick_hooks_ab: 0.93-0.99 of the
  // time with them, from the kernel zeroing 2 MiB at each first touch), and
  // they made up to 2 MiB more resident.
  FENNICK_LOGI("%s: set up metadata[%u] list @%p\n", __func__, wanted, map);

  // Entry i holds index i from the moment it can be handed out: take_fresh
  // writes it then, so the memory of entries never used is never touched.
  auto* entries = static_cast<heapobj_meta_enty*>(map);
  entries[0].index = HEAPOBJ_NO_INDEX;
  entries[0].status = HEAPOBJ_RESERVED;

  pthread_spin_init(&list->used_lock, PTHREAD_PROCESS_PRIVATE);
  pthread_spin_init(&list->free_lock, PTHREAD_PROCESS_PRIVATE);
  list->entries = entries;
  list->used.store(1, std::memory_order_relaxed);
  // Publishing the capacity last: a reader that sees it sees the entries.
  __atomic_store_n(&list->capacity, wanted, __ATOMIC_RELEASE);
}

// Pops the last released index, or 0 when there is none.
static uint32_t pop_released(heapobj_meta_list* list) {
  if (list->free_count.load(std::memory_order_relaxed) == 0) return 0;
  uint32_t index = 0;
  pthread_spin_lock(&list->free_lock);
  if (!list->free_indices.empty()) {
    index = list->free_indices.back();
    list->free_indices.pop_back();
    list->free_count.store(static_cast<uint32_t>(list->free_indices.size()), std::memory_order_relaxed);
  }
  pthread_spin_unlock(&list->free_lock);
  return index;
}

// Hands out the lowest never-used index, or 0 when the list is exhausted.
// The bump is one compare-and-swap rather than a turn of used_lock: with
// eight threads handing out fresh entries, the spin lock was the largest
// single cost of a heap event.
static uint32_t take_fresh(heapobj_meta_list* list) {
  const uint32_t capacity = list->capacity;
  uint32_t used = list->used.load(std::memory_order_relaxed);
  do {
    if (used >= capacity) return 0;  // never set up, or exhausted
  } while (!list->used.compare_exchange_weak(used, used + 1, std::memory_order_relaxed));
  list->entries[used].index = used;
  if (used + 1 == capacity)
    FENNICK_LOGI("%s: reached capacity limit %lu: %lu\n", "heapobj_meta_allocate",
                 static_cast<unsigned long>(capacity), static_cast<unsigned long>(used + 1));
  return used;
}

heapobj_meta_enty* heapobj_meta_allocate(heapobj_meta_list* list) {
  uint32_t index = pop_released(list);
  if (index == 0) index = take_fresh(list);
  if (index == 0) return nullptr;
  heapobj_meta_enty* entry = &list->entries[index];
  if (entry->status != HEAPOBJ_NOT_USED) {
    FENNICK_FATAL() << "heapobj_meta_allocate" << ": unexpected allocation status " << std::hex
                    << entry->status << "\n";
  }
  return entry;
}

void heapobj_meta_release(heapobj_meta_list* list, unsigned index) {
  if (index == 0 || index >= list->capacity) {
    FENNICK_LOGE("%s: meta %u is out-of-range\n", __func__, index);
    return;
  }
  pthread_spin_lock(&list->free_lock);
  list->free_indices.push_back(index);
  list->free_count.store(static_cast<uint32_t>(list->free_indices.size()), std::memory_order_relaxed);
  pthread_spin_unlock(&list->free_lock);
}

heapobj_meta_enty* heapobj_meta_reset(heapobj_meta_enty* entry) {
  entry->address = nullptr;
  entry->status = HEAPOBJ_NOT_USED;
  entry->alloc_size = 0;
  entry->free_size = 0;
  entry->alloc_time = 0;
  entry->alloc_tid = 0;
  entry->free_time = 0;
  entry->free_tid = 0;
  entry->alloc_stack = 0;
  entry->free_stack = 0;
  return entry;
}

const char* heapobj_status_text(uint32_t status) {
  switch (status) {
    case HEAPOBJ_NOT_USED: return "<not used>";
    case HEAPOBJ_DEALLOCATED: return "Deallocated";
    case HEAPOBJ_RESERVED: return "<reserved>";
    case HEAPOBJ_LIVE: return "Live object";
    default: return "<unknown>";
  }
}

namespace {
std::atomic<long> utc_offset_s{0};
}  // namespace

void heapobj_take_utc_offset(void) {
  const time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) utc_offset_s.store(local.tm_gmtoff, std::memory_order_relaxed);
}

void format_time(char* out, unsigned long usec) {
  const ternix::CivilTime t =
      ternix::civil_time(static_cast<long>(usec / 1000000), utc_offset_s.load(std::memory_order_relaxed));
  snprintf(out, 48, "%04ld-%02d-%02d %02d:%02d:%02d.%06lu", t.year, t.month, t.day, t.hour, t.minute, t.second,
           usec % 1000000);
}

void heapobj_meta_dump(std::ostringstream& os, heapobj_meta_enty* entry) {
  char when[48];
  os << "Heap object @";
  heapobj_write_pointer(os, entry->address);
  os << "'s meta:\n";
  os << std::dec << "  Meta index  : " << entry->index << "\n";
  os << "  Status      : \"" << heapobj_status_text(entry->status) << "\"\n";
  os << "  Alloc size  : " << std::dec << entry->alloc_size << "\n";
  os << "  Last free-sz: " << std::dec << entry->free_size << "\n";
  os << "  Alloc tid   : " << std::dec << entry->alloc_tid;
  if (entry->alloc_time != 0) {
    format_time(when, entry->alloc_time);
    os << ", at " << when;
  }
  os << "\n";
  os << "  Dealloc tid : " << std::dec << entry->free_tid;
  if (entry->free_time != 0) {
    format_time(when, entry->free_time);
    os << ", at " << when;
  }
  os << "\n";
}
