// The Cause line at the head of the crash dump, from made-up accesses and
// entries (no crash needed), and the decoding of the faulting access's
// base register.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fennick/fault_diagnosis.h"
#include "platform/prim.h"

namespace {

// Builds tracker entries and a faulting access by hand, runs them through the cause finder and
// compares the text that comes out. The calls have a fixed order, which cause_of keeps:
// fault_cause_init takes the access, fault_cause_consider takes the entries one by one, and
// compose_fault_cause turns the finder's state into text. Addresses are offsets from kHeap, so the
// hex numbers in the expected texts can be worked out by hand. Where a formatted time follows,
// only the text before it is compared. The last test uses no finder: it passes raw instruction
// bytes to prim::memory_base_register, with one table per architecture.
constexpr uint64_t kHeap = 0x5502861000;
constexpr uint64_t kUs = 1000000;

// Fills only the size and time that go with the status: a freed entry has free_size and free_time
// but zero alloc_size and alloc_time, so its size in the text can come only from free_size.
// Threads 7 (allocates) and 9 (frees) are the ones the expected texts name.
heapobj_meta_enty object(uint64_t address, uint32_t size, uint32_t status, uint64_t when_s = 1700000000) {
  heapobj_meta_enty e{};
  e.index = 1;
  e.address = reinterpret_cast<void*>(address);
  e.status = status;
  if (status == HEAPOBJ_LIVE) {
    e.alloc_size = size;
    e.alloc_tid = 7;
    e.alloc_time = when_s * kUs;
  } else {
    e.free_size = size;
    e.alloc_tid = 7;
    e.free_tid = 9;
    e.free_time = when_s * kUs;
  }
  return e;
}

// A negative base means that the base register is unknown: the name is then null and base_in_heap
// is false whatever base_value holds. Any other number is named rbx. The heap is taken to be the
// 0x100000 bytes from kHeap, so kHeap + 0x2400 counts as inside it and 0x8 does not.
fault_access access_at(bool has_address, uint64_t address, int base, uint64_t base_value) {
  fault_access a{};
  a.signo = 11;
  a.has_fault_address = has_address;
  a.fault_address = address;
  a.fault_in_heap = has_address && address >= kHeap && address < kHeap + 0x100000;
  a.base_register = base;
  a.base_name = base >= 0 ? "rbx" : nullptr;
  a.base_value = base_value;
  a.base_in_heap = base >= 0 && base_value >= kHeap && base_value < kHeap + 0x100000;
  return a;
}

// The defaults stand for an empty report, a tracker that lost nothing, and no check on whether an
// entry is still current.
std::string cause_of(const fault_access& a, std::vector<heapobj_meta_enty>& entries, size_t listed = 0,
                     fault_tracking_state tracking = {}, fault_entry_current current = nullptr) {
  fault_cause_finder finder;
  fault_cause_init(&finder, a, current, nullptr);
  // The return value is ignored, so entries are offered even after the finder has what it needs;
  // FinderStopsWantingOnceALiveObjectCoversEveryTarget checks that value.
  for (const heapobj_meta_enty& e : entries) fault_cause_consider(&finder, &e);
  char text[1024];
  compose_fault_cause(text, sizeof text, a, finder, tracking, listed);
  return text;
}

bool never_current(const heapobj_meta_enty*, uint64_t, void*) { return false; }

TEST(FaultCause, NamesAnObjectOnlyWhenTheAccessLiesInIt) {
  struct Case {
    const char* name;
    fault_access access;
    std::vector<heapobj_meta_enty> entries;
    // The number of addresses the report lists; the null dereference case expects it back in the
    // text as "(1)".
    size_t listed;
    std::string starts;
    std::vector<std::string> absent;
  };
  // Covers kHeap + 0x100 to 0x11f, and live16 below covers 0x400 to 0x40f. So base 0x110 is 16
  // bytes into the freed object, fault address 0x418 is 8 bytes past the live one's end at 0x410,
  // and 0x800 is in neither.
  const heapobj_meta_enty freed32 = object(kHeap + 0x100, 32, HEAPOBJ_DEALLOCATED);
  const heapobj_meta_enty live16 = object(kHeap + 0x400, 16, HEAPOBJ_LIVE);
  std::vector<Case> cases = {
      {"base register 16 bytes into a freed object",
       access_at(true, kHeap + 0x118, 1, kHeap + 0x110), {freed32, live16}, 2,
       "Cause: use-after-free: rbx held 0x5502861110, 16 bytes into a 32-byte object freed by thread 9 at ",
       {"0x5502861400"}},
      {"fault address in a freed block, base unknown",
       access_at(true, kHeap + 0x108, -1, 0), {freed32}, 1,
       "Cause: use-after-free: fault addr 0x5502861108, 8 bytes into a 32-byte object freed by thread 9 at ", {}},
      {"just past the end of a live object",
       access_at(true, kHeap + 0x418, -1, 0), {live16}, 0,
       "Cause: heap overflow: fault addr 0x5502861418, 8 bytes past the end of a 16-byte live object allocated by "
       "thread 7 at ", {}},
      {"null dereference with a live object in another register",
       access_at(true, 0x8, 1, 0), {live16}, 1,
       "Cause: null pointer dereference: fault addr 0x8 (rbx held 0x0); no tracked object covers it; the addresses "
       "the report lists (1) were held in registers or on the stack", {"0x5502861400", "live object"}},
      {"wild pointer made of poison, no fault address",
       access_at(false, 0, 1, 0x5a5a5a5a5a5a5a5aull), {freed32}, 1,
       "Cause: wild pointer: rbx held 0x5a5a5a5a5a5a5a5a; no tracked object covers it (0x5a bytes are the poison of "
       "freed objects: the pointer was read from a freed object)", {"0x5502861100"}},
      {"a non-canonical pointer the machine reports as a fault at 0",
       access_at(true, 0, 1, 0x5a5a5a5a5a5a5a5aull), {freed32}, 1,
       "Cause: wild pointer: rbx held 0x5a5a5a5a5a5a5a5a (the kernel gave fault addr 0x0); no tracked object covers "
       "it (0x5a bytes are the poison", {"null"}},
      {"heap address between objects",
       access_at(true, kHeap + 0x800, -1, 0), {freed32, live16}, 0,
       "Cause: wild address: fault addr 0x5502861800 lies in the heap, but no tracked object covers it", {}},
      {"base in a live object, fault far past it",
       access_at(true, kHeap + 0x2400, 1, kHeap + 0x404), {live16}, 1,
       "Cause: access beyond a live object: rbx held 0x5502861404, 4 bytes into a 16-byte live object allocated by "
       "thread 7 at ", {}},
  };
  for (Case& c : cases) {
    const std::string text = cause_of(c.access, c.entries, c.listed);
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test;
    // the time and whatever follows it stay unchecked.
    EXPECT_EQ(text.rfind(c.starts, 0), 0u) << c.name << "\n" << text;
    for (const std::string& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << c.name << "\n" << text;
  }
}

// The address lies in both ranges: 0x1010 bytes into the freed block and 16 bytes into the live
// one. The freed block is offered first, so the live one has to win over an entry already seen.
TEST(FaultCause, ALiveObjectOwnsMemoryThatAFreedOneOnceHad) {
  // A freed 8 MiB block whose range now holds a live block.
  std::vector<heapobj_meta_enty> entries = {object(kHeap, 8u << 20, HEAPOBJ_DEALLOCATED),
                                            object(kHeap + 0x1000, 64, HEAPOBJ_LIVE)};
  const std::string text = cause_of(access_at(true, kHeap + 0x1010, -1, 0), entries);
  EXPECT_EQ(text.rfind("Cause: fault inside a live object: fault addr 0x5502862010, 16 bytes into a 64-byte live", 0),
            0u) << text;
}

// The victim covers kHeap + 0x21000 to 0x60fff and the later block kHeap to 0x3ffff, so the fault
// at 0x21010 lies in both. The base register decides when it is known, the time of the free when
// it is not.
TEST(FaultCause, OfTwoFreedBlocksOverTheAddressThePointersOwnIsNamed) {
  // The victim, freed; a later block mapped over part of its range, freed
  // later still. The base register points at the victim's start.
  std::vector<heapobj_meta_enty> entries = {object(kHeap + 0x21000, 0x40000, HEAPOBJ_DEALLOCATED, 1700000000),
                                            object(kHeap, 0x40000, HEAPOBJ_DEALLOCATED, 1700000005)};
  // The base value is the victim's first byte, hence "0 bytes into"; measured from the later block
  // it would be 0x21000 bytes in. The victim is named although it was freed five seconds earlier.
  std::string text = cause_of(access_at(true, kHeap + 0x21010, 1, kHeap + 0x21000), entries);
  EXPECT_EQ(text.rfind("Cause: use-after-free: rbx held 0x5502882000, 0 bytes into a 262144-byte object freed by thread "
                       "9 at ", 0), 0u) << text;
  EXPECT_NE(text.find("[1 other tracked object covered this address too] (fault addr 0x5502882010, 16 bytes into "
                      "it)"), std::string::npos) << text;
  // Without a base register, the last freed was the memory's last owner.
  text = cause_of(access_at(true, kHeap + 0x21010, -1, 0), entries);
  // Now the block freed at 1700000005 is named, and the offset counts from its start at kHeap:
  // 0x21010 is 135184.
  EXPECT_EQ(text.rfind("Cause: use-after-free: fault addr 0x5502882010, 135184 bytes into a 262144-byte", 0), 0u)
      << text;
}

// The block does cover the address, but never_current turns it down, so the text must read as if
// no object had been found.
TEST(FaultCause, AnEntryThatNoLongerDescribesItsMemoryIsNotNamed) {
  std::vector<heapobj_meta_enty> entries = {object(kHeap, 8u << 20, HEAPOBJ_DEALLOCATED)};
  const std::string text = cause_of(access_at(true, kHeap + 0x100, -1, 0), entries, 0, {}, never_current);
  EXPECT_EQ(text.find("use-after-free"), std::string::npos) << text;
  EXPECT_NE(text.find("no tracked object covers it"), std::string::npos) << text;
}

TEST(FaultCause, SaysHowFarBackTheTrackerSees) {
  std::vector<heapobj_meta_enty> none;
  // Filled by position: objects untracked, the time since when in microseconds, freed entries
  // recycled, live entries recycled, rounds. A change in the order of the struct's fields would
  // swap the numbers in the text without a compile error.
  fault_tracking_state tracking{1001, 1700000000 * kUs + 42, 5, 3, 2};
  const std::string text = cause_of(access_at(true, kHeap + 0x800, -1, 0), none, 0, tracking);
  EXPECT_NE(text.find("\nTracking: 1001 objects went untracked (metadata list full) since "), std::string::npos) << text;
  EXPECT_NE(text.find("; the recycler took the entries of 5 freed and 3 live objects in 2 rounds"), std::string::npos);
  // A state of all zeros prints no Tracking line.
  EXPECT_EQ(cause_of(access_at(true, 0, -1, 0), none).find("Tracking"), std::string::npos);
}

// There are two targets here, the fault address 0x404 and the base 0x400, and both lie in the same
// 16 bytes. The freed entry leaves the finder wanting more, since a live one may still come and
// take precedence; the live entry ends the search. A null access without a base has no target, so
// nothing is wanted even before the first entry.
TEST(FaultCause, FinderStopsWantingOnceALiveObjectCoversEveryTarget) {
  fault_cause_finder finder;
  fault_cause_init(&finder, access_at(true, kHeap + 0x404, 1, kHeap + 0x400), nullptr, nullptr);
  const heapobj_meta_enty freed = object(kHeap + 0x400, 16, HEAPOBJ_DEALLOCATED);
  const heapobj_meta_enty live = object(kHeap + 0x400, 16, HEAPOBJ_LIVE);
  EXPECT_TRUE(fault_cause_consider(&finder, &freed));
  EXPECT_FALSE(fault_cause_consider(&finder, &live));
  fault_cause_init(&finder, access_at(true, 0, -1, 0), nullptr, nullptr);
  EXPECT_FALSE(fault_cause_wants_more(finder));
}

// No finder is involved: the entry is already known, and 12 is the thread that frees it for the
// second time. Size 48 and thread 9 come from the first free.
TEST(FaultCause, DoubleFree) {
  const heapobj_meta_enty freed = object(kHeap + 0x100, 48, HEAPOBJ_DEALLOCATED);
  char text[256];
  compose_double_free_cause(text, sizeof text, freed, 12);
  EXPECT_EQ(std::string(text).rfind("Cause: double free: thread 12 freed 0x5502861100 again, a 48-byte object freed "
                                    "by thread 9 at ", 0), 0u) << text;
}

TEST(FaultCause, CutToTheBuffer) {
  std::vector<heapobj_meta_enty> none;
  char text[24];
  // The result is the length written, 23 characters plus the terminator in 24 bytes, not the full
  // length that snprintf would return.
  const size_t n = compose_fault_cause(text, sizeof text, access_at(true, 8, -1, 0), fault_cause_finder{},
                                       fault_tracking_state{}, 0);
  EXPECT_EQ(n, sizeof text - 1);
  EXPECT_EQ(std::string(text), "Cause: null pointer der");
}

struct DecodeCase {
  const char* name;
  std::vector<uint8_t> code;
  // The expected register number in the order of the platform's table, or -1 when the instruction
  // has no base register, touches no memory or is incomplete.
  int base;
};

// The x86 numbers follow the order given below, not the encoding, where rcx is 1 and rbx is 3. In
// 8b 53 10 the second byte has 3 in its low three bits, which encodes rbx, so the expected answer
// is 1.
TEST(FaultBaseRegister, DecodedFromTheFaultingInstruction) {
#if defined(__x86_64__)
  // Register order: rax rbx rcx rdx rsi rdi rbp rsp r8..r15.
  const DecodeCase cases[] = {
      {"mov (%rax),%rax", {0x48, 0x8b, 0x00}, 0},
      {"mov 0x10(%rbx),%edx", {0x8b, 0x53, 0x10}, 1},
      {"mov %rcx,0x8(%r9)", {0x49, 0x89, 0x49, 0x08}, 9},
      {"movzbl (%rdi,%rsi,1),%eax", {0x0f, 0xb6, 0x04, 0x37}, 5},
      {"mov (%rsp),%rax", {0x48, 0x8b, 0x04, 0x24}, 7},
      {"movl $1,(%r13)", {0x41, 0xc7, 0x45, 0x00, 0x01, 0x00, 0x00, 0x00}, 13},
      {"vmovdqu (%rsi),%ymm0", {0xc5, 0xfe, 0x6f, 0x06}, 4},
      {"vmovdqu64 (%r8),%zmm16", {0x62, 0xc1, 0xfe, 0x48, 0x6f, 0x00}, 8},
      {"rep stos %al,(%rdi)", {0xf3, 0xaa}, 5},
      {"mov 0x10(%rip),%rax (no base)", {0x48, 0x8b, 0x05, 0x10, 0x00, 0x00, 0x00}, -1},
      {"mov %rax,%rbx (no memory)", {0x48, 0x89, 0xc3}, -1},
      {"ud2", {0x0f, 0x0b}, -1},
      {"truncated", {0x48}, -1},
  };
#else
  // Instructions are little-endian 32-bit words with the base register in bits 5 to 9: 62 0a 00 b9
  // is 0xb9000a62, which gives 19. Number 31 stands for sp here. Two bytes are half an instruction
  // and give -1.
  const DecodeCase cases[] = {
      {"ldr x0, [x1]", {0x20, 0x00, 0x40, 0xf9}, 1},
      {"str w2, [x19, #8]", {0x62, 0x0a, 0x00, 0xb9}, 19},
      {"ldp x29, x30, [sp], #16", {0xfd, 0x7b, 0xc1, 0xa8}, 31},
      {"ldrb w0, [x3, x4]", {0x60, 0x68, 0x64, 0x38}, 3},
      {"ldr x0, literal (no base)", {0x40, 0x00, 0x00, 0x58}, -1},
      {"add x0, x1, x2 (no memory)", {0x20, 0x00, 0x02, 0x8b}, -1},
      {"truncated", {0x20, 0x00}, -1},
  };
#endif
  for (const DecodeCase& c : cases)
    EXPECT_EQ(prim::memory_base_register(c.code.data(), static_cast<int>(c.code.size())), c.base) << c.name;
}

}  // namespace
