// Formatting of the crash dump. Async-signal-safe: a bounded writer over a
// caller's buffer, no stdio, no allocation.
#include "runtime/crash_dump.h"

#include <signal.h>
#include <string.h>

namespace ternix::runtime {
namespace {

// Turns a filled CrashSnapshot into the dump text, and makes the byte-level decisions behind the
// snapshot's frames: whether a call ends just before an address, and which stack words count as
// return addresses. format_crash_dump passes one Writer down through the line helpers, so the
// order of the calls is the order of the text. Once the buffer is full, Writer drops further
// characters, so no helper checks for space. The call and scan functions read just the bytes and
// words handed to them and leave questions about live memory to the caller's callbacks.
class Writer {
 public:
  Writer(char* out, size_t capacity) : out_(out), capacity_(capacity) {
    if (capacity_ > 0) out_[0] = '\0';
  }
  void text(const char* s) {
    for (; s != nullptr && *s != '\0'; ++s) put(*s);
  }
  void decimal(int64_t value) {
    char digits[24];
    int n = 0;
    // Negating after the cast to unsigned keeps the lowest int64_t defined: its magnitude, 2^63,
    // has no signed counterpart. The digits come out lowest first, so the last loop writes them
    // backwards.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) put('-');
    while (n > 0) put(digits[--n]);
  }
  // Lower-case hexadecimal, at least `width` digits.
  void hex(uint64_t value, int width) {
    char digits[16];
    int n = 0;
    // The body runs once even for 0, which gives one digit. The width only pads and never cuts:
    // 0xa at width 2 gives 0a, 0x123 at width 2 gives 123.
    do {
      digits[n++] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value != 0);
    for (int i = n; i < width; ++i) put('0');
    while (n > 0) put(digits[--n]);
  }
  size_t length() const { return length_; }

 private:
  void put(char c) {
    // One byte stays reserved for the terminator, so a capacity of 8 holds 7 characters. Adding to
    // length_ instead of subtracting from capacity_ keeps a capacity of 0 from wrapping around.
    if (length_ + 1 >= capacity_) return;
    out_[length_++] = c;
    out_[length_] = '\0';
  }
  char* out_;
  size_t capacity_;
  size_t length_ = 0;
};

struct CodeName {
  int signo;
  int code;
  const char* name;
};

// Code numbers repeat from signal to signal (SEGV_MAPERR and BUS_ADRALN are both 1), so a row
// matches on signal and code together.
const CodeName kCodeNames[] = {
    {SIGSEGV, SEGV_MAPERR, "SEGV_MAPERR"}, {SIGSEGV, SEGV_ACCERR, "SEGV_ACCERR"},
    {SIGBUS, BUS_ADRALN, "BUS_ADRALN"},    {SIGBUS, BUS_ADRERR, "BUS_ADRERR"},
    {SIGBUS, BUS_OBJERR, "BUS_OBJERR"},    {SIGILL, ILL_ILLOPC, "ILL_ILLOPC"},
    {SIGILL, ILL_ILLOPN, "ILL_ILLOPN"},    {SIGILL, ILL_ILLADR, "ILL_ILLADR"},
    {SIGILL, ILL_ILLTRP, "ILL_ILLTRP"},    {SIGILL, ILL_PRVOPC, "ILL_PRVOPC"},
    {SIGILL, ILL_PRVREG, "ILL_PRVREG"},    {SIGILL, ILL_COPROC, "ILL_COPROC"},
    {SIGILL, ILL_BADSTK, "ILL_BADSTK"},    {SIGFPE, FPE_INTDIV, "FPE_INTDIV"},
    {SIGFPE, FPE_INTOVF, "FPE_INTOVF"},    {SIGFPE, FPE_FLTDIV, "FPE_FLTDIV"},
    {SIGFPE, FPE_FLTOVF, "FPE_FLTOVF"},    {SIGFPE, FPE_FLTUND, "FPE_FLTUND"},
    {SIGFPE, FPE_FLTRES, "FPE_FLTRES"},    {SIGFPE, FPE_FLTINV, "FPE_FLTINV"},
    {SIGFPE, FPE_FLTSUB, "FPE_FLTSUB"},
};

// These codes mean the same for any signal, so the lookup compares the code alone and the 0 in
// signo is never read.
const CodeName kSenderCodes[] = {
    {0, SI_USER, "SI_USER"},     {0, SI_KERNEL, "SI_KERNEL"}, {0, SI_QUEUE, "SI_QUEUE"},
    {0, SI_TIMER, "SI_TIMER"},   {0, SI_MESGQ, "SI_MESGQ"},   {0, SI_ASYNCIO, "SI_ASYNCIO"},
    {0, SI_SIGIO, "SI_SIGIO"},   {0, SI_TKILL, "SI_TKILL"},
};

// Writes `text` as-is; a multi-line abort message keeps its lines.
void abort_message_line(Writer& w, const char* message) {
  w.text("Abort message: '");
  w.text(message);
  w.text("'\n");
}

// A plug-in's cause, first of all, each line ending in a line break.
void cause_lines(Writer& w, const char* cause) {
  if (cause == nullptr || cause[0] == '\0') return;
  w.text(cause);
  if (cause[strlen(cause) - 1] != '\n') w.text("\n");
}

// The host's own cause, after a plug-in's: a fault in a stack's guard.
void stack_overflow_line(Writer& w, const CrashSnapshot& s) {
  if (!s.stack_overflow) return;
  w.text("Cause: stack overflow: fault address 0x");
  w.hex(s.fault_address, 16);
  w.text(s.below_guard ? " is just below the guard of thread " : " is in the guard of thread ");
  w.decimal(s.overflow_tid);
  w.text("'s stack\n");
}

void build_id_text(Writer& w, const CrashFrame& f) {
  if (f.build_id_size == 0) return;
  w.text(" (BuildId: ");
  // The clamp keeps a size larger than the array from reading past build_id. Width 2 below keeps
  // each byte's leading zero, without which the ID would be ambiguous.
  const int n = f.build_id_size < kBuildIdMaxBytes ? f.build_id_size : kBuildIdMaxBytes;
  for (int i = 0; i < n; ++i) w.hex(f.build_id[i], 2);
  w.text(")");
}

// Comparing scanned as well keeps a scanned frame from being folded into a walked one at the same
// pc, which would lose its mark.
bool same_frame(const CrashFrame& a, const CrashFrame& b) { return a.pc == b.pc && a.scanned == b.scanned; }

void frame_line(Writer& w, int index, const CrashFrame& f, int repeats) {
  w.text("      #");
  if (index < 10) w.text("0");
  w.decimal(index);
  w.text(" pc ");
  if (f.module[0] != '\0') {
    w.hex(f.offset, 16);
    w.text("  ");
    w.text(f.module);
    build_id_text(w, f);
  } else {
    w.hex(f.pc, 16);
    w.text("  <unknown>");
  }
  if (f.scanned) w.text(" (scanned)");
  if (repeats > 1) {
    w.text(" (");
    w.decimal(repeats);
    w.text(" identical frames)");
  }
  w.text("\n");
}

// Length of an x86_64 ff-group instruction from its ModRM (and SIB) byte.
int x86_modrm_length(uint8_t modrm, uint8_t sib) {
  const int mod = modrm >> 6;
  const int rm = modrm & 7;
  if (mod == 3) return 2;
  int length = 2;
  if (rm == 4) {
    ++length;  // SIB
    // With mod 0, a SIB base of 5 means a 32-bit displacement and no base register: ff 14 25 plus
    // four bytes makes 7, the longest form.
    if (mod == 0 && (sib & 7) == 5) length += 4;
  }
  if (mod == 0 && rm == 5) length += 4;  // rip-relative
  if (mod == 1) length += 1;
  if (mod == 2) length += 4;
  return length;
}

bool x86_call_precedes(uint64_t ret, const uint8_t* before, uint64_t* target) {
  const uint8_t* end = before + kCrashCallWindow;
  // The displacement counts from the end of the call, which is ret itself: ret 0x1005 with rel
  // 0x20 gives 0x1025.
  if (end[-5] == 0xe8) {  // call rel32
    int32_t rel;
    memcpy(&rel, end - 4, sizeof(rel));
    *target = ret + static_cast<uint64_t>(static_cast<int64_t>(rel));
    return true;
  }
  // call r/m64: ff with ModRM reg field 2, 2 to 7 bytes long.
  for (int length = 2; length <= 7; ++length) {
    const uint8_t* insn = end - length;
    if (insn[0] != 0xff || ((insn[1] >> 3) & 7) != 2) continue;
    // The operand form must fill exactly the bytes up to ret. ff 50 08 decodes to 3 bytes and so
    // matches at length 3 only. At length 2 a SIB byte would lie past the window; 0 stands in, and
    // a form that needs one is at least 3 long, so it fails here.
    if (x86_modrm_length(insn[1], length > 2 ? insn[2] : 0) != length) continue;
    *target = 0;
    return true;
  }
  return false;
}

bool aarch64_call_precedes(uint64_t ret, const uint8_t* before, uint64_t* target) {
  uint32_t insn;
  memcpy(&insn, before + kCrashCallWindow - 4, sizeof(insn));
  if ((insn & 0xfc000000u) == 0x94000000u) {  // BL imm26
    // Shifting up and back down by 6 sign-extends the 26-bit word count. 0x97ffffff gives -1, so
    // -4 bytes from the BL at ret - 4, a target of ret - 8.
    int64_t imm = static_cast<int64_t>(static_cast<int32_t>(insn << 6) >> 6) * 4;
    *target = ret - 4 + static_cast<uint64_t>(imm);
    return true;
  }
  const bool blr = (insn & 0xfffffc1fu) == 0xd63f0000u;
  const bool blr_authenticated = (insn & 0xfefff800u) == 0xd63f0800u;  // BLRAA(Z), BLRAB(Z)
  if (blr || blr_authenticated) {
    *target = 0;
    return true;
  }
  return false;
}

}  // namespace

bool crash_call_precedes(CrashArch arch, uint64_t ret, const uint8_t* before, uint64_t* target) {
  *target = 0;
  return arch == CrashArch::kX86_64 ? x86_call_precedes(ret, before, target)
                                    : aarch64_call_precedes(ret, before, target);
}

int crash_scan_stack(const uint64_t* words, int count, uint64_t sp, const CrashScanChecks& checks,
                     uint64_t* out, int max, uint64_t* anchor) {
  *anchor = 0;
  int written = 0;
  for (int i = 0; i < count && written < max; ++i) {
    if (!checks.is_return_address(words[i], checks.ctx)) continue;
    // Word i would be the second half of a record that starts one slot lower: with sp 0x1000 and i
    // 3, the record is at 0x1010. For i 0 it would lie below sp, hence the test on i.
    const uint64_t record = sp + 8 * static_cast<uint64_t>(i) - 8;
    if (i > 0 && checks.is_frame_record(record, checks.ctx)) {
      *anchor = record;
      return written;
    }
    out[written++] = words[i];
  }
  return written;
}

const char* crash_signal_name(int signo) {
  switch (signo) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    default: return "?";
  }
}

const char* crash_code_name(int signo, int code) {
  // SI_KERNEL is a positive number, unlike the other sender codes, so the sign test alone would
  // miss it.
  if (code <= 0 || code == SI_KERNEL) {
    for (const CodeName& c : kSenderCodes)
      if (c.code == code) return c.name;
    return "?";
  }
  for (const CodeName& c : kCodeNames)
    if (c.signo == signo && c.code == code) return c.name;
  return "?";
}

bool crash_has_fault_address(int signo, int code) {
  bool fault_signal = signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE;
  return fault_signal && code > 0 && code != SI_KERNEL;
}

size_t format_crash_dump(const CrashSnapshot& s, char* out, size_t capacity) {
  Writer w(out, capacity);
  cause_lines(w, s.cause);
  stack_overflow_line(w, s);
  w.text("*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***\n");
  w.text("pid: ");
  w.decimal(s.pid);
  w.text(", tid: ");
  w.decimal(s.tid);
  w.text(", name: ");
  w.text(s.thread_name);
  w.text("  >>> ");
  w.text(s.process_name);
  w.text(" <<<\n");

  w.text("signal ");
  w.decimal(s.signo);
  w.text(" (");
  w.text(crash_signal_name(s.signo));
  w.text("), code ");
  w.decimal(s.code);
  w.text(" (");
  w.text(crash_code_name(s.signo, s.code));
  w.text("), fault addr ");
  // Dashes keep "no address reported" apart from a real fault at address 0, which prints as
  // sixteen zeros.
  if (s.has_fault_address) {
    w.text("0x");
    w.hex(s.fault_address, 16);
  } else {
    w.text("--------");
  }
  w.text("\n");
  if (s.abort_message != nullptr && s.abort_message[0] != '\0') abort_message_line(w, s.abort_message);

  int count = s.register_count < kCrashMaxRegisters ? s.register_count : kCrashMaxRegisters;
  for (int i = 0; i < count; ++i) {
    w.text(i % 4 == 0 ? "    " : "  ");
    const char* name = s.register_names[i] ? s.register_names[i] : "?";
    w.text(name);
    for (size_t pad = strlen(name); pad < 3; ++pad) w.text(" ");
    w.text(" ");
    w.hex(s.registers[i], 16);
    if (i % 4 == 3 || i + 1 == count) w.text("\n");
  }
  w.text("    pc  ");
  w.hex(s.pc, 16);
  w.text("\n");

  w.text("backtrace:\n");
  int frames = s.frame_count < kCrashMaxFrames ? s.frame_count : kCrashMaxFrames;
  for (int i = 0; i < frames;) {
    int repeats = 1;
    while (i + repeats < frames && same_frame(s.frames[i], s.frames[i + repeats])) ++repeats;
    // The index is that of the run's first frame, so numbers skip after a fold: frames A B B B C
    // print as #00, #01 with 3 identical frames, then #04.
    frame_line(w, i, s.frames[i], repeats);
    i += repeats;
  }
  return w.length();
}

}  // namespace ternix::runtime
