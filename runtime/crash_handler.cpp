// The crash handler: on SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT it writes
// one crash dump to the log (tag "TERNIX crash", crash buffer) and to the
// report channel at level 7, then the signal ends the process with its
// default action as the handler returns, so the exit status is what a shell
// expects, also when the faulting access would succeed if it ran again.
//
// Installed when the host loads, before any plug-in saves the old
// dispositions (a plug-in that chains to the previous handler reaches this
// one). Runs in signal context on the fatal path (host/fatal.h): static
// buffers, raw system calls, the checked frame walk and a bounded stack scan
// (reads via process_vm_readv), no heap (what the reporter might allocate
// comes from the emergency heap), no lock the faulting thread may hold, and
// bounded waits only. A second crash inside the handler, on the same
// thread, goes straight to the default action.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "host/callstack.h"
#include "host/crash_cause.h"
#include "host/fatal.h"
#include "host/proc_reporter.h"
#include "platform/android_log.h"
#include "platform/bionic.h"
#include "platform/prim.h"
#include "runtime/crash_dump.h"
#include "runtime/dispatch.h"
#include "runtime/signal_stack.h"
#include "runtime/stack_guard.h"
#include "unwind/cfi_walker.h"
#include "unwind/maps_reader.h"
#include "unwind/walker.h"

namespace ternix::runtime {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr const char* kCrashTag = "TERNIX crash";
constexpr int kOtherThreadWaitMs = 10000;

std::atomic<int> g_crashing_tid{0};
CrashSnapshot g_snapshot;
char g_dump[64 * 1024];
char g_maps_chunk[4096];
alignas(ProcReporter) unsigned char g_reporter_storage[sizeof(ProcReporter)];

int raw_tid() { return static_cast<int>(syscall(SYS_gettid)); }

// Reads target memory without faulting; false when it is not readable.
// Where process_vm_readv is missing (qemu-user answers ENOSYS) or refused
// (seccomp: EPERM), a write from the address into a pipe checks it the same
// way: the kernel answers EFAULT instead of faulting.
bool safe_read_through_pipe(uint64_t address, void* out, size_t length) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const bool ok = write(fds[1], reinterpret_cast<const void*>(address), length) == static_cast<ssize_t>(length) &&
                  read(fds[0], out, length) == static_cast<ssize_t>(length);
  close(fds[0]);
  close(fds[1]);
  return ok;
}

bool safe_read(uint64_t address, void* out, size_t length) {
  iovec local = {out, length};
  iovec remote = {reinterpret_cast<void*>(address), length};
  const int saved_errno = errno;
  const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  bool ok = got == static_cast<ssize_t>(length);
  if (got < 0 && (errno == ENOSYS || errno == EPERM)) ok = safe_read_through_pipe(address, out, length);
  errno = saved_errno;
  return ok;
}

// Where code lies: the executable mappings, read once per dump.
constexpr int kMaxCodeRanges = 512;
struct CodeRanges {
  uint64_t lo[kMaxCodeRanges];
  uint64_t hi[kMaxCodeRanges];
  int count;
};
CodeRanges g_code;

constexpr CrashArch kArch = prim::kIsAarch64 ? CrashArch::kAarch64 : CrashArch::kX86_64;

// A chain from the context shorter than this is completed by a stack scan
// (so is one whose first return address lies in other code than pc: the
// interrupted function may be frameless code called from there).
constexpr int kHandfulOfReturns = 3;
// The scan looks at no more than this many words above the interrupted sp.
constexpr int kScanWords = 512;
// A frameless leaf's direct caller calls it from at most this far below pc.
constexpr uint64_t kLeafReach = 1 << 20;
uint64_t g_scan_words[kScanWords];

bool note_code_range(const unwind::MapsLine& line, void*) {
  if (line.perms[2] == 'x' && g_code.count < kMaxCodeRanges) {
    g_code.lo[g_code.count] = line.start;
    g_code.hi[g_code.count] = line.end;
    ++g_code.count;
  }
  return true;
}

// The executable mapping holding address, or -1.
int code_range_of(uint64_t address) {
  for (int i = 0; i < g_code.count; ++i)
    if (address >= g_code.lo[i] && address < g_code.hi[i]) return i;
  return -1;
}

bool in_code(uint64_t address) { return code_range_of(address) >= 0; }

// A return address points into code right after a call instruction; for a
// direct call *target gets the callee (0 otherwise).
bool is_return_address(uint64_t word, uint64_t* target) {
  const uint64_t ret = word & unwind::kCodeAddressMask;
  if (ret < kCrashCallWindow || !in_code(ret) || !in_code(ret - 1)) return false;
  uint8_t before[kCrashCallWindow];
  if (!safe_read(ret - kCrashCallWindow, before, sizeof(before))) return false;
  return crash_call_precedes(kArch, ret, before, target);
}

// The interrupted stack as a scan sees it.
struct ScanStack {
  uint64_t lo;  // the interrupted sp
  uint64_t hi;  // top of its stack
};

bool scan_is_return_address(uint64_t word, void*) {
  uint64_t target;
  return is_return_address(word, &target);
}

// {saved fp above the record, return address}, and the record the saved fp
// points to holds a return address too (or ends the chain).
bool scan_is_frame_record(uint64_t record, void* ctx) {
  const ScanStack& stack = *static_cast<const ScanStack*>(ctx);
  auto on_stack = [&](uint64_t a) { return a % 8 == 0 && a >= stack.lo && a + 16 <= stack.hi; };
  uint64_t first[2], next[2];
  if (!on_stack(record) || !safe_read(record, first, sizeof(first))) return false;
  const uint64_t caller_record = unwind::frame_address(first[0]);
  if (caller_record <= record || !on_stack(caller_record)) return false;
  if (!safe_read(caller_record, next, sizeof(next))) return false;
  return next[1] == 0 || scan_is_return_address(next[1], nullptr);
}

// The checked frame-pointer walk from the record at fp (fresh stack ranges
// for each walk: a walk may add the interrupted stack to them).
int walk_chain_from(uint64_t fp, uint64_t* out, int max) {
  if (max <= 0) return 0;
  unwind::StackRanges ranges;
  unwind::current_stack_ranges(reinterpret_cast<uint64_t>(__builtin_frame_address(0)), &ranges);
  return unwind::walk_chain(fp, &ranges, out, max, 0);
}

void add_frame(CrashSnapshot& s, uint64_t pc, bool scanned) {
  if (s.frame_count >= kCrashMaxFrames) return;
  CrashFrame& f = s.frames[s.frame_count++];
  f.pc = pc & unwind::kCodeAddressMask;
  f.scanned = scanned;
}

// Copies the stack words [sp, end) into g_scan_words; returns how many.
int read_scan_words(uint64_t sp, uint64_t end) {
  int count = end > sp ? static_cast<int>((end - sp) / 8) : 0;
  if (count > kScanWords) count = kScanWords;
  if (safe_read(sp, g_scan_words, static_cast<size_t>(count) * 8)) return count;
  int got = 0;
  while (got < count && safe_read(sp + 8 * static_cast<uint64_t>(got), &g_scan_words[got], 8)) ++got;
  return got;
}

// Code without frame pointers (libc's abort path, frameless leaves) leaves
// the context's chain short or broken: the words between the interrupted sp
// and the chain's first record (all of the scan window when there is no
// chain) are scanned for return addresses, and a scanned return address
// that follows a frame record leads back into a frame-pointer walk.
void scan_then_walk(uint64_t sp, uint64_t fp, const uint64_t* chain, int chain_count, CrashSnapshot& s) {
  const uint64_t top = callstack_stack_top(sp);
  const bool chain_from_fp = chain_count > 0 && fp > sp && fp < top;
  uint64_t end = sp + 8 * static_cast<uint64_t>(kScanWords);
  if (end > top) end = top;
  if (chain_from_fp && fp < end) end = fp;
  ScanStack stack = {sp, top};
  CrashScanChecks checks = {scan_is_return_address, scan_is_frame_record, &stack};
  uint64_t found[kCrashMaxFrames];
  uint64_t anchor = 0;
  const int words = top == 0 ? 0 : read_scan_words(sp, end);
  const int n = crash_scan_stack(g_scan_words, words, sp, checks, found, kCrashMaxFrames - s.frame_count, &anchor);
  for (int i = 0; i < n; ++i) add_frame(s, found[i], true);
  if (anchor != 0) {
    uint64_t rest[kCrashMaxFrames];
    const int m = walk_chain_from(anchor, rest, kCrashMaxFrames - s.frame_count);
    // Every frame of this walk hangs on a scanned one: a record left by a
    // call that already returned looks just like a live one.
    for (int i = 0; i < m; ++i) add_frame(s, rest[i], true);
    return;
  }
  for (int i = 0; i < chain_count; ++i) add_frame(s, chain[i], false);
}

// x86_64: a frameless leaf's caller is the return address at [sp], which
// the chain from the context (the caller's own record) leaves out. Taken
// only when it passes the return-address checks, a direct call from it
// reaches pc's function, and it is not the chain's first address.
bool leaf_caller(uint64_t sp, uint64_t pc, uint64_t fp, const uint64_t* chain, int chain_count, uint64_t* caller) {
  if (kArch != CrashArch::kX86_64 || fp <= sp) return false;
  uint64_t word, target;
  if (!safe_read(sp, &word, sizeof(word)) || !is_return_address(word, &target)) return false;
  if (target != 0 && (target > pc || pc - target >= kLeafReach)) return false;
  if (chain_count > 0 && (chain[0] & unwind::kCodeAddressMask) == (word & unwind::kCodeAddressMask)) return false;
  *caller = word;
  return true;
}

// The faulting pc, then the return addresses of the checked frame-pointer
// chain (fp_walk's rules: aligned, on this thread's stacks, upward), with a
// frameless leaf's caller and, where the chain is short, a stack scan.
void walk_frames(const ucontext_t* context, CrashSnapshot& s) {
  s.frame_count = 0;
  g_code.count = 0;
  unwind::for_each_maps_line(note_code_range, nullptr);
  const uint64_t pc = prim::context_pc(context);
  const uint64_t sp = unwind::frame_address(prim::context_sp(context));
  const uint64_t fp = unwind::frame_address(prim::context_fp(context));
  // First by the unwind tables built before the crash (code without frame
  // pointers, frameless leaves); a walk that stops early leaves it to the
  // frame records and the scan below.
  {
    const unwind::WalkStart start = {pc, sp, fp, prim::context_lr(context), true, true};
    unwind::StackRanges ranges;
    unwind::current_stack_ranges(reinterpret_cast<uint64_t>(__builtin_frame_address(0)), &ranges);
    uint64_t walked[kCrashMaxFrames];
    const int n = unwind::cfi_walk(start, &ranges, walked, kCrashMaxFrames, 0);
    if (n > kHandfulOfReturns) {
      for (int i = 0; i < n; ++i) add_frame(s, walked[i], false);
      return;
    }
  }
  uint64_t chain[kCrashMaxFrames];
  const int chain_count = walk_chain_from(fp, chain, kCrashMaxFrames - 1);
  add_frame(s, pc, false);
  const bool other_code = chain_count > 0 && code_range_of(pc) != code_range_of(chain[0] & unwind::kCodeAddressMask);
  if (chain_count < kHandfulOfReturns || other_code) {
    scan_then_walk(sp, fp, chain, chain_count, s);
    return;
  }
  uint64_t caller;
  if (leaf_caller(sp, pc, fp, chain, chain_count, &caller)) add_frame(s, caller, true);
  for (int i = 0; i < chain_count; ++i) add_frame(s, chain[i], false);
}

uint64_t parse_hex(const char*& p) {
  uint64_t v = 0;
  for (;; ++p) {
    char c = *p;
    if (c >= '0' && c <= '9') v = v * 16 + static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v = v * 16 + static_cast<uint64_t>(c - 'a' + 10);
    else break;
  }
  return v;
}

// What one pass over /proc/self/maps gathers besides the frames' modules.
struct MapsPass {
  uint64_t module_base;   // where the last mapping of a file at offset 0 starts
  char module_path[512];  // and that file
  uint64_t frame_base[kCrashMaxFrames];  // each frame's module_base (0: none)
  uint64_t fault;         // the fault address, when there is one
  MapRange above[3];      // the mappings ending above it, lowest first
  int above_count;
};
MapsPass g_pass;

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
void match_maps_line(const char* line, CrashSnapshot& s) {
  const char* p = line;
  uint64_t start = parse_hex(p);
  if (*p++ != '-') return;
  uint64_t end = parse_hex(p);
  if (*p++ != ' ') return;
  const char* perms = p;
  p += 5;  // perms and blank
  uint64_t offset = parse_hex(p);
  for (int field = 0; field < 2 && *p; ++field) {  // dev, inode
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
  }
  while (*p == ' ') ++p;
  const bool has_path = *p != '\0';
  const char* name = has_path ? p : "[anon]";
  const bool file = name[0] == '/';
  if (file && offset == 0) {
    g_pass.module_base = start;
    size_t n = strnlen(name, sizeof(g_pass.module_path) - 1);
    memcpy(g_pass.module_path, name, n);
    g_pass.module_path[n] = '\0';
  }
  if (s.has_fault_address && end > g_pass.fault && g_pass.above_count < 3) {
    const bool inaccessible = strncmp(perms, "---", 3) == 0 && !file;
    g_pass.above[g_pass.above_count++] = {start, end, inaccessible, strcmp(name, "[stack]") == 0};
  }
  const bool in_module = file && strcmp(name, g_pass.module_path) == 0;
  for (int i = 0; i < s.frame_count; ++i) {
    CrashFrame& f = s.frames[i];
    if (f.module[0] != '\0' || f.pc < start || f.pc >= end) continue;
    f.offset = f.pc - start + offset;
    size_t n = strnlen(name, kCrashModuleChars - 1);
    memcpy(f.module, name, n);
    f.module[n] = '\0';
    g_pass.frame_base[i] = in_module ? g_pass.module_base : 0;
  }
}

bool read_for_build_id(uint64_t address, void* out, size_t length, void*) { return safe_read(address, out, length); }

// Each frame's module's build ID, from its mapped headers (once per module).
void read_build_ids(CrashSnapshot& s) {
  for (int i = 0; i < s.frame_count; ++i) {
    CrashFrame& f = s.frames[i];
    if (g_pass.frame_base[i] == 0) continue;
    int same = 0;
    while (same < i && g_pass.frame_base[same] != g_pass.frame_base[i]) ++same;
    if (same < i) {
      f.build_id_size = s.frames[same].build_id_size;
      memcpy(f.build_id, s.frames[same].build_id, sizeof(f.build_id));
      continue;
    }
    f.build_id_size = static_cast<uint8_t>(
        read_mapped_build_id(g_pass.frame_base[i], read_for_build_id, nullptr, f.build_id, kBuildIdMaxBytes));
  }
}

// Names every frame's module in one pass over /proc/self/maps, and notes
// the mappings around the fault address. Long lines are cut (the name
// keeps its start), never overflow.
void name_modules(CrashSnapshot& s) {
  memset(&g_pass, 0, sizeof(g_pass));
  g_pass.fault = s.fault_address;
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char line[512];
  size_t used = 0;
  for (;;) {
    ssize_t n = read(fd, g_maps_chunk, sizeof(g_maps_chunk));
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = g_maps_chunk[i];
      if (c != '\n') {
        if (used + 1 < sizeof(line)) line[used++] = c;
        continue;
      }
      line[used] = '\0';
      match_maps_line(line, s);
      used = 0;
    }
  }
  close(fd);
  read_build_ids(s);
}

// Every recorded stack, and the faulting thread's sp before them.
ThreadStack g_stacks[1 + kRecordedThreadStacks];

// A SIGSEGV in or just below a stack's guard: that thread's stack overflowed.
// The faulting thread's sp comes first (a forked child runs on its parent
// thread's stack), then the stacks recorded as threads started.
void find_overflow(const ucontext_t* context, CrashSnapshot& s) {
  if (s.signo != SIGSEGV || !s.has_fault_address) return;
  g_stacks[0] = {s.tid, unwind::frame_address(prim::context_sp(context))};
  const int count = 1 + recorded_thread_stacks(g_stacks + 1, kRecordedThreadStacks);
  StackOverflow found;
  if (!find_stack_overflow(s.fault_address, g_pass.above, g_pass.above_count, g_stacks, count, s.pid, &found)) return;
  s.stack_overflow = true;
  s.below_guard = found.below_guard;
  s.overflow_tid = found.tid;
}

void read_process_name(CrashSnapshot& s) {
  s.process_name[0] = '\0';
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[256];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return;
  buf[n] = '\0';
  const char* base = buf;
  for (const char* p = buf; *p; ++p)
    if (*p == '/') base = p + 1;
  size_t len = strnlen(base, sizeof(s.process_name) - 1);
  memcpy(s.process_name, base, len);
  s.process_name[len] = '\0';
}

// glibc's own abort message: what its heap checks ("free(): invalid
// pointer") and its other fatal errors print before they abort. A private
// symbol of glibc's ({unsigned size; char text[]} behind a pointer), found
// when the handler is installed and read through the non-faulting reader;
// a glibc without it, or anything unexpected there, gives none.
const void* g_glibc_abort_message = nullptr;
char g_glibc_message[1024];

const char* glibc_abort_message() {
  uint64_t record = 0;
  uint32_t size = 0;
  if (g_glibc_abort_message == nullptr || !safe_read(reinterpret_cast<uint64_t>(g_glibc_abort_message), &record, 8) ||
      record == 0 || !safe_read(record, &size, sizeof size) || size <= sizeof size)
    return nullptr;
  size_t length = size - sizeof size < sizeof g_glibc_message - 1 ? size - sizeof size : sizeof g_glibc_message - 1;
  while (length > 0 && !safe_read(record + sizeof size, g_glibc_message, length)) length /= 2;
  g_glibc_message[length] = '\0';
  length = strnlen(g_glibc_message, length);
  while (length > 0 && g_glibc_message[length - 1] == '\n') g_glibc_message[--length] = '\0';
  return length > 0 ? g_glibc_message : nullptr;
}

void take_snapshot(int signo, const siginfo_t* info, const ucontext_t* context, CrashSnapshot& s) {
  memset(&s, 0, sizeof(s));
  s.signo = signo;
  s.code = info ? info->si_code : 0;
  s.has_fault_address = info && crash_has_fault_address(signo, s.code);
  s.fault_address = s.has_fault_address ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
  s.pid = getpid();
  s.tid = raw_tid();
  prctl(PR_GET_NAME, s.thread_name, 0, 0, 0);
  read_process_name(s);
  if (context != nullptr) {
    s.register_count = prim::kRegisterCount < kCrashMaxRegisters ? prim::kRegisterCount : kCrashMaxRegisters;
    for (int i = 0; i < s.register_count; ++i) {
      s.register_names[i] = prim::register_name(i);
      s.registers[i] = prim::register_value(context, i);
    }
    s.pc = prim::context_pc(context);
    walk_frames(context, s);
    name_modules(s);
    find_overflow(context, s);
  }
  s.abort_message = android_get_abort_message();
  if (s.abort_message == nullptr) s.abort_message = glibc_abort_message();
  s.cause = crash_get_cause();
}

// Each line on its own, as one log record.
void log_dump(const char* text, size_t length) {
  const char* line = text;
  const char* end = text + length;
  while (line < end) {
    const char* nl = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    const char* stop = nl ? nl : end;
    __android_log_buf_print(LOG_ID_CRASH, ANDROID_LOG_FATAL, kCrashTag, "%.*s",
                            static_cast<int>(stop - line), line);
    line = stop + 1;
  }
}

void report_dump(const char* text, size_t length) {
  ProcReporter* reporter = __atomic_load_n(&ProcReporter::instance, __ATOMIC_ACQUIRE);
  if (reporter == nullptr) {
    ProcReporter* created = new (g_reporter_storage) ProcReporter();
    ProcReporter* expected = nullptr;
    reporter = __atomic_compare_exchange_n(&ProcReporter::instance, &expected, created, false,
                                           __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)
                   ? created
                   : expected;
  }
  reporter->send(7, text, length);
}

void sleep_ms(int ms) {
  timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

void crash_handler(int signo, siginfo_t* info, void* raw_context) {
  int saved_errno = errno;
  int me = raw_tid();
  int expected = 0;
  if (!g_crashing_tid.compare_exchange_strong(expected, me)) {
    // A crash inside the dump (same thread) or a second crashing thread:
    // no second dump. The other thread's dump ends the process; wait for it.
    if (expected != me)
      for (int waited = 0; waited < kOtherThreadWaitMs; waited += 50) sleep_ms(50);
    ternix_end_by_signal(signo, raw_context);
    errno = saved_errno;
    return;
  }
  ternix_enter_fatal_path();  // for good: the process ends as this returns
  take_snapshot(signo, info, static_cast<const ucontext_t*>(raw_context), g_snapshot);
  size_t length = format_crash_dump(g_snapshot, g_dump, sizeof(g_dump));
  log_dump(g_dump, length);
  report_dump(g_dump, length);
  ternix_end_by_signal(signo, raw_context);
  errno = saved_errno;
}

}  // namespace

void install_crash_handler() {
  install_main_signal_stack();  // other threads get theirs as they start
  g_glibc_abort_message = dlvsym(RTLD_DEFAULT, "__abort_msg", "GLIBC_PRIVATE");
  const int tid = raw_tid();
  if (tid == getpid()) note_thread_stack(tid, reinterpret_cast<uint64_t>(__builtin_frame_address(0)));
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_sigaction = crash_handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  // Nothing interrupts the dump; a fault while the signal is blocked ends
  // the process at once with its default action.
  sigfillset(&action.sa_mask);
  for (int signo : kFatalSignals) sigaction(signo, &action, nullptr);
}

}  // namespace ternix::runtime
