// The emergency heap: bump allocation over a few mappings, lock-free, no
// reuse. Each block is preceded by 16 bytes whose upper word holds its size.
// Everything here may run in a signal handler: atomics, mmap, mprotect.
#include "runtime/emergency_heap.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "platform/src/vma_naming.h"
#include "runtime/real_alloc.h"

namespace ternix::runtime {
namespace {

// Address space only, until the first thread enters the fatal path: a
// fault report with symbolised stacks uses a few MiB.
constexpr size_t kReserveBytes = 64u << 20;
constexpr size_t kChunkBytes = 16u << 20;  // each mapping made once the reserve is used up
constexpr uint64_t kHeaderBytes = 16;
constexpr uint64_t kGranule = 16;
constexpr int kMaxChunks = 64;
constexpr const char* kMappingName = "ternix:emergency heap";

// A mapping blocks are carved from. `limit` is 0 until the chunk may be
// used (and for the reserve, until it is made accessible).
struct Chunk {
  std::atomic<uint64_t> base{0};
  std::atomic<uint64_t> limit{0};
  std::atomic<uint64_t> cursor{0};
};

Chunk g_chunks[kMaxChunks];  // [0] is the reserve
std::atomic<int> g_chunk_count{0};
std::atomic<bool> g_reserve_opened{false};

size_t page_bytes() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

int chunk_count() {
  const int count = g_chunk_count.load(std::memory_order_acquire);
  return count < kMaxChunks ? count : kMaxChunks;
}

// A block carved from `chunk`, or 0 when it does not fit there.
uint64_t carve(Chunk& chunk, size_t size, uint64_t alignment) {
  const uint64_t limit = chunk.limit.load(std::memory_order_acquire);
  if (limit == 0) return 0;
  uint64_t at = chunk.cursor.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t payload = align_up(at + kHeaderBytes, alignment);
    if (payload >= limit || size > limit - payload) return 0;
    const uint64_t end = align_up(payload + size, kGranule);
    if (end > limit) return 0;
    if (chunk.cursor.compare_exchange_weak(at, end, std::memory_order_relaxed)) {
      reinterpret_cast<uint64_t*>(payload)[-1] = size;
      return payload;
    }
  }
}

// Maps one more chunk that holds at least `bytes`. False when it cannot.
bool add_chunk(uint64_t bytes) {
  const size_t length = bytes > kChunkBytes ? align_up(bytes, page_bytes()) : kChunkBytes;
  void* area = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) return false;
  const int slot = g_chunk_count.fetch_add(1, std::memory_order_acq_rel);
  if (slot >= kMaxChunks) {
    munmap(area, length);
    return false;
  }
  name_mapping(area, length, kMappingName);
  Chunk& chunk = g_chunks[slot];
  const uint64_t base = reinterpret_cast<uint64_t>(area);
  chunk.base.store(base, std::memory_order_relaxed);
  chunk.cursor.store(base, std::memory_order_relaxed);
  chunk.limit.store(base + length, std::memory_order_release);
  return true;
}

uint64_t power_of_two_at_least(uint64_t n) {
  uint64_t p = kGranule;
  while (p < n && p != 0) p <<= 1;
  return p;
}

}  // namespace

void reserve_emergency_heap() {
  if (g_chunk_count.load(std::memory_order_acquire) != 0) return;
  void* area = mmap(nullptr, kReserveBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) return;
  int expected = 0;
  if (!g_chunk_count.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    munmap(area, kReserveBytes);
    return;
  }
  name_mapping(area, kReserveBytes, kMappingName);
  g_chunks[0].base.store(reinterpret_cast<uint64_t>(area), std::memory_order_relaxed);
  g_chunks[0].cursor.store(reinterpret_cast<uint64_t>(area), std::memory_order_relaxed);
}

void open_emergency_heap() {
  Chunk& reserve = g_chunks[0];
  const uint64_t base = reserve.base.load(std::memory_order_relaxed);
  if (base == 0 || g_reserve_opened.exchange(true, std::memory_order_acq_rel)) return;
  if (mprotect(reinterpret_cast<void*>(base), kReserveBytes, PROT_READ | PROT_WRITE) == 0)
    reserve.limit.store(base + kReserveBytes, std::memory_order_release);
}

bool is_emergency_block(const void* block) {
  const uint64_t at = reinterpret_cast<uint64_t>(block);
  const int count = chunk_count();
  for (int i = 0; i < count; ++i) {
    const Chunk& chunk = g_chunks[i];
    const uint64_t limit = chunk.limit.load(std::memory_order_acquire);  // first: then base is set
    if (limit != 0 && at >= chunk.base.load(std::memory_order_relaxed) && at < limit) return true;
  }
  return false;
}

void* emergency_allocate(size_t size, size_t alignment) {
  const uint64_t align = power_of_two_at_least(alignment);
  if (align == 0) return nullptr;
  // Another thread may add a chunk between our look and our own attempt:
  // a few rounds, each of which maps at most one chunk.
  for (int round = 0; round < 4; ++round) {
    const int count = chunk_count();
    for (int i = 0; i < count; ++i)
      if (const uint64_t block = carve(g_chunks[i], size, align)) return reinterpret_cast<void*>(block);
    if (size > UINT64_MAX / 2 || !add_chunk(size + align + kHeaderBytes)) return nullptr;
  }
  return nullptr;
}

size_t emergency_usable_size(const void* block) { return static_cast<const uint64_t*>(block)[-1]; }

void* emergency_reallocate(void* old, size_t size) {
  size_t old_size = 0;
  if (old != nullptr && is_emergency_block(old)) {
    old_size = emergency_usable_size(old);
  } else if (old != nullptr && !real_usable_size(old, &old_size)) {
    old_size = 0;
  }
  void* block = emergency_allocate(size, 0);
  if (block != nullptr && old_size != 0) memcpy(block, old, old_size < size ? old_size : size);
  return block;
}

}  // namespace ternix::runtime
