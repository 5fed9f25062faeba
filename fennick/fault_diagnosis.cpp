/*
 * Turns a snapshot of a faulting thread and a walk over tracked heap entries into two texts: a
 * report of matched addresses and a short cause. For the report, values are collected as
 * candidates, moved into the matches entry by entry, then printed with their stacks. For the
 * cause, a finder is initialised from the access, shown entries one at a time, and then read by
 * the composer, which picks its wording from what the finder's two targets hold. Matches and
 * finder both keep plain pointers to entries, so those entries must stay valid until the text is
 * composed. The reads at the end report unreadable memory as false instead of faulting.
 */
#include "fennick/fault_diagnosis.h"

#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "platform/prim.h"

// Both candidate keys and finder addresses pass through here, because they are compared directly
// with entry addresses and a leftover tag would make every range test miss.
uint64_t fault_candidate_address(uint64_t value) { return prim::untag(value); }

namespace {

// Adds a candidate; true when its address was new.
bool add_candidate(fault_candidates* out, uint64_t value, const char* label) {
  // emplace leaves an existing key alone, so the label of the first place an address was found
  // survives and the result is false for a repeat.
  return out->emplace(fault_candidate_address(value), label).second;
}

}  // namespace

void collect_fault_candidates(const fault_snapshot& snapshot, fault_candidate_test is_candidate, void* ctx,
                              fault_candidates* out) {
  char label[64];
  if (snapshot.has_fault_address && is_candidate(snapshot.fault_address, ctx))
    add_candidate(out, snapshot.fault_address, "fault addr");
  // Only the upper bound is clamped; a zero or negative count simply makes the loop run no times.
  const int registers = std::min(snapshot.register_count, kMaxSnapshotRegisters);
  for (int i = 0; i < registers; ++i) {
    if (is_candidate(snapshot.registers[i], ctx)) add_candidate(out, snapshot.registers[i], snapshot.register_names[i]);
  }
  const int words = std::min(snapshot.stack_word_count, kStackScanWords);
  // Counts new addresses, not candidate words: a stack word that repeats a register's address or
  // an earlier word does not use up one of the four places.
  int added = 0;
  for (int i = 0; i < words && added < kStackScanNewAddresses; ++i) {
    if (!is_candidate(snapshot.stack_words[i], ctx)) continue;
    // The label gives the byte offset from the stack pointer, so word 3 becomes "@sp+24".
    snprintf(label, sizeof label, "@sp+%d", i * 8);
    if (add_candidate(out, snapshot.stack_words[i], label)) ++added;
  }
}

// Each candidate leaves the table on its first match, so when several entries cover one address
// the first entry walked gets it. A false return means nothing is left to look for and the walk
// can stop.
bool match_fault_candidates(fault_candidates* candidates, fault_matches* matched, heapobj_meta_enty* entry,
                            fault_entry_current is_current, void* ctx) {
  const uint64_t lo = reinterpret_cast<uint64_t>(entry->address);
  // The larger of the two sizes is used whatever the status, unlike fault_object_size. An entry at
  // 0x1000 with sizes 32 and 48 covers 0x1000 up to, but not including, 0x1030; with both sizes
  // zero it matches nothing.
  const uint64_t hi = lo + std::max(entry->alloc_size, entry->free_size);
  for (auto it = candidates->begin(); it != candidates->end();) {
    if (lo <= it->first && it->first < hi && (is_current == nullptr || is_current(entry, it->first, ctx))) {
      matched->emplace(it->first, fault_match{it->second, entry});
      // erase returns the next valid iterator; advancing the erased one would be undefined. The
      // label has to be copied into the match before this.
      it = candidates->erase(it);
    } else {
      ++it;
    }
  }
  return !candidates->empty();
}

uint64_t fault_object_size(const heapobj_meta_enty& entry) {
  return entry.status == HEAPOBJ_LIVE ? entry.alloc_size : entry.free_size;
}

namespace {

// Entries in other states describe no object, and fault_cause_consider skips them.
bool is_object(const heapobj_meta_enty& e) { return e.status == HEAPOBJ_LIVE || e.status == HEAPOBJ_DEALLOCATED; }

// A live object owns its memory now. Among freed ones, the one that starts
// where the access's base register points is the one the pointer was to;
// else the last freed was the memory's last owner.
bool covers_better(const heapobj_meta_enty& candidate, const heapobj_meta_enty* best, uint64_t anchor) {
  // The order of these tests is the ranking: a live object already held is never replaced, a live
  // newcomer beats a freed one, and only two freed objects are compared by anchor and then by free
  // time. With a base register at 0x1020 and a fault at 0x1028, a freed block starting at 0x1020
  // beats one starting at 0x1000, even if the latter was freed later.
  if (best == nullptr) return true;
  if (best->status == HEAPOBJ_LIVE) return false;
  if (candidate.status == HEAPOBJ_LIVE) return true;
  const bool candidate_anchored = reinterpret_cast<uint64_t>(candidate.address) == anchor;
  const bool best_anchored = reinterpret_cast<uint64_t>(best->address) == anchor;
  if (candidate_anchored != best_anchored) return candidate_anchored;
  return candidate.free_time > best->free_time;
}

// Updates one target with one entry. An entry that starts above the address is dropped first, so
// the unsigned subtractions here and in the text helpers cannot wrap for the objects a target
// keeps.
void consider_for(fault_cause_target* t, const heapobj_meta_enty* e, const fault_cause_finder& f) {
  if (!t->wanted) return;
  const uint64_t lo = reinterpret_cast<uint64_t>(e->address);
  const uint64_t end = lo + fault_object_size(*e);
  if (t->address < lo) return;
  if (f.is_current != nullptr && !f.is_current(e, t->address, f.ctx)) return;
  if (t->address < end) {
    // Counts every covering entry after the first, whichever of them ends up as inside. Three
    // covering entries give 2 in any order.
    if (t->inside != nullptr) ++t->also_inside;
    // Both targets share the base register's address as anchor when it is wanted, because a fault
    // address usually has a displacement added and seldom equals an object's start.
    const uint64_t anchor = f.base.wanted ? f.base.address : t->address;
    if (covers_better(*e, t->inside, anchor)) t->inside = e;
    return;
  }
  const uint64_t gap = t->address - end;
  // Accepts gaps from 0, an address exactly at the end, to 63 bytes. The strict comparison keeps
  // the first entry seen among equal gaps.
  if (gap < kNearObjectBytes && (t->near == nullptr || gap < t->near_gap)) {
    t->near = e;
    t->near_gap = gap;
  }
}

// A freed cover does not settle a target, since a later entry may be live, better anchored or
// freed more recently. A live cover does, and an unwanted target never asks for entries.
bool target_wants_more(const fault_cause_target& t) {
  return t.wanted && (t.inside == nullptr || t.inside->status != HEAPOBJ_LIVE);
}

}  // namespace

void fault_cause_init(fault_cause_finder* finder, const fault_access& access, fault_entry_current is_current,
                      void* ctx) {
  *finder = fault_cause_finder{};
  finder->is_current = is_current;
  finder->ctx = ctx;
  // An address outside the tracked heap is not searched for. If neither target is wanted,
  // fault_cause_wants_more is false from the start and no walk is needed.
  finder->fault.wanted = access.has_fault_address && access.fault_in_heap;
  finder->fault.address = access.fault_address;
  finder->base.wanted = access.base_register >= 0 && access.base_in_heap;
  finder->base.address = fault_candidate_address(access.base_value);
}

bool fault_cause_consider(fault_cause_finder* finder, const heapobj_meta_enty* entry) {
  if (is_object(*entry)) {
    consider_for(&finder->fault, entry, *finder);
    consider_for(&finder->base, entry, *finder);
  }
  return fault_cause_wants_more(*finder);
}

bool fault_cause_wants_more(const fault_cause_finder& finder) {
  return target_wants_more(finder.fault) || target_wants_more(finder.base);
}

namespace {

// Appends to a fixed buffer; cuts, never overflows.
class cause_text {
 public:
  cause_text(char* out, size_t capacity) : out_(out), capacity_(capacity) {
    if (capacity_ > 0) out_[0] = '\0';
  }
  __attribute__((format(printf, 2, 3))) void add(const char* format, ...) {
    // Stops once only the terminating NUL still fits. Adding to the length, rather than
    // subtracting from the capacity, also keeps a zero capacity from wrapping around.
    if (length_ + 1 >= capacity_) return;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(out_ + length_, capacity_ - length_, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted to write, not what fitted. With capacity 16, length
    // 10 and 20 wanted characters, 30 is cut to 15, which leaves room for the NUL and makes later
    // calls return at once.
    if (n > 0) length_ = std::min(capacity_ - 1, length_ + static_cast<size_t>(n));
  }
  size_t length() const { return length_; }

 private:
  char* out_;
  size_t capacity_;
  // Characters written so far without the NUL; stays below capacity_ whenever capacity_ is not
  // zero.
  size_t length_ = 0;
};

// "freed by thread N at T" or "allocated by thread N at T".
void add_owner(cause_text& text, const heapobj_meta_enty& e) {
  const bool live = e.status == HEAPOBJ_LIVE;
  const uint64_t when = live ? e.alloc_time : e.free_time;
  text.add(live ? "live object allocated by thread %d" : "object freed by thread %d", live ? e.alloc_tid : e.free_tid);
  // A zero time means none was recorded, so the phrase ends after the thread.
  if (when != 0) {
    char stamp[48];
    format_time(stamp, when);
    text.add(" at %s", stamp);
  }
}

uint64_t object_start(const heapobj_meta_enty& e) { return reinterpret_cast<uint64_t>(e.address); }

// "rbx held 0x..., 16 bytes into a 32-byte object freed by thread N at T"
void add_inside(cause_text& text, const char* who, uint64_t address, const heapobj_meta_enty& e) {
  // Ends in an open phrase that add_owner completes, so the two calls must stay together. The
  // address must not be below the object's start, or the unsigned offset wraps.
  text.add("%s 0x%llx, %llu bytes into a %llu-byte ", who, static_cast<unsigned long long>(address),
           static_cast<unsigned long long>(address - object_start(e)),
           static_cast<unsigned long long>(fault_object_size(e)));
  add_owner(text, e);
}

void add_near(cause_text& text, const char* who, uint64_t address, const heapobj_meta_enty& e, uint64_t gap) {
  text.add("%s 0x%llx, %llu bytes past the end of a %llu-byte ", who, static_cast<unsigned long long>(address),
           static_cast<unsigned long long>(gap), static_cast<unsigned long long>(fault_object_size(e)));
  add_owner(text, e);
}

// The entries passed here come from the finder, which keeps only live and deallocated ones, so not
// live means freed.
bool freed(const heapobj_meta_enty& e) { return e.status != HEAPOBJ_LIVE; }

// Other tracked objects covered the same address (a freed block whose
// memory a later block reused and freed in turn): said, not hidden.
void add_also_inside(cause_text& text, const fault_cause_target& t) {
  if (t.also_inside == 0) return;
  text.add(" [%u other tracked object%s covered this address too]", t.also_inside, t.also_inside == 1 ? "" : "s");
}

// The value fennick writes into freed objects, seen in a pointer: it was
// read from freed memory.
bool looks_like_poison(uint64_t value) { return (value >> 16) == 0x5a5a5a5a5a5aull; }

constexpr uint64_t kNullPage = 0x10000;  // below the lowest address a process may map

// Farther than this from the base register's value, the kernel's fault
// address is not the access's (a non-canonical pointer faults at 0 on some
// machines and emulators): the register tells more.
constexpr uint64_t kPlausibleDisplacement = 1ull << 20;

bool fault_address_fits_base(const fault_access& a) {
  // Without a base register there is nothing to contradict the kernel's address, so it is
  // accepted.
  if (a.base_register < 0) return true;
  const uint64_t base = fault_candidate_address(a.base_value);
  // The distance is taken in both directions because a displacement may be negative. A base of 0
  // with a fault at 0x10 fits; a poisoned base with a fault at 0 does not, and the text then goes
  // by the register.
  const uint64_t gap = base > a.fault_address ? base - a.fault_address : a.fault_address - base;
  return gap < kPlausibleDisplacement;
}

// Used when neither target found an object. It prefers a believable fault address, then the base
// register's value, and otherwise can name only the signal.
void add_unknown_address(cause_text& text, const fault_access& a) {
  const char* base = a.base_name != nullptr ? a.base_name : "?";
  if (a.has_fault_address && fault_address_fits_base(a)) {
    const bool null = a.fault_address < kNullPage;
    text.add("Cause: %s: fault addr 0x%llx", null ? "null pointer dereference" : "wild address",
             static_cast<unsigned long long>(a.fault_address));
    if (a.base_register >= 0) text.add(" (%s held 0x%llx)", base, static_cast<unsigned long long>(a.base_value));
    if (!null && a.fault_in_heap) text.add(" lies in the heap, but");
    text.add(null || !a.fault_in_heap ? "; no tracked object covers it" : " no tracked object covers it");
  } else if (a.base_register >= 0) {
    const bool null = fault_candidate_address(a.base_value) < kNullPage;
    text.add("Cause: %s: %s held 0x%llx", null ? "null pointer dereference" : "wild pointer", base,
             static_cast<unsigned long long>(a.base_value));
    if (a.has_fault_address)
      text.add(" (the kernel gave fault addr 0x%llx)", static_cast<unsigned long long>(a.fault_address));
    text.add("; no tracked object covers it");
  } else {
    text.add("Cause: %s without an address the access was made to; no tracked object is known to be involved",
             a.signo == 4 ? "SIGILL" : a.signo == 7 ? "SIGBUS" : "SIGSEGV");
    // Returns early because there is no pointer value to test for poison.
    return;
  }
  // The register's value is taken with its tag byte, since clearing that byte would remove the
  // leading 0x5a the poison test looks for.
  const uint64_t value = a.base_register >= 0 ? a.base_value : a.fault_address;
  if (looks_like_poison(value))
    text.add(" (0x5a bytes are the poison of freed objects: the pointer was read from a freed object)");
}

// The cause when the base register lies in an object and the fault address
// does not (or is unknown).
void add_base_only(cause_text& text, const fault_access& a, const fault_cause_target& base) {
  // The caller has checked that at least one of the two pointers is set; otherwise this would
  // dereference null.
  const heapobj_meta_enty& e = base.inside != nullptr ? *base.inside : *base.near;
  text.add("Cause: %s: ", freed(e) ? "use-after-free" : base.inside != nullptr ? "access beyond a live object"
                                                                                : "heap overflow");
  char who[64];
  snprintf(who, sizeof who, "%s held", a.base_name != nullptr ? a.base_name : "?");
  if (base.inside != nullptr) {
    add_inside(text, who, base.address, e);
    add_also_inside(text, base);
  } else {
    add_near(text, who, base.address, e, base.near_gap);
  }
  if (a.has_fault_address) {
    // An object at 0x1000 of 32 bytes ends at 0x1020, so a fault at 0x1820 is reported as 2048
    // bytes past its end.
    const uint64_t end = object_start(e) + fault_object_size(e);
    if (a.fault_address >= end) {
      text.add("; the access at fault addr 0x%llx lies %llu bytes past its end",
               static_cast<unsigned long long>(a.fault_address),
               static_cast<unsigned long long>(a.fault_address - end));
    } else {
      text.add("; the access at fault addr 0x%llx lies below it", static_cast<unsigned long long>(a.fault_address));
    }
  }
}

void add_fault_object(cause_text& text, const fault_access& a, const fault_cause_finder& f) {
  const fault_cause_target& fault = f.fault;
  const heapobj_meta_enty& e = fault.inside != nullptr ? *fault.inside : *fault.near;
  if (fault.inside != nullptr) {
    text.add("Cause: %s: ", freed(e) ? "use-after-free" : "fault inside a live object");
  } else {
    text.add("Cause: %s: ", freed(e) ? "use-after-free just past a freed object" : "heap overflow");
  }
  // Said through the base register when it points into the same object.
  const bool base_same = f.base.wanted && (f.base.inside == &e || f.base.near == &e);
  char who[64];
  snprintf(who, sizeof who, "%s held", base_same ? (a.base_name != nullptr ? a.base_name : "?") : "fault addr");
  const uint64_t address = base_same ? f.base.address : fault.address;
  const uint64_t start = object_start(e);
  const uint64_t end = start + fault_object_size(e);
  if (!base_same) snprintf(who, sizeof who, "fault addr");
  if (address >= start && address < end) {
    add_inside(text, who, address, e);
  } else {
    add_near(text, who, address, e, address - end);
  }
  add_also_inside(text, base_same ? f.base : fault);
  // Adds the fault address when the sentence was told through a different base value. For a
  // 32-byte object at 0x1000, a register holding 0x1008 and a fault at 0x1010, the text says 8
  // bytes into the object, then 16 bytes into it for the fault address.
  if (base_same && fault.address != address) {
    if (fault.address < end) {
      text.add(" (fault addr 0x%llx, %llu bytes into it)", static_cast<unsigned long long>(fault.address),
               static_cast<unsigned long long>(fault.address - start));
    } else {
      text.add(" (fault addr 0x%llx, %llu bytes past its end)", static_cast<unsigned long long>(fault.address),
               static_cast<unsigned long long>(fault.address - end));
    }
  }
}

void add_tracking(cause_text& text, const fault_tracking_state& t) {
  // Nothing is said while no object was lost from view, even if recycler rounds have run.
  if (t.untracked == 0 && t.recycled_freed == 0 && t.recycled_live == 0) return;
  text.add("\nTracking: ");
  if (t.untracked != 0) {
    text.add("%llu objects went untracked (metadata list full)", static_cast<unsigned long long>(t.untracked));
    if (t.untracked_since_us != 0) {
      char stamp[48];
      format_time(stamp, t.untracked_since_us);
      text.add(" since %s", stamp);
    }
  } else {
    text.add("every object was tracked");
  }
  text.add("; the recycler took the entries of %llu freed and %llu live objects in %llu round%s",
           static_cast<unsigned long long>(t.recycled_freed), static_cast<unsigned long long>(t.recycled_live),
           static_cast<unsigned long long>(t.rounds), t.rounds == 1 ? "" : "s");
}

}  // namespace

size_t compose_fault_cause(char* out, size_t capacity, const fault_access& access, const fault_cause_finder& finder,
                           const fault_tracking_state& tracking, size_t listed) {
  cause_text text(out, capacity);
  const bool fault_named = finder.fault.inside != nullptr || finder.fault.near != nullptr;
  const bool base_named = finder.base.inside != nullptr || finder.base.near != nullptr;
  // An object found at the fault address takes precedence over one found only through the base
  // register, because it is where the access itself landed.
  if (fault_named) {
    add_fault_object(text, access, finder);
  } else if (base_named) {
    add_base_only(text, access, finder.base);
  } else {
    add_unknown_address(text, access);
    if (listed != 0)
      text.add("; the addresses the report lists (%zu) were held in registers or on the stack", listed);
  }
  add_tracking(text, tracking);
  return text.length();
}

size_t compose_double_free_cause(char* out, size_t capacity, const heapobj_meta_enty& entry, int tid) {
  cause_text text(out, capacity);
  // tid is the thread freeing now, while add_owner names the thread and time of the earlier free,
  // so the entry must not have been updated for the second one.
  text.add("Cause: double free: thread %d freed 0x%llx again, a %u-byte ", tid,
           static_cast<unsigned long long>(object_start(entry)), entry.free_size);
  add_owner(text, entry);
  return text.length();
}

void compose_fault_report(std::ostringstream& os, const fault_matches& matched, fault_word_reader read_word,
                          fault_backtrace_printer print_backtrace) {
  os << "*** UAF-tracking report: " << std::dec << matched.size() << " matched addresses relate with the crash ***";
  int i = 0;
  for (const auto& [address, match] : matched) {
    os << "\n[" << std::dec << i++ << "] " << match.label << " \"";
    heapobj_write_pointer(os, reinterpret_cast<void*>(address));
    os << "\": ";
    uint64_t word = 0;
    // The address may have been unmapped since it was captured, so the word goes through the
    // caller's reader and a failure prints a placeholder instead of ending the report.
    if (read_word(address, &word)) {
      // std::hex stays set on the stream, so decimal is restored for whatever is printed next.
      os << std::hex << word << std::dec;
    } else {
      os << "<unreadable>";
    }
    os << ", refers to ";
    heapobj_meta_dump(os, match.entry);
    os << "Allocated by:\n";
    print_backtrace(os, heapobj_alloc_stack(*match.entry).frames, heapobj_alloc_stack(*match.entry).depth);
    os << "Deallocated by:\n";
    print_backtrace(os, heapobj_free_stack(*match.entry).frames, heapobj_free_stack(*match.entry).depth);
  }
}

void finish_fault_report(std::ostringstream& os, long elapsed_ms) {
  os << "End of report (" << std::dec << elapsed_ms << ")\n";
}

namespace {

// Where process_vm_readv is refused (seccomp), a write into a pipe checks
// the source the same way: the kernel answers EFAULT instead of faulting.
bool read_through_pipe(uint64_t address, void* out, size_t length) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // The read runs only after a complete write. After a failed one the pipe would be empty with its
  // write end still open, and the read would block.
  const bool ok = write(fds[1], reinterpret_cast<const void*>(address), length) == static_cast<ssize_t>(length) &&
                  read(fds[0], out, length) == static_cast<ssize_t>(length);
  close(fds[0]);
  close(fds[1]);
  return ok;
}

}  // namespace

bool fault_read_bytes(uint64_t address, void* out, size_t length) {
  struct iovec local = {out, length};
  struct iovec remote = {reinterpret_cast<void*>(address), length};
  // errno is restored on the way out because this may run in a signal handler, where the
  // interrupted code could still be about to look at it.
  const int saved = errno;
  const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  bool ok = got == static_cast<ssize_t>(length);
  // Only a missing or refused system call leads to the pipe. Other errors, such as EFAULT for an
  // unmapped address, are already the answer.
  if (got < 0 && (errno == ENOSYS || errno == EPERM) && length <= 4096) ok = read_through_pipe(address, out, length);
  errno = saved;
  return ok;
}

bool fault_read_word(uint64_t address, uint64_t* value) { return fault_read_bytes(address, value, sizeof *value); }
