// The loaded modules and their unwind tables, and the process-wide cache
// of rules by code address that every walk reads.
//
// The module list is a fixed array rewritten in place under a sequence
// counter (odd while it changes); a look-up that sees the counter move
// discards what it found. Tables are immutable and never unmapped, so a
// look-up racing with a change reads stale but mapped memory: a walk never
// faults and never waits. The cache holds one rule per slot, in one word
// with its address and the counter's generation, so a stale slot reads as
// a miss.
//
// Learning of new and unloaded modules takes the loader's lock
// (dl_iterate_phdr) and builds tables: refresh_modules_now() and
// maintain_modules() do it, never a walk.
#ifndef TERNIX_UNWIND_MODULES_H
#define TERNIX_UNWIND_MODULES_H

#include <stdint.h>

#include <atomic>

#include "platform/prim.h"
#include "unwind/cfi_rule.h"

namespace unwind {

// The module list's sequence counter: even when stable.
extern std::atomic<uint64_t> g_modules_sequence __attribute__((visibility("hidden")));

// Walks read this once: the value their cached rules are bound to.
inline uint64_t modules_sequence() { return g_modules_sequence.load(std::memory_order_acquire); }

namespace rule_cache {

// Sets of two slots, one word each: the address's tag (the address above
// the set's bits), the module list's generation and the rule's compact
// form. A slot is written and read whole, so it cannot tear; a slot of
// another address or of an older generation reads as a miss. A refresh
// empties every slot (so the generation's few bits never come round to a
// slot still holding an older value). Two ways: two return addresses of
// one stack that fall into one set both stay.
constexpr int kSetBits = 11;
constexpr uint64_t kSets = uint64_t{1} << kSetBits;
constexpr uint64_t kSlots = 2 * kSets;
constexpr int kCheckShift = compact_rule::kBits;  // tag and generation above the rule
constexpr int kTagBits = prim::kUserAddressBits - kSetBits;
constexpr int kGenerationBits = 64 - kCheckShift - kTagBits < 4 ? 64 - kCheckShift - kTagBits : 4;
static_assert(kGenerationBits >= 2, "tag, generation, rule in one word");

extern std::atomic<uint64_t> g_slots[kSlots] __attribute__((visibility("hidden")));  // set i: slots 2i and 2i + 1

// The set of return address `ret`: its low bits mixed with a hash of its
// tag, so that equal or nearby offsets in different places spread out,
// while (tag, set) still names the address exactly.
inline uint64_t tag_of(uint64_t ret) { return ret >> kSetBits; }
inline uint64_t set_of(uint64_t ret, uint64_t tag) {
  return (ret ^ ((tag * 0x9e3779b97f4a7c15ull) >> (64 - kSetBits))) & (kSets - 1);
}
// What a slot holding `tag` in a generation has above its rule: the slot's
// word is this plus the compact rule. `generation` is generation_bits().
inline uint64_t check_of(uint64_t tag, uint64_t generation) {
  return (tag << (kCheckShift + kGenerationBits)) | generation;
}
inline uint64_t generation_bits(uint64_t sequence) {
  return ((sequence >> 1) & ((1u << kGenerationBits) - 1)) << kCheckShift;
}

}  // namespace rule_cache

// The rule for unwinding from the caller of return address `ret` (the
// rule at ret - 1, the call), looked up in the tables; fills the cache,
// which is keyed by return addresses. Sets the refresh request when ret
// lies in no known module. Lock-free, no allocation: safe in a signal
// handler. Returns the compact form, which is kTableOnly for a rule too
// wide for it (see find_rule_in_tables).
uint32_t find_return_rule_slow(uint64_t ret, uint64_t sequence);

// The whole rule at code address `pc`, from the tables only: for an
// interrupted pc, or a compact form of kTableOnly. Signal-safe.
Rule find_rule_in_tables(uint64_t pc, uint64_t sequence);

// A look-up in the cache: the slot's word minus what a slot of `ret` in
// this generation holds above its rule. Below 2^24: a hit, and it is the
// compact rule; anything else is a miss (find_return_rule_slow). So a walk
// can compare it with the compact rules it handles itself in one step
// each. `generation` is generation_bits(sequence).
__attribute__((always_inline)) inline uint64_t probe_return_rule(uint64_t ret, uint64_t generation) {
  const uint64_t tag = rule_cache::tag_of(ret);
  const std::atomic<uint64_t>* set = &rule_cache::g_slots[2 * rule_cache::set_of(ret, tag)];
  const uint64_t check = rule_cache::check_of(tag, generation);
  const uint64_t probe = set[0].load(std::memory_order_relaxed) ^ check;
  if (__builtin_expect(probe <= compact_rule::kMask, 1)) return probe;
  return set[1].load(std::memory_order_relaxed) ^ check;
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
