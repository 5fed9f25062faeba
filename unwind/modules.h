// The loaded modules and their unwind tables, and the process-wide cache
// of rules by code address that every walk reads.
//
// The module list is a fixed array rewritten in place under a sequence
// counter (odd while it changes); a look-up that sees the counter move
// discards what it found. Tables are immutable and never unmapped, so a
// look-up racing with a change reads stale but mapped memory: a walk never
// faults and never waits. The cache holds one rule per slot, bound to its
// address and to the counter's value by a check word, so a torn or stale
// slot reads as a miss.
//
// Learning of new and unloaded modules takes the loader's lock
// (dl_iterate_phdr) and builds tables: refresh_modules_now() and
// maintain_modules() do it, never a walk.
#ifndef TERNIX_UNWIND_MODULES_H
#define TERNIX_UNWIND_MODULES_H

#include <stdint.h>

#include <atomic>

#include "unwind/cfi_rule.h"

namespace unwind {

// The module list's sequence counter: even when stable.
extern std::atomic<uint64_t> g_modules_sequence;

// Walks read this once: the value their cached rules are bound to.
inline uint64_t modules_sequence() { return g_modules_sequence.load(std::memory_order_acquire); }

namespace rule_cache {

constexpr int kBits = 12;
constexpr uint64_t kSlots = uint64_t{1} << kBits;

struct Slot {
  std::atomic<uint64_t> check;  // address ^ mix(rule, sequence)
  std::atomic<uint64_t> rule;
};
extern Slot g_slots[kSlots];

inline uint64_t index_of(uint64_t pc) { return (pc ^ (pc >> kBits)) & (kSlots - 1); }
inline uint64_t mix(uint64_t rule, uint64_t sequence) {
  uint64_t m = (rule ^ sequence) * 0x9e3779b97f4a7c15ull;
  return m ^ (m >> 29);
}

}  // namespace rule_cache

// The rule for unwinding from code address `pc` (an interrupted pc, or a
// return address minus one), looked up in the tables; fills the cache.
// Sets the refresh request when pc lies in no known module. Lock-free, no
// allocation: safe in a signal handler.
Rule find_rule_slow(uint64_t pc, uint64_t sequence);

// find_rule_slow behind the cache: the walk's per-frame look-up.
__attribute__((always_inline)) inline Rule find_rule(uint64_t pc, uint64_t sequence) {
  rule_cache::Slot& slot = rule_cache::g_slots[rule_cache::index_of(pc)];
  const uint64_t rule = slot.rule.load(std::memory_order_relaxed);
  const uint64_t check = slot.check.load(std::memory_order_relaxed);
  if (__builtin_expect((check ^ rule_cache::mix(rule, sequence)) == pc, 1)) return Rule(rule);
  return find_rule_slow(pc, sequence);
}

// Re-reads the module list now (dl_iterate_phdr, so the loader's lock) and
// builds the tables of new modules; forgets unloaded ones. Returns false
// when another thread is at it. Not for signal handlers, nor while holding
// a lock that a heap call may need (the loader frees memory under its
// lock). Allocates only mappings of its own.
bool refresh_modules_now();

// Asks for a refresh at the next maintain_modules() (a walk met code in no
// known module, or the symboliser was told the maps changed). Signal-safe.
void request_module_refresh();

// Called by the host on heap events before any plug-in runs (no lock of
// ours is held): builds the tables at the first event, and then, at most
// once per many events of a thread, or soon after a request, checks the
// loader's counts of loaded and unloaded modules and refreshes when they
// moved. `may_refresh`: false on events that may come from inside the
// loader's own clean-up (frees), which only count.
void maintain_modules(bool may_refresh);

// Modules with a table now.
int modules_with_tables();

}  // namespace unwind

// For programs that walk their own stacks without the host delivering
// heap events (tests, benchmarks): builds the unwind tables of every module
// loaded now and returns how many modules have one (-1 when another thread
// is building them). Takes the loader's lock; not for signal handlers.
extern "C" __attribute__((visibility("default"))) int unwind_tables_refresh(void);

#endif  // TERNIX_UNWIND_MODULES_H
