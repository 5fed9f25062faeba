// The crash dump: what the host's crash handler writes when the process
// takes a fatal signal. The text is built by a pure function over a
// snapshot of the crash, so it is tested without crashing.
#ifndef TERNIX_RUNTIME_CRASH_DUMP_H
#define TERNIX_RUNTIME_CRASH_DUMP_H

#include <stddef.h>
#include <stdint.h>

#include "runtime/build_id.h"

namespace ternix::runtime {

constexpr int kCrashMaxRegisters = 40;
constexpr int kCrashMaxFrames = 32;
constexpr int kCrashModuleChars = 160;

struct CrashFrame {
  uint64_t pc;                    // absolute address (the faulting pc, then return addresses)
  uint64_t offset;                // pc as an offset into its module's file; valid when module[0]
  char module[kCrashModuleChars]; // path of the mapping holding pc, or empty when unknown
  bool scanned;                   // found by scanning the stack, not by a frame record
  uint8_t build_id_size;          // 0 when the module has no build ID (or none was read)
  uint8_t build_id[kBuildIdMaxBytes];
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
  const char* cause;          // a plug-in's cause lines for the head of the dump, or null
  bool stack_overflow;        // the fault address is in (or just below) a stack's guard
  bool below_guard;           // just below it
  int overflow_tid;           // the thread whose stack it is
};

// "SIGSEGV" etc.; "?" for others.
const char* crash_signal_name(int signo);
// "SEGV_MAPERR", "SI_USER", ... ; "?" when unknown.
const char* crash_code_name(int signo, int code);
// True when the kernel's fault address is meaningful for this signal/code.
bool crash_has_fault_address(int signo, int code);

// The machine code a return address is checked against.
enum class CrashArch { kX86_64, kAarch64 };

// Bytes before a return address that crash_call_precedes looks at.
constexpr int kCrashCallWindow = 8;

// True when `before` (the kCrashCallWindow code bytes that end at return
// address `ret`) ends in a call instruction: x86_64 e8 rel32 or ff /2 (any
// operand form); aarch64 BL, BLR or their pointer-authenticating forms.
// *target gets a direct call's destination, 0 for an indirect call. Pure.
bool crash_call_precedes(CrashArch arch, uint64_t ret, const uint8_t* before, uint64_t* target);

// What a stack scan asks of the process (callbacks; each may run in a
// signal handler: no heap, no lock).
struct CrashScanChecks {
  // True when `word` is a return address: it points into executable code
  // right after a call instruction.
  bool (*is_return_address)(uint64_t word, void* ctx);
  // True when `record` (a stack address) holds a plausible frame record
  // {saved frame pointer above it on the stack, return address}.
  bool (*is_frame_record)(uint64_t record, void* ctx);
  void* ctx;
};

// Scans the stack words words[0..count) (words[i] lies at sp + 8 * i) for
// return addresses, innermost first, writing at most `max` to out. It stops
// early at the first taken word whose slot follows a frame record the
// callee pushed (the record at the slot below it, itself at or above sp):
// *anchor gets that record's address for a frame-pointer walk to carry on
// with (the walk yields the word itself first); 0 when the scan did not
// stop there. Returns the number written. Bounded by count; pure.
int crash_scan_stack(const uint64_t* words, int count, uint64_t sp, const CrashScanChecks& checks,
                     uint64_t* out, int max, uint64_t* anchor);

// Consecutive frames alike (same pc, same way found) are one line with
// their count: a stack overflow's recursion takes one line, not all.
// Writes the dump text into out (always NUL-terminated, cut to fit, never
// overflowing) and returns its length. No allocation, no lock, no stdio:
// safe in a signal handler.
size_t format_crash_dump(const CrashSnapshot& snapshot, char* out, size_t capacity);

}  // namespace ternix::runtime

#endif  // TERNIX_RUNTIME_CRASH_DUMP_H
