// The crash dump: what the host's crash handler writes when the process
// takes a fatal signal. The text is built by a pure function over a
// snapshot of the crash, so it is tested without crashing.
#ifndef TERNIX_RUNTIME_CRASH_DUMP_H
#define TERNIX_RUNTIME_CRASH_DUMP_H

#include <stddef.h>
#include <stdint.h>

namespace ternix::runtime {

constexpr int kCrashMaxRegisters = 40;
constexpr int kCrashMaxFrames = 32;
constexpr int kCrashModuleChars = 160;

struct CrashFrame {
  uint64_t pc;                    // absolute address (the faulting pc, then return addresses)
  uint64_t offset;                // pc as an offset into its module's file; valid when module[0]
  char module[kCrashModuleChars]; // path of the mapping holding pc, or empty when unknown
};

struct CrashSnapshot {
  int signo;
  int code;
  bool has_fault_address;  // the kernel reported a faulting address
  uint64_t fault_address;
  int pid;
  int tid;
  char thread_name[32];
  char process_name[64];
  int register_count;
  const char* register_names[kCrashMaxRegisters];
  uint64_t registers[kCrashMaxRegisters];
  uint64_t pc;
  int frame_count;
  CrashFrame frames[kCrashMaxFrames];
  const char* abort_message;  // null when none was set
};

// "SIGSEGV" etc.; "?" for others.
const char* crash_signal_name(int signo);
// "SEGV_MAPERR", "SI_USER", ... ; "?" when unknown.
const char* crash_code_name(int signo, int code);
// True when the kernel's fault address is meaningful for this signal/code.
bool crash_has_fault_address(int signo, int code);

// Writes the dump text into out (always NUL-terminated, cut to fit, never
// overflowing) and returns its length. No allocation, no lock, no stdio:
// safe in a signal handler.
size_t format_crash_dump(const CrashSnapshot& snapshot, char* out, size_t capacity);

}  // namespace ternix::runtime

#endif  // TERNIX_RUNTIME_CRASH_DUMP_H
