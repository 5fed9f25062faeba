// The fault handler: on SIGILL, SIGBUS and SIGSEGV it names the tracked
// objects that the faulting thread's heap pointers lead to, hands the text
// to the platform as the abort message and passes the fault on; on signal
// 56 it only sends the statistics.
//
// Runs in a signal handler with all signals blocked, on the fatal path: what
// it allocates (tables, text, symbolisation) comes from the host's
// emergency heap, so a fault inside glibc's malloc (its arena locked by this
// very thread) or a corrupt heap cannot stop the report; every wait is
// bounded. One report is built at a time.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "fennick/fault_diagnosis.h"
#include "fennick/fennick.h"
#include "fennick/fennick_log.h"
#include "fennick/tracking_reach.h"
#include "fennick/unmapped_blocks.h"
#include "host/callstack.h"
#include "host/crash_cause.h"
#include "host/fatal.h"
#include "platform/bionic.h"
#include "platform/prim.h"

namespace {

// The thread that is building a report, or 0.
std::atomic<pid_t> reporting_tid{0};

// The report is built on a stack of its own: symbolising frames (DWARF line
// tables) needs far more than an alternate signal stack or a small thread
// stack offers. One report at a time, so one stack; mapped without reserve,
// backed only where it is used, with a guard page below.
constexpr size_t kReportStackBytes = 8u << 20;
void* report_stack = nullptr;
ucontext_t report_context;
ucontext_t handler_context;
siginfo_t* report_info;
void* report_ucontext;
// The top of the interrupted stack, found before the report moves to its own
// stack (from there the unwinder no longer sees which stack was interrupted).
uint64_t report_stack_top;

struct walk_context {
  fault_candidates* candidates;
  fault_matches* matched;
  fault_cause_finder* cause;
};

// Stacks are never heap, whatever range a shadow region once covered: the
// faulting thread's stack, its alternate signal stack and the report's.
struct stack_range {
  uint64_t lo;
  uint64_t hi;
};
constexpr int kExcludedStacks = 3;
stack_range excluded_stacks[kExcludedStacks];

bool on_excluded_stack(uint64_t value) {
  for (const stack_range& r : excluded_stacks)
    if (value >= r.lo && value < r.hi) return true;
  return false;
}

// True when an (untagged) address lies in a range the shadow pool covers
// and not on a stack. The region index answers without a lock; the pool's
// lock is taken only when the index cannot tell.
bool in_tracked_heap(uint64_t address) {
  if (on_excluded_stack(address)) return false;
  uint32_t hint = 0;
  uint64_t base = 0;
  uint64_t shadow = 0;
  switch (region_index_find(&__shadow_mempool.index, address, &hint, &base, &shadow)) {
    case region_lookup::found: return true;
    case region_lookup::absent: return false;
    case region_lookup::unknown: break;
  }
  return mempool_covers(&__shadow_mempool, address);
}

// Where heap pointers carry the allocator's tag, the tag marks them; where
// they do not, a value is a candidate when it lies in the tracked heap.
bool is_heap_candidate(uint64_t value, void*) {
  if (prim::kHeapPointersTagged) return prim::has_heap_tag(value);
  return in_tracked_heap(value);
}

// Notes the stacks that hold no heap: the interrupted stack from a little
// below its stack pointer (the red zone, frames just left) to its top, the
// alternate signal stack and the report's.
void note_excluded_stacks(const ucontext_t* uc) {
  constexpr uint64_t kBelowSp = 4096;
  const uint64_t sp = uc != nullptr ? prim::context_sp(uc) : 0;
  excluded_stacks[0] = {0, 0};
  if (sp != 0 && report_stack_top > sp) excluded_stacks[0] = {sp > kBelowSp ? sp - kBelowSp : 0, report_stack_top};
  stack_t alternate;
  excluded_stacks[1] = {0, 0};
  if (sigaltstack(nullptr, &alternate) == 0 && (alternate.ss_flags & SS_DISABLE) == 0) {
    const uint64_t lo = reinterpret_cast<uint64_t>(alternate.ss_sp);
    excluded_stacks[1] = {lo, lo + alternate.ss_size};
  }
  const uint64_t report = reinterpret_cast<uint64_t>(report_stack);
  excluded_stacks[2] = {report, report_stack != nullptr ? report + kReportStackBytes : report};
}

// The base register of the faulting access, decoded from the instruction
// at pc; -1 when it cannot be read or told.
int faulting_base_register(const ucontext_t* uc) {
  if (uc == nullptr) return -1;
  uint64_t code[2] = {0, 0};
  const uint64_t pc = prim::context_pc(uc);
  if (!fault_read_word(pc, &code[0])) return -1;
  const bool second = fault_read_word(pc + 8, &code[1]);
  return prim::memory_base_register(reinterpret_cast<const uint8_t*>(code), second ? 16 : 8);
}

// What the signal and the instruction say of the faulting access.
fault_access describe_access(int sig, const siginfo_t* info, const ucontext_t* uc, const fault_snapshot& snapshot) {
  fault_access a{};
  a.signo = sig;
  a.has_fault_address = info != nullptr && info->si_code > 0 && info->si_code != SI_KERNEL;
  a.fault_address = a.has_fault_address ? fault_candidate_address(reinterpret_cast<uint64_t>(info->si_addr)) : 0;
  a.fault_in_heap = a.has_fault_address && in_tracked_heap(a.fault_address);
  a.base_register = faulting_base_register(uc);
  if (a.base_register >= 0 && a.base_register < snapshot.register_count) {
    a.base_name = snapshot.register_names[a.base_register];
    a.base_value = snapshot.registers[a.base_register];
    a.base_in_heap = in_tracked_heap(fault_candidate_address(a.base_value));
  } else {
    a.base_register = -1;
  }
  return a;
}

// The cause lines, to the host for the head of its crash dump.
char cause_buffer[1024];
void set_cause(const fault_access& access, const fault_cause_finder& finder, size_t listed) {
  compose_fault_cause(cause_buffer, sizeof cause_buffer, access, finder, tracking_state(), listed);
  crash_set_cause(cause_buffer);
}

void take_snapshot(siginfo_t* info, const ucontext_t* uc, fault_snapshot* snapshot) {
  memset(snapshot, 0, sizeof *snapshot);
  snapshot->has_fault_address = info != nullptr;
  snapshot->fault_address = info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
  if (uc == nullptr) return;
  snapshot->register_count = prim::kRegisterCount < kMaxSnapshotRegisters ? prim::kRegisterCount
                                                                           : kMaxSnapshotRegisters;
  for (int i = 0; i < snapshot->register_count; ++i) {
    snapshot->registers[i] = prim::register_value(uc, i);
    snapshot->register_names[i] = prim::register_name(i);
  }
  const uint64_t sp = prim::context_sp(uc);
  const uint64_t top = report_stack_top;
  for (int i = 0; i < kStackScanWords; ++i) {
    const uint64_t at = sp + static_cast<uint64_t>(i) * 8;
    if (top == 0 || at >= top || at + 8 > top) break;
    if (!fault_read_word(at, &snapshot->stack_words[i])) break;
    snapshot->stack_word_count = i + 1;
  }
}

bool report_matched_object(void* context, void* shadow_word, int) {
  const uint32_t index = shadow_load(static_cast<uint32_t*>(shadow_word)) & SHADOW_INDEX_MASK;
  if (index == 0 || index >= __meta_list.capacity) return true;
  walk_context* walk = static_cast<walk_context*>(context);
  heapobj_meta_enty* entry = &__meta_list.entries[index];
  const bool cause_wants = fault_cause_consider(walk->cause, entry);
  if (walk->candidates->empty()) return cause_wants;
  return match_fault_candidates(walk->candidates, walk->matched, entry, entry_is_current, nullptr) || cause_wants;
}

long elapsed_ms(const struct timeval& t0) {
  struct timeval t1;
  gettimeofday(&t1, nullptr);
  return (t1.tv_sec - t0.tv_sec) * 1000 + t1.tv_usec / 1000 - t0.tv_usec / 1000;
}

void fennick_report_objects(int sig, siginfo_t* info, void* context) {
  FENNICK_LOGI("UAF-tracking is reporting objects being tracked...\n");
  note_excluded_stacks(static_cast<const ucontext_t*>(context));
  fault_snapshot snapshot;
  take_snapshot(info, static_cast<const ucontext_t*>(context), &snapshot);
  const fault_access access = describe_access(sig, info, static_cast<const ucontext_t*>(context), snapshot);
  fault_cause_finder cause;
  fault_cause_init(&cause, access, entry_is_current, nullptr);
  fault_candidates candidates;
  collect_fault_candidates(snapshot, is_heap_candidate, nullptr, &candidates);
  if (candidates.empty()) {
    FENNICK_LOGI("%s: nothing needs to report\n", __func__);
    set_cause(access, cause, 0);
    return;
  }
  FENNICK_LOGI("%s: check %u objects to report\n", __func__, static_cast<unsigned>(candidates.size()));
  struct timeval t0;
  gettimeofday(&t0, nullptr);
  fault_matches matched;
  walk_context walk = {&candidates, &matched, &cause};
  mempool_iterate_each(&__shadow_mempool, report_matched_object, &walk);
  set_cause(access, cause, matched.size());
  if (matched.empty()) {
    FENNICK_LOGI("%s: no matched object found\n", __func__);
    return;
  }
  uaf_report_oss.str("");
  uaf_report_oss.clear();
  compose_fault_report(uaf_report_oss, matched, fault_read_word, PrintBacktraceUnwindstack);
  finish_fault_report(uaf_report_oss, elapsed_ms(t0));
  android_set_abort_message(uaf_report_oss.str().c_str());
}

int report_signal;
void report_on_own_stack() { fennick_report_objects(report_signal, report_info, report_ucontext); }

// Builds the report on the report stack when there is one.
void build_report(int sig, siginfo_t* info, void* context) {
  report_stack_top =
      context != nullptr ? callstack_stack_top(prim::context_sp(static_cast<const ucontext_t*>(context))) : 0;
  if (report_stack == nullptr) {
    fennick_report_objects(sig, info, context);
    return;
  }
  report_signal = sig;
  report_info = info;
  report_ucontext = context;
  if (getcontext(&report_context) != 0) {
    fennick_report_objects(sig, info, context);
    return;
  }
  report_context.uc_stack.ss_sp = report_stack;
  report_context.uc_stack.ss_size = kReportStackBytes;
  report_context.uc_link = &handler_context;
  makecontext(&report_context, report_on_own_stack, 0);
  swapcontext(&handler_context, &report_context);
}

// Waits, boundedly, until no other thread is building a report.
void wait_for_other_report() {
  const struct timespec pause = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 1000 && reporting_tid.load() != 0; ++i) nanosleep(&pause, nullptr);
}

// Hands the signal to the disposition that was in force before ours. A
// handler decides the fate itself (the host's crash handler writes its dump
// and ends the process; a program's may recover), so the thread leaves the
// fatal path for it. Otherwise the signal ends the process by its default
// action as we return, whether or not the access would fault again (the
// report may have mapped memory where it pointed), except a signal someone
// sent while the program ignores it. (A fault the program ignores still
// kills it: the kernel does not let a fault be ignored.)
void pass_on(int sig, siginfo_t* info, void* context) {
  const struct sigaction& old = __old_sigaction[sig];
  if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {  // one word, either form
    ternix_leave_fatal_path();
    if ((old.sa_flags & SA_SIGINFO) != 0) {
      old.sa_sigaction(sig, info, context);
    } else {
      old.sa_handler(sig);
    }
    return;
  }
  const bool sent = info != nullptr && info->si_code <= 0;
  if (old.sa_handler == SIG_IGN && sent) {
    ternix_leave_fatal_path();
    return;
  }
  ternix_end_by_signal(sig, context);
}

}  // namespace

void fennick_prepare_fault_report(void) {
  if (report_stack != nullptr) return;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* area = mmap(nullptr, kReportStackBytes + page, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) return;
  mprotect(area, page, PROT_NONE);
  prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, area, kReportStackBytes + page, "fennick:report stack");
  report_stack = static_cast<char*>(area) + page;
}

void fennick_answer_statistics_request(int sig) {
  FENNICK_LOGI("UAF-tracking is notified by sig%d\n", sig);
  malloc_verbose();
}

void mempol_signal_handler(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const bool fault = sig == SIGILL || sig == SIGBUS || sig == SIGSEGV;
  if (fault) ternix_enter_fatal_path();  // before anything that could touch the heap
  if (!fault) {
    fennick_answer_statistics_request(sig);
    errno = saved_errno;
    return;
  }
  FENNICK_LOGI("UAF-tracking is notified by sig%d\n", sig);
  malloc_verbose();
  malloc_dispatch_disable();
  if (!uaf_error_detected.load(std::memory_order_acquire)) {
    pid_t idle = 0;
    if (reporting_tid.compare_exchange_strong(idle, gettid())) {
      build_report(sig, info, context);
      reporting_tid.store(0);
    } else {
      wait_for_other_report();
    }
  }
  errno = saved_errno;
  pass_on(sig, info, context);
}
