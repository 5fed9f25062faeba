/*
 * Keeps a fixed ring of address and free-time pairs, so that a freed block can be told from
 * whatever is mapped later at its addresses. Frees write the ring; entry_is_current searches it
 * and asks the kernel about the page only for an entry found there.
 */
#include "fennick/unmapped_blocks.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr uint32_t kSlots = 4096;

struct note {
  std::atomic<uint64_t> address;
  std::atomic<uint64_t> free_time;
};
note notes[kSlots];
std::atomic<uint32_t> next_slot{0};

}  // namespace

void unmapped_blocks_note(const void* address, uint64_t free_time) {
  note& n = notes[next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots];
  // The address is cleared first and published last with release, so a reader whose acquire load
  // sees the new address also sees its free time.
  n.address.store(0, std::memory_order_relaxed);
  n.free_time.store(free_time, std::memory_order_relaxed);
  n.address.store(reinterpret_cast<uint64_t>(address), std::memory_order_release);
}

bool unmapped_blocks_contains(const heapobj_meta_enty& entry) {
  if (entry.status != HEAPOBJ_DEALLOCATED) return false;
  const uint64_t address = reinterpret_cast<uint64_t>(entry.address);
  const uint32_t used = next_slot.load(std::memory_order_acquire);
  const uint32_t count = used < kSlots ? used : kSlots;
  for (uint32_t i = 0; i < count; ++i) {
    // An address can be freed more than once; the free time tells which free was noted.
    if (notes[i].address.load(std::memory_order_acquire) == address &&
        notes[i].free_time.load(std::memory_order_relaxed) == entry.free_time)
      return true;
  }
  return false;
}

bool address_is_mapped(uint64_t address) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  unsigned char resident;
  const int saved = errno;
  // mincore needs a page-aligned start: with 4096-byte pages, 0x12345 asks about 0x12000. Only
  // ENOMEM means unmapped; other failures count as mapped.
  const bool mapped = mincore(reinterpret_cast<void*>(address / page * page), 1, &resident) == 0 || errno != ENOMEM;
  errno = saved;
  return mapped;
}

bool entry_is_current(const heapobj_meta_enty* entry, uint64_t address, void*) {
  return !(unmapped_blocks_contains(*entry) && address_is_mapped(address));
}

void unmapped_blocks_reset(void) {
  for (note& n : notes) {
    n.address.store(0);
    n.free_time.store(0);
  }
  next_slot.store(0);
}
