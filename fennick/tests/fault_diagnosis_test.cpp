/*
 * Tests the steps from a crash snapshot to the printed report one at a time.
 * collect_fault_candidates turns the fault address, registers and stack words into a map from
 * address to label, match_fault_candidates moves those that fall into a tracked object over to the
 * matches, and compose_fault_report and then finish_fault_report write the text. Map keys are
 * addresses without a tag, so inputs go in through tagged() and are looked up plain, and the same
 * expectations hold on platforms with and without tagged heap pointers. The last test reads real
 * memory of the process through fault_read_word.
 */
#include "fennick/fault_diagnosis.h"

#include <gtest/gtest.h>

#include <vector>

#include "fennick/tests/test_util.h"
#include "platform/prim.h"

namespace {

// A tracked heap of a few objects at made-up addresses.
constexpr uint64_t kHeap = 0x5502861000;

uint64_t tagged(uint64_t address) { return prim::kHeapPointersTagged ? (address | 0xB400000000000000ull) : address; }

// Where heap pointers are tagged, the tag decides; elsewhere a range does.
bool test_candidate(uint64_t value, void*) {
  if (prim::kHeapPointersTagged) return prim::has_heap_tag(value);
  return value >= kHeap && value < kHeap + 0x100000;
}

// All else is zero: no fault address, no stack words, and registers that test_candidate turns
// down. Each test sets only what it is about.
fault_snapshot empty_snapshot() {
  fault_snapshot s{};
  s.register_count = 4;
  static const char* const names[] = {"r0", "r1", "r2", "r3"};
  for (int i = 0; i < 4; ++i) s.register_names[i] = names[i];
  return s;
}

// Takes both sizes, unlike a real entry's usual single one in use, because matching goes by the
// larger of the two.
heapobj_meta_enty object(uint64_t address, uint32_t alloc_size, uint32_t free_size, uint32_t status) {
  heapobj_meta_enty e{};
  e.index = 1;
  e.address = reinterpret_cast<void*>(address);
  e.alloc_size = alloc_size;
  e.free_size = free_size;
  e.status = status;
  return e;
}

TEST(FaultCandidates, TagIsClearedAndTheRestOfTheAddressKept) {
  // A 40-bit address: a 39-bit mask would have made it 0x1502861b88.
  EXPECT_EQ(fault_candidate_address(tagged(0x5502861b88)), 0x5502861b88u);
  // An untagged address of 47 bits must come back unchanged.
  EXPECT_EQ(fault_candidate_address(0x7ffd12345678), 0x7ffd12345678u);
  if (prim::kHeapPointersTagged) {
    EXPECT_TRUE(test_candidate(0xB400005502861b88ull, nullptr));
    // The tag has to match exactly: 0xB5 differs from 0xB4 in one bit and is refused, as is an
    // address with no tag.
    EXPECT_FALSE(test_candidate(0xB500005502861b88ull, nullptr));
    EXPECT_FALSE(test_candidate(0x0000005502861b88ull, nullptr));
  }
}

TEST(FaultCandidates, FaultAddressThenRegistersThenStack) {
  fault_snapshot s = empty_snapshot();
  s.has_fault_address = true;
  s.fault_address = tagged(kHeap + 0x10);
  s.registers[1] = tagged(kHeap + 0x20);
  s.registers[2] = 0x1234;  // not a heap pointer
  s.stack_word_count = 2;
  s.stack_words[1] = tagged(kHeap + 0x30);
  fault_candidates c;
  collect_fault_candidates(s, test_candidate, nullptr, &c);
  // The size is checked before the lookups because operator[] on a map inserts a missing key.
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c[kHeap + 0x10], "fault addr");
  EXPECT_EQ(c[kHeap + 0x20], "r1");
  // The label gives the offset in bytes: word 1 is at 1 * 8.
  EXPECT_EQ(c[kHeap + 0x30], "@sp+8");
}

// Register 3 is set first to show that the scan goes by number, not by the order of assignment.
// The first label found stays, so neither r3 nor the stack word replaces r1.
TEST(FaultCandidates, TwoRegistersWithOnePointerKeepTheLowerNumberedLabel) {
  fault_snapshot s = empty_snapshot();
  s.registers[3] = tagged(kHeap + 0x40);
  s.registers[1] = tagged(kHeap + 0x40);
  s.stack_word_count = 1;
  s.stack_words[0] = tagged(kHeap + 0x40);
  fault_candidates c;
  collect_fault_candidates(s, test_candidate, nullptr, &c);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[kHeap + 0x40], "r1");
}

TEST(FaultCandidates, StackScanStopsAfterFourNewAddresses) {
  fault_snapshot s = empty_snapshot();
  s.registers[0] = tagged(kHeap + 0x100);
  s.stack_word_count = 10;
  s.stack_words[0] = tagged(kHeap + 0x100);  // already known: does not count
  for (int i = 1; i < 10; ++i) s.stack_words[i] = tagged(kHeap + 0x200 + 16 * i);
  fault_candidates c;
  collect_fault_candidates(s, test_candidate, nullptr, &c);
  EXPECT_EQ(c.size(), 5u);  // the register and four stack words
  // Word 4 is the fourth new address, at byte offset 4 * 8 = 32; word 5 would be the fifth and is
  // left out.
  EXPECT_EQ(c[kHeap + 0x200 + 16 * 4], "@sp+32");
  EXPECT_EQ(c.count(kHeap + 0x200 + 16 * 5), 0u);
}

TEST(FaultCandidates, NothingBeyondSixtyFourWords) {
  fault_snapshot s = empty_snapshot();
  s.stack_word_count = kStackScanWords;
  for (int i = 0; i < kStackScanWords; ++i) s.stack_words[i] = 0x42;
  fault_candidates c;
  collect_fault_candidates(s, test_candidate, nullptr, &c);
  EXPECT_TRUE(c.empty());
  s.stack_word_count = 1000;  // more than the snapshot can hold is read as 64
  s.stack_words[kStackScanWords - 1] = tagged(kHeap);
  collect_fault_candidates(s, test_candidate, nullptr, &c);
  // The last word read has index 63, and 63 * 8 = 504.
  EXPECT_EQ(c[kHeap], "@sp+504");
}

// The freed object covers 0x100 to 0x11f; the live one covers 0x200 to 0x23f, since the larger of
// 16 and 64 counts. A matched address leaves the candidates, and the result says whether any
// remain, so a caller can stop walking the entries at false.
TEST(FaultMatch, ObjectRangeUpToTheLargerOfTheTwoSizes) {
  heapobj_meta_enty freed = object(kHeap + 0x100, 0, 32, HEAPOBJ_DEALLOCATED);
  heapobj_meta_enty live = object(kHeap + 0x200, 16, 64, HEAPOBJ_LIVE);  // freed larger before
  fault_candidates c = {{kHeap + 0x110, "r0"},
                        {kHeap + 0x120, "r1"},   // one past the end of the freed object
                        {kHeap + 0x23f, "r2"},   // inside the earlier, larger size
                        {kHeap + 0x240, "r3"}};  // past it
  fault_matches m;
  EXPECT_TRUE(match_fault_candidates(&c, &m, &freed));
  EXPECT_TRUE(match_fault_candidates(&c, &m, &live));
  ASSERT_EQ(m.size(), 2u);
  // A match points at the entry itself, so entries have to outlive the matches.
  EXPECT_EQ(m[kHeap + 0x110].entry, &freed);
  EXPECT_EQ(m[kHeap + 0x23f].entry, &live);
  EXPECT_EQ(m[kHeap + 0x23f].label, "r2");
  EXPECT_EQ(c.size(), 2u);
  heapobj_meta_enty last = object(kHeap + 0x120, 0x20, 0x20, HEAPOBJ_LIVE);
  heapobj_meta_enty after = object(kHeap + 0x240, 0x20, 0, HEAPOBJ_LIVE);
  // Takes 0x120, which leaves only 0x240 for the next entry.
  EXPECT_TRUE(match_fault_candidates(&c, &m, &last));
  EXPECT_FALSE(match_fault_candidates(&c, &m, &after));  // nothing left to match
}

// Refuses one address, which lets a test reach the placeholder for unreadable words; every other
// address reads as the same word.
bool read_fixed(uint64_t address, uint64_t* value) {
  if (address == kHeap + 0x10) return false;  // given back to the system
  *value = 0x5a5a5a5a5a5a5a5aull;
  return true;
}

// Prints only the number of frames, so a stack can be recognised in the text by its depth.
void print_frames(std::ostream& os, const uint64_t*, long count) { os << "  <" << count << " frames>\n"; }

TEST(FaultReport, TwelveMatchesInAddressOrder) {
  std::vector<heapobj_meta_enty> objects;
  // Addresses fall as i rises: object 0 is at kHeap + 0xc00 and object 11 at kHeap + 0x100.
  // Address order therefore reverses the labels, and line [0] must show x11.
  for (int i = 0; i < 12; ++i) objects.push_back(object(kHeap + 0x100 * (12 - i), 0, 32, HEAPOBJ_DEALLOCATED));
  fault_matches m;
  for (int i = 0; i < 12; ++i) {
    // Each free stack gets a depth of its own, while the allocation stack stays unset and prints
    // as 0 frames. Object 11 is thus the one with 11 frames.
    objects[i].free_stack = fennick_test::stack_id_of_depth(i);
    // The matches keep pointers into the vector, so it is filled completely first; a later
    // push_back could move the objects.
    m.emplace(kHeap + 0x100 * (12 - i) + 8, fault_match{"x" + std::to_string(i), &objects[i]});
  }
  m.emplace(kHeap + 0x10, fault_match{"fault addr", &objects[0]});
  m.erase(kHeap + 0x10);
  std::ostringstream os;
  compose_fault_report(os, m, read_fixed, print_frames);
  finish_fault_report(os, 3);
  const std::string text = os.str();
  EXPECT_EQ(text.rfind("*** UAF-tracking report: 12 matched addresses relate with the crash ***\n[0] x11 \"0x", 0), 0u)
      << text;
  for (int i = 0; i < 12; ++i) EXPECT_NE(text.find("\n[" + std::to_string(i) + "] x" + std::to_string(11 - i) + " \""),
                                         std::string::npos) << i;
  EXPECT_NE(text.find("\": 5a5a5a5a5a5a5a5a, refers to Heap object @0x"), std::string::npos);
  EXPECT_NE(text.find("Allocated by:\n  <0 frames>\nDeallocated by:\n  <11 frames>\n"), std::string::npos);
  // 18 is the length of the closing line with its newline, so nothing may follow it.
  EXPECT_EQ(text.substr(text.size() - 18), "End of report (3)\n");
}

// kHeap + 0x10 is the address read_fixed refuses. Only the word is replaced; the label, the
// address and the object are still printed.
TEST(FaultReport, UnreadableWordGetsAPlaceholder) {
  heapobj_meta_enty freed = object(kHeap, 0, 32, HEAPOBJ_DEALLOCATED);
  fault_matches m = {{kHeap + 0x10, fault_match{"fault addr", &freed}}};
  std::ostringstream os;
  compose_fault_report(os, m, read_fixed, print_frames);
  EXPECT_NE(os.str().find("[0] fault addr \"0x5502861010\": <unreadable>, refers to Heap object @0x5502861000's meta:"),
            std::string::npos)
      << os.str();
}

TEST(FaultRead, OwnMemoryAndAHole) {
  uint64_t value = 0x1122334455667788;
  uint64_t got = 0;
  EXPECT_TRUE(fault_read_word(reinterpret_cast<uint64_t>(&value), &got));
  EXPECT_EQ(got, value);
  // Address 16 lies in the unmapped first page: the read has to report failure, not fault, since
  // it runs while a crash is being handled.
  EXPECT_FALSE(fault_read_word(16, &got));
}

}  // namespace
