#include "fennick/fault_diagnosis.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "platform/prim.h"

uint64_t fault_candidate_address(uint64_t value) { return prim::untag(value); }

namespace {

// Adds a candidate; true when its address was new.
bool add_candidate(fault_candidates* out, uint64_t value, const char* label) {
  return out->emplace(fault_candidate_address(value), label).second;
}

}  // namespace

void collect_fault_candidates(const fault_snapshot& snapshot, fault_candidate_test is_candidate, void* ctx,
                              fault_candidates* out) {
  char label[64];
  if (snapshot.has_fault_address && is_candidate(snapshot.fault_address, ctx))
    add_candidate(out, snapshot.fault_address, "fault addr");
  const int registers = std::min(snapshot.register_count, kMaxSnapshotRegisters);
  for (int i = 0; i < registers; ++i) {
    if (is_candidate(snapshot.registers[i], ctx)) add_candidate(out, snapshot.registers[i], snapshot.register_names[i]);
  }
  const int words = std::min(snapshot.stack_word_count, kStackScanWords);
  int added = 0;
  for (int i = 0; i < words && added < kStackScanNewAddresses; ++i) {
    if (!is_candidate(snapshot.stack_words[i], ctx)) continue;
    snprintf(label, sizeof label, "@sp+%d", i * 8);
    if (add_candidate(out, snapshot.stack_words[i], label)) ++added;
  }
}

bool match_fault_candidates(fault_candidates* candidates, fault_matches* matched, heapobj_meta_enty* entry) {
  const uint64_t lo = reinterpret_cast<uint64_t>(entry->address);
  const uint64_t hi = lo + std::max(entry->alloc_size, entry->free_size);
  for (auto it = candidates->begin(); it != candidates->end();) {
    if (lo <= it->first && it->first < hi) {
      matched->emplace(it->first, fault_match{it->second, entry});
      it = candidates->erase(it);
    } else {
      ++it;
    }
  }
  return !candidates->empty();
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
    if (read_word(address, &word)) {
      os << std::hex << word << std::dec;
    } else {
      os << "<unreadable>";
    }
    os << ", refers to ";
    heapobj_meta_dump(os, match.entry);
    os << "Allocated by:\n";
    print_backtrace(os, match.entry->alloc_stack.frames, match.entry->alloc_stack.depth);
    os << "Deallocated by:\n";
    print_backtrace(os, match.entry->free_stack.frames, match.entry->free_stack.depth);
  }
}

void finish_fault_report(std::ostringstream& os, long elapsed_ms) {
  os << "End of report (" << std::dec << elapsed_ms << ")\n";
}

namespace {

// Where process_vm_readv is refused (seccomp), a write into a pipe checks
// the source the same way: the kernel answers EFAULT instead of faulting.
bool read_word_through_pipe(uint64_t address, uint64_t* value) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const bool ok = write(fds[1], reinterpret_cast<const void*>(address), sizeof *value) ==
                      static_cast<ssize_t>(sizeof *value) &&
                  read(fds[0], value, sizeof *value) == static_cast<ssize_t>(sizeof *value);
  close(fds[0]);
  close(fds[1]);
  return ok;
}

}  // namespace

bool fault_read_word(uint64_t address, uint64_t* value) {
  struct iovec local = {value, sizeof *value};
  struct iovec remote = {reinterpret_cast<void*>(address), sizeof *value};
  const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (got == static_cast<ssize_t>(sizeof *value)) return true;
  if (got < 0 && (errno == ENOSYS || errno == EPERM)) return read_word_through_pipe(address, value);
  return false;
}
