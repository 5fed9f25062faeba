// The allocation and free hooks: the state machine of an object's metadata
// entry, poisoning of freed objects and the double-free report.
//
// Both hooks run inside delivered heap events on the allocating thread.
// They take the object's busy bit (and, inside heapobj_meta_allocate, the
// list's spin locks); they allocate only on the reporting paths, whose heap
// calls the host does not deliver. Never in a signal handler.
#include <malloc.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include "fennick/fault_diagnosis.h"
#include "fennick/fennick.h"
#include "fennick/fennick_log.h"
#include "fennick/tracking_reach.h"
#include "fennick/unmapped_blocks.h"
#include "host/crash_cause.h"
#include "host/fatal.h"
#include "platform/prim.h"

namespace {

constexpr uint8_t kPoison = 0x5A;

// The calling thread's id: gettid is a system call, too dear for every
// heap event. Forgotten in a forked child (fennick_forget_thread_id).
__thread pid_t cached_tid __attribute__((tls_model("initial-exec"))) = 0;

pid_t current_tid() {
  pid_t tid = cached_tid;
  if (tid == 0) cached_tid = tid = gettid();
  return tid;
}
constexpr uint32_t kPoisonLimit = 512;

uint32_t usable_size(void* address) {
  return static_cast<uint32_t>(malloc_usable_size(prim::tag_heap_ptr(address)));
}

// Status and allocation size change in one store, so a reader without the
// busy bit (the fault report) never sees a freed status with a live size.
void mark_deallocated(heapobj_meta_enty* entry) {
  static_assert(offsetof(heapobj_meta_enty, alloc_size) == offsetof(heapobj_meta_enty, status) + 4, "adjacent");
  static_assert(offsetof(heapobj_meta_enty, status) % 8 == 0, "one aligned 64-bit store");
  typedef uint64_t __attribute__((may_alias)) status_and_size;
  const uint64_t value = HEAPOBJ_DEALLOCATED;  // alloc_size, the upper half on little-endian, becomes 0
  __atomic_store_n(reinterpret_cast<status_and_size*>(&entry->status), value, __ATOMIC_RELAXED);
}

// Starts loading, for writing, the entry that the word value `seen` names
// (read without its bit: a hint only), so that its miss overlaps the stack
// walk. True when it names one.
bool prefetch_entry_named_by(uint32_t seen) {
  const uint32_t index = seen & SHADOW_INDEX_MASK;
  if (index == 0 || index >= __meta_list.capacity) return false;
  __builtin_prefetch(&__meta_list.entries[index], 1);
  return true;
}
bool prefetch_named_entry(uint32_t* word) { return prefetch_entry_named_by(shadow_load(word)); }

// The calling hook's stack, walked as the hooks always have (the hook,
// onTrack and the host's delivery left out). Inlined, so that the walk
// starts in the hook's own frame.
__attribute__((always_inline)) inline void walk_stack(heapobj_backtrace* stack) {
  stack->depth = 0;
  callstack_fpunwind(stack, 3);
}

// The id of the stack in the stack table, stored at `generation`.
uint32_t stored_stack(const heapobj_backtrace& stack, uint32_t generation) {
  return stack_table_intern(&__stack_table, stack, generation);
}

// The id to keep in the entry, under the object's bit: the one stored
// before the bit was taken, unless the table was renewed since.
uint32_t current_stack_id(uint32_t id, const heapobj_backtrace& stack, uint32_t generation) {
  if (stack_table_is_current(&__stack_table, generation)) return id;
  return stored_stack(stack, stack_table_generation(&__stack_table));
}

// Starts loading, for writing, the lines that the poison of an object of
// `size` usable bytes covers.
void prefetch_poisoned_lines(void* address, uint32_t size) {
  const uint32_t n = size < kPoisonLimit ? size : kPoisonLimit;
  for (uint32_t at = 0; at < n; at += 64) __builtin_prefetch(static_cast<char*>(address) + at, 1);
}

// The library's memset: with the bound of 512 in sight the compiler would
// write the poison with a string store, slower for these sizes.
void poison(void* address, uint32_t n) {
  size_t length = n;
  asm("" : "+r"(length));  // hides the bound
  memset(address, kPoison, length);
}

// The event's time stamp, read now if the caller left it to the hook (0):
// an event that records nothing (no shadow, no entry to be had) needs none.
void stamp(unsigned long& now_us) {
  if (now_us == 0) now_us = fennick_now_us();
}

bool names_entry(uint32_t index) { return index != 0 && index < __meta_list.capacity; }

// Ends the process with both stacks of the object; the busy bit is held.
// Whatever the log level: the program must not go on past a double free
// that glibc alone would stop, and after our poison and this report's own
// heap use glibc may no longer see it. The text is built on the fatal path:
// the heap may already be damaged.
[[noreturn]] __attribute__((noinline)) void report_double_free(heapobj_meta_enty* entry) {
  FENNICK_LOGE("%s free: mismatched status %x in object @%p\n", "track_on_deallocate", entry->status,
               entry->address);
  ternix_enter_fatal_path();
  malloc_dispatch_pause();
  malloc_verbose();
  std::ostringstream text;
  text << "*** UAF-tracking report: DOUBLE FREE ***\n";
  text << "Memory address ";
  heapobj_write_pointer(text, entry->address);
  text << " was deallocated in thread " << std::dec << entry->free_tid << ":\n";
  PrintBacktraceUnwindstack(text, heapobj_free_stack(*entry).frames, heapobj_free_stack(*entry).depth);
  text << "And, it was allocated in thread " << std::dec << entry->alloc_tid << ":\n";
  PrintBacktraceUnwindstack(text, heapobj_alloc_stack(*entry).frames, heapobj_alloc_stack(*entry).depth);
  heapobj_meta_dump(text, entry);
  // After the report, the stack of this second free, walked as the first
  // free's was (skipped: this function, the free hook, onTrack, delivery).
  heapobj_backtrace second;
  memset(&second, 0, sizeof second);
  callstack_fpunwind(&second, 4);
  text << "The second free, in thread " << std::dec << current_tid() << ":\n";
  PrintBacktraceUnwindstack(text, second.frames, second.depth);
  static char cause[512];
  compose_double_free_cause(cause, sizeof cause, *entry, current_tid());
  crash_set_cause(cause);
  uaf_error_detected.store(true, std::memory_order_release);
  FENNICK_FATAL() << text.str();
  abort();  // not reached: a FATAL message aborts
}

// Checks an existing entry found for an allocation at `address`.
void check_reused_entry(int kind, uint32_t* word, uint32_t index, heapobj_meta_enty* entry, void* address,
                        unsigned long now) {
  if (entry->index != index) {
    FENNICK_LOGE("%s malloc: mismatched meta index %u for object @%p's %u\n", "track_on_allocate", index, address,
                 entry->index);
    abort();
  }
  if (entry->address != address) {
    FENNICK_LOGE("%s malloc: mismatched address %p to reuse object @%p\n", "track_on_allocate", address,
                 entry->address);
    abort();
  }
  const bool in_place = kind == TRACK_KIND_REALLOC_IN_PLACE;
  if (entry->status == HEAPOBJ_DEALLOCATED && !in_place) return;
  if (entry->status == HEAPOBJ_LIVE && in_place) return;
  if (entry->status != HEAPOBJ_DEALLOCATED) {
    raise_internal_error(entry, android::base::FATAL,
                         "%s malloc: shadow %p points to mismatched status %x in object @%p at %lu.%lu(now)",
                         "track_on_allocate", static_cast<void*>(word), entry->status, address, now / 1000000,
                         now % 1000000);
  }
  if (in_place) {
    raise_internal_error(entry, android::base::FATAL,
                         "%s realloc: mismatched status %x to realloc in-place for object @%p", "track_on_allocate",
                         entry->status, entry->address);
  }
}

// True when `a` and `b` lie in the same heap granule: the one shadow word
// serves both.
bool same_granule(const void* a, const void* b) {
  const uint64_t granule = __shadow_mempool.allocator != nullptr && __shadow_mempool.allocator->granule > 0
                               ? static_cast<uint64_t>(__shadow_mempool.allocator->granule)
                               : 16;
  return reinterpret_cast<uint64_t>(a) / granule == reinterpret_cast<uint64_t>(b) / granule;
}

// Checks the entry that the word of a freed `address` names. True when the
// free is one to record: `address` is the start of the entry's live object
// (its recorded size clamped to glibc's usable size when above it). A freed
// object is a double free (the process ends). Anything else is not a block
// fennick knows, and nothing is touched: a pointer into an object, or one
// that merely shares its granule, goes to glibc as it came.
// Inlined into the free hook, always: the double-free report counts the
// frames between itself and the program's free.
__attribute__((always_inline)) inline bool check_freed_entry(uint32_t index, heapobj_meta_enty* entry,
                                                              void* address) {
  if (entry->index != index) {
    FENNICK_LOGE("%s free: mismatched meta index %u for object @%p's %u\n", "track_on_deallocate", index, address,
                 entry->index);
    abort();
  }
  if (entry->address != address) {
    // Another granule's object behind this word: our own books are broken.
    if (!same_granule(entry->address, address)) {
      raise_internal_error(entry, android::base::FATAL, "%s free: mismatched address %p to reuse object @%p",
                           "track_on_deallocate", address, entry->address);
    }
    return false;
  }
  if (entry->status != HEAPOBJ_LIVE) report_double_free(entry);
  const uint32_t usable = usable_size(address);
  prefetch_poisoned_lines(address, usable);
  if (entry->alloc_size > usable) {
    raise_internal_error(entry, android::base::ERROR, "%s free: mismatched size %u against %u in object @%p",
                         "track_on_deallocate", entry->alloc_size, usable, entry->address);
    entry->alloc_size = usable;
  }
  heapobj_counter_dec(__meta_list.alive);
  return true;
}

// A new entry for the object at `address`, whose word's bit the caller
// holds; its index goes into the word, and the word's "has entry" bit is
// set before the word is released (heapobj_shadow.h). With none available
// the bit is released and the event stays untracked (null).
heapobj_meta_enty* take_entry(const shadow_ref& ref, void* address) {
  heapobj_meta_enty* entry = heapobj_meta_allocate(&__meta_list);
  if (entry == nullptr) {
    shadow_release(ref.word);
    tracking_note_untracked();
    return nullptr;
  }
  entry->address = address;
  shadow_store_index(ref.word, entry->index);
  shadow_note_entry(ref);
  return entry;
}

// A block glibc unmaps when it is freed: a later fault report must not
// take what is mapped there afterwards for it. (Sanitizer builds hand the
// hooks their own allocator's blocks, which have no such word.)
void note_if_unmapped_with_the_free(void* address, uint64_t now_us) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (glibc_block_is_mapped_alone(address)) unmapped_blocks_note(address, now_us);
#else
  (void)address;
  (void)now_us;
#endif
}

}  // namespace

void fennick_forget_thread_id(void) { cached_tid = 0; }

__attribute__((noinline)) void track_on_allocate(int kind, void* address, unsigned long size, unsigned long now_us,
                                                 shadow_ref ref) {
  if (address == nullptr) return;  // a failed allocation: no object
  if (ref.word == nullptr) ref = mempool_retrieve_ref(&__shadow_mempool, address);
  uint32_t* const word = ref.word;
  if (word == nullptr) return;
  // The stack is walked and stored before the bit is taken, while the word
  // and the entry are on their way; its id goes into the entry under the
  // bit, as every other field. Not while the list has no entry to give: the
  // object would most likely go untracked.
  heapobj_backtrace frames;
  const bool walked = heapobj_meta_may_allocate(&__meta_list);
  // No entry to give and none in the word (its "has entry" bit is clear):
  // the object goes untracked, without a look at the word.
  if (!walked && !shadow_may_name_entry(ref)) {
    tracking_note_untracked();
    return;
  }
  if (walked) walk_stack(&frames);  // the word's miss overlaps the walk
  const bool named = prefetch_named_entry(word);
  if (!walked && named) walk_stack(&frames);
  const uint32_t generation = stack_table_generation(&__stack_table);
  uint32_t stack = walked || named ? stored_stack(frames, generation) : 0;
  shadow_acquire(word);
  const uint32_t index = shadow_load(word) & SHADOW_INDEX_MASK;
  heapobj_meta_enty* entry;
  if (names_entry(index)) {
    entry = &__meta_list.entries[index];
    stamp(now_us);
    check_reused_entry(kind, word, index, entry, address, now_us);
    // A moved realloc has copied the old contents over: nothing to check.
    if (kind == TRACK_KIND_MALLOC || kind == TRACK_KIND_MEMALIGN) fennick_check_poison_at_reuse(entry);
    heapobj_counter_dec(__meta_list.dealloc);
  } else {
    entry = take_entry(ref, address);
    if (entry == nullptr) return;
    stamp(now_us);
  }
  entry->status = HEAPOBJ_LIVE;
  entry->alloc_size = static_cast<uint32_t>(size);
  entry->alloc_time = now_us;
  entry->alloc_tid = current_tid();
  if (!walked && !named) {  // an entry came free after all
    walk_stack(&frames);
    stack = stored_stack(frames, stack_table_generation(&__stack_table));
  } else {
    stack = current_stack_id(stack, frames, generation);
  }
  entry->alloc_stack = stack;
  shadow_release(word);
  heapobj_counter_inc(__meta_list.alive);
}

// Records the free of a live object fennick tracks. For any other pointer
// (allocated before tracking began, its entry recycled, not a heap block
// at all) it reads nothing of the pointer's memory and writes nothing
// that the program or glibc sees: glibc's own checks see the free as they
// would without us.
__attribute__((noinline)) void track_on_deallocate(void* address, unsigned long now_us, shadow_ref ref) {
  if (address == nullptr) return;  // free(NULL) frees nothing
  // A tracked object's allocation made its region: a free never makes one.
  if (ref.word == nullptr) ref = mempool_lookup_ref(&__shadow_mempool, address);
  uint32_t* const word = ref.word;
  if (word == nullptr) return;
  // The word's "has entry" bit clear: the object has no entry that this
  // free must see (its allocation set the bit before it returned the
  // object; only the recycler, taking the entry away, clears it), and the
  // word is not even loaded. A tracked object's second free finds the bit
  // its allocation set.
  if (!shadow_may_name_entry(ref)) return;
  // A word that names no entry and that nobody holds: the object is not
  // one fennick tracks (only its own hook or the recycler, both under the
  // bit, change that).
  heapobj_backtrace frames;
  walk_stack(&frames);  // while the word loads, as in the allocation hook
  const uint32_t seen = shadow_load(word);
  if (!prefetch_entry_named_by(seen) && (seen & SHADOW_BUSY_BITS) == 0) return;
  const uint32_t generation = stack_table_generation(&__stack_table);
  const uint32_t stack = stored_stack(frames, generation);
  shadow_acquire(word);
  const uint32_t index = shadow_load(word) & SHADOW_INDEX_MASK;
  if (!names_entry(index)) {
    shadow_release(word);
    return;
  }
  heapobj_meta_enty* entry = &__meta_list.entries[index];
  stamp(now_us);
  if (!check_freed_entry(index, entry, address)) {
    shadow_release(word);
    return;
  }
  const uint32_t size = entry->alloc_size;
  if (size != 0) poison(entry->address, size < kPoisonLimit ? size : kPoisonLimit);
  entry->free_size = size;
  entry->free_time = now_us;
  note_if_unmapped_with_the_free(entry->address, now_us);
  entry->free_tid = current_tid();
  entry->free_stack = current_stack_id(stack, frames, generation);
  mark_deallocated(entry);
  shadow_release(word);
  heapobj_counter_inc(__meta_list.dealloc);
}
