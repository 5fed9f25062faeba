// The crash handler: on SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT it writes
// one crash dump to the log (tag "TERNIX crash", crash buffer) and to the
// report channel at level 7, then lets the signal end the process with its
// default action, so the exit status is what a shell expects.
//
// Installed when the host loads, before any plug-in saves the old
// dispositions (a plug-in that chains to the previous handler reaches this
// one). Runs in signal context: static buffers, raw system calls, a
// fault-safe frame walk (process_vm_readv), no heap use except creating the
// report channel's reporter when nobody has yet. A second crash inside the
// handler, on the same thread, goes straight to the default action.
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

#include "host/proc_reporter.h"
#include "platform/android_log.h"
#include "platform/bionic.h"
#include "platform/prim.h"
#include "runtime/crash_dump.h"
#include "runtime/dispatch.h"

namespace ternix::runtime {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr const char* kCrashTag = "TERNIX crash";
constexpr size_t kAltStackBytes = 64 * 1024;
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

// The faulting pc, then the return addresses of the frame-pointer chain.
// Every step reads through safe_read and must move up the stack.
void walk_frames(const ucontext_t* context, CrashSnapshot& s) {
  s.frame_count = 0;
  s.frames[s.frame_count++].pc = prim::context_pc(context);
  uint64_t fp = prim::context_fp(context);
  while (s.frame_count < kCrashMaxFrames && fp != 0 && fp % sizeof(uint64_t) == 0) {
    uint64_t record[2];  // saved frame pointer, return address
    if (!safe_read(fp, record, sizeof(record))) break;
    uint64_t ret = prim::untag(record[1]);
    if (ret == 0) break;
    s.frames[s.frame_count++].pc = ret;
    if (record[0] <= fp) break;
    fp = record[0];
  }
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

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
void match_maps_line(const char* line, CrashSnapshot& s) {
  const char* p = line;
  uint64_t start = parse_hex(p);
  if (*p++ != '-') return;
  uint64_t end = parse_hex(p);
  if (*p++ != ' ') return;
  p += 5;  // perms and blank
  uint64_t offset = parse_hex(p);
  for (int field = 0; field < 2 && *p; ++field) {  // dev, inode
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
  }
  while (*p == ' ') ++p;
  const char* name = *p ? p : "[anon]";
  for (int i = 0; i < s.frame_count; ++i) {
    CrashFrame& f = s.frames[i];
    if (f.module[0] != '\0' || f.pc < start || f.pc >= end) continue;
    f.offset = f.pc - start + offset;
    size_t n = strnlen(name, kCrashModuleChars - 1);
    memcpy(f.module, name, n);
    f.module[n] = '\0';
  }
}

// Names every frame's module in one pass over /proc/self/maps. Long lines
// are cut (the name keeps its start), never overflow.
void name_modules(CrashSnapshot& s) {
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
  }
  s.abort_message = android_get_abort_message();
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

void reset_to_default(int signo) {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signo, &dfl, nullptr);
}

// Ends the handler so that the signal's default action follows: a genuine
// fault repeats when the handler returns; a sent signal (abort, kill) is sent
// again to this thread and stays pending until the handler returns.
void finish_with_default(int signo, const siginfo_t* info) {
  reset_to_default(signo);
  bool repeats = info != nullptr && crash_has_fault_address(signo, info->si_code);
  if (!repeats) syscall(SYS_tgkill, getpid(), raw_tid(), signo);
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
    finish_with_default(signo, info);
    errno = saved_errno;
    return;
  }
  QuietScope quiet;  // the reporter's heap use is not a tracked event
  take_snapshot(signo, info, static_cast<const ucontext_t*>(raw_context), g_snapshot);
  size_t length = format_crash_dump(g_snapshot, g_dump, sizeof(g_dump));
  log_dump(g_dump, length);
  report_dump(g_dump, length);
  finish_with_default(signo, info);
  errno = saved_errno;
}

// The main thread gets an alternate stack, so a stack overflow still dumps.
// Other threads run the handler on their own stack.
void install_main_alt_stack() {
  if (raw_tid() != getpid()) return;
  stack_t current;
  if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t length = kAltStackBytes + page;
  void* area = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return;
  mprotect(area, page, PROT_NONE);  // guard below the stack
  stack_t alt = {};
  alt.ss_sp = static_cast<char*>(area) + page;
  alt.ss_size = kAltStackBytes;
  sigaltstack(&alt, nullptr);
}

}  // namespace

void install_crash_handler() {
  install_main_alt_stack();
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
