// The crash dump text, from snapshots (no real crash needed).
#include "runtime/crash_dump.h"

#include "host/crash_cause.h"

#include <signal.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ternix::runtime;

namespace {

// Checks the text of crash dumps, and the helpers behind it, without a crash: the dump tests fill
// a CrashSnapshot by hand, have it formatted and look for exact text in the result. They start
// from one shared sample and change the fields they are about, so a new value in the sample
// reaches many expected strings. Other tests give the call-site check raw instruction bytes, and
// the stack scan an array of made-up words whose meaning two callbacks decide. The stored crash
// cause is state that outlives a call, so its test clears it at the end.
CrashFrame frame(uint64_t pc, uint64_t offset, const char* module, bool scanned) {
  CrashFrame f;
  memset(&f, 0, sizeof f);
  f.pc = pc;
  f.offset = offset;
  // strncpy writes no terminator when it fills its limit; stopping one byte short leaves the zero
  // from memset to end a long name.
  strncpy(f.module, module, sizeof f.module - 1);
  f.scanned = scanned;
  return f;
}

CrashSnapshot sample() {
  CrashSnapshot s;
  // Zeroing first gives the optional parts, such as cause, abort message, overflow flags and build
  // IDs, their absent state. A test then sets just what it needs.
  memset(&s, 0, sizeof(s));
  s.signo = SIGSEGV;
  s.code = SEGV_MAPERR;
  s.has_fault_address = true;
  s.fault_address = 0x10;
  s.pid = 42;
  s.tid = 43;
  strcpy(s.thread_name, "worker");
  strcpy(s.process_name, "app");
  s.register_count = 5;
  // Names of two and three letters show the padding of the name column, and a fifth register
  // forces a second line after four.
  const char* names[] = {"rax", "rbx", "r8", "r15", "rsp"};
  for (int i = 0; i < 5; ++i) {
    s.register_names[i] = names[i];
    // Consecutive values, 0x1000 to 0x1004, make a swapped or repeated register visible in the
    // text.
    s.registers[i] = 0x1000u + static_cast<uint64_t>(i);
  }
  s.pc = 0x5555deadbeef;
  s.frame_count = 2;
  s.frames[0] = frame(0x5555deadbeef, 0x1139, "/usr/bin/app", false);
  // A zero offset with an empty module stands for a frame in no known module: the dump then prints
  // the pc itself and <unknown>, where frame 0 prints its offset 0x1139.
  s.frames[1] = frame(0x7fff00001234, 0, "", false);
  return s;
}

std::string format(const CrashSnapshot& s, size_t capacity = 8192) {
  std::string out(capacity, '\0');
  size_t n = format_crash_dump(s, out.data(), capacity);
  // The returned length has to match the terminator's position; it leaves the terminator out, and
  // a stray zero byte inside the text would fail here.
  EXPECT_EQ(n, strlen(out.c_str()));
  return out.substr(0, n);
}

TEST(CrashDump, ShowsSignalRegistersAndFrames) {
  std::string text = format(sample());
  EXPECT_NE(text.find("pid: 42, tid: 43, name: worker  >>> app <<<\n"), std::string::npos);
  EXPECT_NE(text.find("signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0000000000000010\n"), std::string::npos);
  EXPECT_NE(text.find("    rax 0000000000001000  rbx 0000000000001001  r8  0000000000001002  r15 0000000000001003\n"
                      "    rsp 0000000000001004\n"),
            std::string::npos);
  EXPECT_NE(text.find("    pc  00005555deadbeef\n"), std::string::npos);
  EXPECT_NE(text.find("      #00 pc 0000000000001139  /usr/bin/app\n"), std::string::npos);
  EXPECT_NE(text.find("      #01 pc 00007fff00001234  <unknown>\n"), std::string::npos);
  EXPECT_EQ(text.find("Abort message"), std::string::npos);
  EXPECT_EQ(text.find("(scanned)"), std::string::npos);
}

TEST(CrashDump, MarksFramesFoundByScanning) {
  CrashSnapshot s = sample();
  s.frames[0].scanned = true;
  s.frames[1].scanned = true;
  std::string text = format(s);
  EXPECT_NE(text.find("      #00 pc 0000000000001139  /usr/bin/app (scanned)\n"), std::string::npos);
  EXPECT_NE(text.find("      #01 pc 00007fff00001234  <unknown> (scanned)\n"), std::string::npos);
}

TEST(CrashDump, FramesCarryTheirModulesBuildId) {
  CrashSnapshot s = sample();
  // The bytes 0x01 and 0x00 matter: each must print as two digits, and a zero must not end the ID,
  // whose length comes from build_id_size.
  const uint8_t id[] = {0x01, 0x23, 0xab, 0xcd, 0x00, 0xff};
  memcpy(s.frames[0].build_id, id, sizeof id);
  s.frames[0].build_id_size = sizeof id;
  s.frames[0].scanned = true;
  std::string text = format(s);
  EXPECT_NE(text.find("      #00 pc 0000000000001139  /usr/bin/app (BuildId: 0123abcd00ff) (scanned)\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("      #01 pc 00007fff00001234  <unknown>\n"), std::string::npos);
}

TEST(CrashDump, ConsecutiveFramesAlikeAreOneLineWithTheirCount) {
  CrashSnapshot s = sample();
  s.frame_count = kCrashMaxFrames;
  s.frames[0] = frame(0x5555deadbeef, 0x1139, "/usr/bin/app", false);
  // The loop fills frames 1 to 30 alike. Frame 5 then splits them into 1 to 4 (4 frames) and 6 to
  // 30 (25 frames), and a folded line carries the number of its first frame. The literal #31 and
  // the count 25 hold for a kCrashMaxFrames of 32, so changing that constant means changing the
  // expected text.
  for (int i = 1; i < kCrashMaxFrames - 1; ++i) s.frames[i] = frame(0x555500001200, 0x1200, "/usr/bin/app", false);
  s.frames[5].scanned = true;  // found another way: a line of its own
  s.frames[kCrashMaxFrames - 1] = frame(0x555500001300, 0x1300, "/usr/bin/app", false);
  std::string text = format(s);
  EXPECT_NE(text.find("      #00 pc 0000000000001139  /usr/bin/app\n"
                      "      #01 pc 0000000000001200  /usr/bin/app (4 identical frames)\n"
                      "      #05 pc 0000000000001200  /usr/bin/app (scanned)\n"
                      "      #06 pc 0000000000001200  /usr/bin/app (25 identical frames)\n"
                      "      #31 pc 0000000000001300  /usr/bin/app\n"),
            std::string::npos)
      << text;
}

TEST(CrashDump, AStackOverflowIsNamedAfterAPluginsCause) {
  CrashSnapshot s = sample();
  s.fault_address = 0x7ffff7a00ff8;
  s.stack_overflow = true;
  s.overflow_tid = 43;
  s.cause = "Cause: from the plug-in";
  // rfind with position 0 can match only at the start, so this is a starts-with test: the
  // plug-in's line, the overflow line, then the banner, with nothing before or between them.
  EXPECT_EQ(format(s).rfind("Cause: from the plug-in\n"
                            "Cause: stack overflow: fault address 0x00007ffff7a00ff8 is in the guard of thread 43's stack\n"
                            "*** ***",
                            0),
            0u);
  s.cause = nullptr;
  // stack_overflow stays set; below_guard only changes the wording from "in the guard" to "just
  // below the guard".
  s.below_guard = true;
  EXPECT_EQ(format(s).rfind("Cause: stack overflow: fault address 0x00007ffff7a00ff8 is just below the guard of thread "
                            "43's stack\n*** ***",
                            0),
            0u);
}

// The code bytes that end at a return address, right-aligned in the window.
struct CallCase {
  const char* name;
  CrashArch arch;
  // The last byte here sits directly before the return address, so the vector must not be longer
  // than kCrashCallWindow.
  std::vector<uint8_t> tail;
  bool call;
  // Zero for an indirect call, whose destination can't be read from the instruction bytes.
  uint64_t target;  // for a direct call
};

TEST(CrashCallSite, RecognisesCallInstructionsBeforeAReturnAddress) {
  // Direct targets are worked out from this address. An x86 displacement counts from the end of
  // the call, which is ret: bytes 00 ff ff ff are -0x100, giving ret - 0x100. An arm64 one counts
  // in 4-byte words from the instruction at ret - 4: a field of 4 gives ret - 4 + 16, and a field
  // of -1 gives ret - 8.
  const uint64_t ret = 0x401000;
  const CallCase cases[] = {
      {"x86 call rel32 forward", CrashArch::kX86_64, {0xe8, 0x10, 0x00, 0x00, 0x00}, true, ret + 0x10},
      {"x86 call rel32 back", CrashArch::kX86_64, {0xe8, 0x00, 0xff, 0xff, 0xff}, true, ret - 0x100},
      {"x86 call *%rax", CrashArch::kX86_64, {0xff, 0xd0}, true, 0},
      {"x86 call *%r12", CrashArch::kX86_64, {0x41, 0xff, 0xd4}, true, 0},
      {"x86 call *(%rax)", CrashArch::kX86_64, {0xff, 0x10}, true, 0},
      {"x86 call *(%rsp)", CrashArch::kX86_64, {0xff, 0x14, 0x24}, true, 0},
      {"x86 call *8(%rbp)", CrashArch::kX86_64, {0xff, 0x55, 0x08}, true, 0},
      {"x86 call *0x10(%rax,%rbx,8)", CrashArch::kX86_64, {0xff, 0x54, 0xd8, 0x10}, true, 0},
      {"x86 call *disp32(%rip)", CrashArch::kX86_64, {0xff, 0x15, 0x44, 0x33, 0x22, 0x11}, true, 0},
      {"x86 call *disp32(%rax)", CrashArch::kX86_64, {0xff, 0x90, 0x44, 0x33, 0x22, 0x11}, true, 0},
      {"x86 jmp rel32", CrashArch::kX86_64, {0xe9, 0x10, 0x00, 0x00, 0x00}, false, 0},
      {"x86 jmp *%rax", CrashArch::kX86_64, {0xff, 0xe0}, false, 0},
      {"x86 push; mov", CrashArch::kX86_64, {0x55, 0x48, 0x89, 0xe5}, false, 0},
      {"x86 zeros", CrashArch::kX86_64, {0, 0, 0, 0, 0, 0, 0, 0}, false, 0},
      {"arm64 bl forward", CrashArch::kAarch64, {0x04, 0x00, 0x00, 0x94}, true, ret - 4 + 16},
      {"arm64 bl back", CrashArch::kAarch64, {0xff, 0xff, 0xff, 0x97}, true, ret - 8},
      {"arm64 blr x8", CrashArch::kAarch64, {0x00, 0x01, 0x3f, 0xd6}, true, 0},
      {"arm64 blraaz x8", CrashArch::kAarch64, {0x1f, 0x09, 0x3f, 0xd6}, true, 0},
      {"arm64 b", CrashArch::kAarch64, {0x04, 0x00, 0x00, 0x14}, false, 0},
      {"arm64 br x8", CrashArch::kAarch64, {0x00, 0x01, 0x1f, 0xd6}, false, 0},
      {"arm64 ret", CrashArch::kAarch64, {0xc0, 0x03, 0x5f, 0xd6}, false, 0},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t window[kCrashCallWindow];
    memset(window, 0x90, sizeof(window));  // x86 nop; no arm64 call either
    memcpy(window + kCrashCallWindow - c.tail.size(), c.tail.data(), c.tail.size());
    // Starts as neither zero nor an expected target, so an indirect call passes only if the
    // function writes the 0 itself.
    uint64_t target = 1;
    EXPECT_EQ(crash_call_precedes(c.arch, ret, window, &target), c.call);
    // For bytes that are no call, the target is left unchecked.
    if (c.call) {
      EXPECT_EQ(target, c.target);
    }
  }
}

// A fake stack: return addresses are the words 0xc0de0000 + n, frame
// records the slots listed in `records`.
struct FakeStack {
  std::vector<uint64_t> records;
  // Masks off the low 16 bits, so n may run from 0 to 0xffff; small numbers and stack addresses
  // near sp don't match.
  static bool is_return(uint64_t word, void*) { return (word & ~0xffffull) == 0xc0de0000; }
  // Gets the address of a slot, not the word in it; ctx must be the FakeStack given as the last
  // member of CrashScanChecks.
  static bool is_record(uint64_t record, void* ctx) {
    for (uint64_t r : static_cast<FakeStack*>(ctx)->records)
      if (r == record) return true;
    return false;
  }
};

TEST(CrashStackScan, TakesReturnAddressesAndStopsAtAFrameRecord) {
  // Word i of a case lies at sp + 8 * i. In the second case the return address 0xc0de0002 is at sp
  // + 24, right above the record at sp + 16, so the scan ends there: just 0xc0de0001 is found, and
  // the anchor is sp + 16. In the third, the listed record at sp itself is passed over and sp + 8
  // becomes the anchor.
  const uint64_t sp = 0x7ffd0000;
  struct Case {
    const char* name;
    std::vector<uint64_t> words;
    std::vector<uint64_t> records;
    // Must not exceed 8, the size of the out array in the loop below.
    int max;
    std::vector<uint64_t> found;
    // The record at which the scan stopped, or 0 when it met none.
    uint64_t anchor;
  } cases[] = {
      {"no record: every return address", {0xc0de0001, 42, 0xc0de0002, sp + 64, 0xc0de0003}, {}, 8,
       {0xc0de0001, 0xc0de0002, 0xc0de0003}, 0},
      {"a record below a return address ends the scan", {0xc0de0001, 7, sp + 48, 0xc0de0002, 0xc0de0003}, {sp + 16},
       8, {0xc0de0001}, sp + 16},
      {"a record only counts below a taken word", {0xc0de0001, 7, 0xc0de0002}, {sp + 0, sp + 8}, 8,
       {0xc0de0001}, sp + 8},
      {"never below sp", {0xc0de0001, 0xc0de0002}, {sp - 8}, 8, {0xc0de0001, 0xc0de0002}, 0},
      {"at most max", {0xc0de0001, 0xc0de0002, 0xc0de0003}, {}, 2, {0xc0de0001, 0xc0de0002}, 0},
      {"nothing there", {1, 2, 3}, {}, 8, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStack stack{c.records};
    CrashScanChecks checks = {FakeStack::is_return, FakeStack::is_record, &stack};
    uint64_t out[8] = {};
    // Not a valid result, so the cases that expect 0 prove that the scan writes the anchor even
    // when it finds no record.
    uint64_t anchor = 1;
    int n = crash_scan_stack(c.words.data(), static_cast<int>(c.words.size()), sp, checks, out, c.max, &anchor);
    EXPECT_EQ(std::vector<uint64_t>(out, out + n), c.found);
    EXPECT_EQ(anchor, c.anchor);
  }
}

TEST(CrashDump, SentSignalHasNoFaultAddressAndShowsTheAbortMessage) {
  CrashSnapshot s = sample();
  s.signo = SIGABRT;
  s.code = SI_TKILL;
  s.has_fault_address = false;
  // The line break inside the message must come through unchanged, between the quotes.
  s.abort_message = "first line\nsecond line";
  std::string text = format(s);
  EXPECT_NE(text.find("signal 6 (SIGABRT), code -6 (SI_TKILL), fault addr --------\n"), std::string::npos);
  EXPECT_NE(text.find("Abort message: 'first line\nsecond line'\n"), std::string::npos);
}

TEST(CrashDump, APluginsCauseLinesComeFirst) {
  CrashSnapshot s = sample();
  s.cause = "Cause: use-after-free: rbx held 0x1010\nTracking: 3 objects went untracked";
  std::string text = format(s);
  EXPECT_EQ(text.rfind("Cause: use-after-free: rbx held 0x1010\nTracking: 3 objects went untracked\n*** *** ***", 0), 0u)
      << text;
  // A cause gets a line break only if it lacks one, so no blank line may appear before the banner.
  s.cause = "Cause: ends with its line break\n";
  EXPECT_EQ(format(s).rfind("Cause: ends with its line break\n*** ", 0), 0u);
  // An empty cause counts as none: the dump starts with the banner, not with an empty line.
  s.cause = "";
  EXPECT_EQ(format(s).rfind("*** ", 0), 0u);
}

TEST(CrashCause, CopiedCutAndCleared) {
  crash_set_cause("Cause: one");
  // Taken as a std::string while a cause is set; after the clearing below the getter returns null,
  // from which no std::string may be built.
  std::string kept = crash_get_cause();
  EXPECT_EQ(kept, "Cause: one");
  // Three times the limit, so the stored text must be cut to kCrashCauseBytes - 1 characters,
  // leaving room for the terminator.
  std::string longer(3 * kCrashCauseBytes, 'a');
  crash_set_cause(longer.c_str());
  EXPECT_EQ(strlen(crash_get_cause()), static_cast<size_t>(kCrashCauseBytes - 1));
  crash_set_cause(nullptr);
  EXPECT_EQ(crash_get_cause(), nullptr);
}

TEST(CrashDump, CutToTheBufferNeverPastIt) {
  CrashSnapshot s = sample();
  for (size_t capacity : {1u, 2u, 17u, 100u}) {
    // Eight extra bytes of 'X' follow the capacity passed on; a write past the end would change
    // them.
    std::string out(capacity + 8, 'X');
    size_t n = format_crash_dump(s, out.data(), capacity);
    // Strictly less, since the terminator needs a byte too: with a capacity of 1 the result must
    // be length 0 and a lone '\0'.
    EXPECT_LT(n, capacity);
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(out.substr(capacity), std::string(8, 'X'));
  }
}

TEST(CrashDump, NamesOfSignalsAndCodes) {
  struct Case {
    int signo, code;
    const char* signal;
    const char* code_name;
    // Depends on the code as well as the signal: SIGSEGV has an address with SEGV_ACCERR but none
    // with SI_USER or SI_KERNEL. An unknown code such as 77 is named "?", not null.
    bool fault_address;
  } cases[] = {
      {SIGSEGV, SEGV_ACCERR, "SIGSEGV", "SEGV_ACCERR", true},
      {SIGBUS, BUS_ADRERR, "SIGBUS", "BUS_ADRERR", true},
      {SIGILL, ILL_ILLOPN, "SIGILL", "ILL_ILLOPN", true},
      {SIGFPE, FPE_INTDIV, "SIGFPE", "FPE_INTDIV", true},
      {SIGSEGV, SI_USER, "SIGSEGV", "SI_USER", false},
      {SIGSEGV, SI_KERNEL, "SIGSEGV", "SI_KERNEL", false},
      {SIGABRT, SI_TKILL, "SIGABRT", "SI_TKILL", false},
      {SIGABRT, 77, "SIGABRT", "?", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    EXPECT_STREQ(crash_signal_name(c.signo), c.signal);
    EXPECT_STREQ(crash_code_name(c.signo, c.code), c.code_name);
    EXPECT_EQ(crash_has_fault_address(c.signo, c.code), c.fault_address);
  }
}

}  // namespace
