// The rule cache's compact form of unwind rules: every rule that fits comes
// back whole, the rest are marked for the table; and the rules of the
// modules this test runs with (its own code, libc, libstdc++) nearly all fit.
#include <link.h>
#include <stdint.h>

#include <gtest/gtest.h>

#include "platform/prim.h"
#include "unwind/cfi_rule.h"
#include "unwind/eh_frame.h"

namespace unwind {
namespace {

Rule make(bool from_fp, int64_t cfa, bool ra_in_lr, int64_t ra, FpRule fp, int64_t fp_at) {
  Rule r;
  EXPECT_TRUE(Rule::make(from_fp, cfa, ra_in_lr, ra, fp, fp_at, &r));
  return r;
}

TEST(CompactRule, RulesThatFitComeBackWhole) {
  const Rule cases[] = {
      Rule::unknown(),
      Rule::outermost(),
      make(true, 16, false, -8, FpRule::kSaved, -16),     // frame-pointer frame
      make(false, 8, false, -8, FpRule::kSame, 0),        // function entry
      make(false, 16, false, -8, FpRule::kSaved, -16),    // after push %rbp
      make(false, 8184, false, -8, FpRule::kLost, 0),     // the widest offset
      make(false, 176, false, -88, FpRule::kSaved, -96),  // the deepest slot from the CFA
      make(false, 0, true, 0, FpRule::kSame, 0),          // aarch64 leaf: lr
      make(false, 32, false, -24, FpRule::kSaved, -32),   // aarch64 frame record
      make(false, 720, false, -712, FpRule::kSaved, -720),  // at the bottom of a big frame
      make(false, 320, false, -296, FpRule::kSaved, -304),  // just above the bottom
      make(false, 48, false, -8, FpRule::kSaved, -48),    // fits both ways
      make(true, 64, false, -56, FpRule::kSaved, -64),
  };
  for (const Rule& r : cases) {
    const uint32_t c = compact_rule::compact(r);
    ASSERT_NE(c, compact_rule::kTableOnly) << std::hex << r.bits();
    EXPECT_LE(c, compact_rule::kMask);
    EXPECT_EQ(compact_rule::expand(c), r) << std::hex << r.bits() << " as " << c;
  }
}

TEST(CompactRule, RulesTooWideAreLeftToTheTable) {
  const Rule cases[] = {
      make(false, 8192, false, -8, FpRule::kSame, 0),    // offset too large
      make(false, -16, false, -8, FpRule::kSame, 0),     // below the stack pointer
      make(true, 4, false, -8, FpRule::kSame, 0),        // not a whole slot
      make(false, 256, false, -136, FpRule::kSame, 0),   // return address mid-frame
      make(false, 320, false, -280, FpRule::kSaved, -288),  // frame record too high above sp
      make(false, 64, false, 8, FpRule::kSame, 0),       // above the CFA
      make(false, 40, false, -8, FpRule::kSaved, 16),    // above the CFA, though near sp
      make(false, 256, false, -8, FpRule::kSaved, -136),  // frame pointer mid-frame
  };
  for (const Rule& r : cases) EXPECT_EQ(compact_rule::compact(r), compact_rule::kTableOnly) << std::hex << r.bits();
}

// Checks every row of a module's .eh_frame.
class Check : public RowSink {
 public:
  bool row(uint64_t, Rule rule) override {
    ++rows;
    const uint32_t c = compact_rule::compact(rule);
    if (c == compact_rule::kTableOnly) {
      ++table_only;
    } else if (!(compact_rule::expand(c) == rule)) {
      ++wrong;
    }
    return true;
  }
  long rows = 0, table_only = 0, wrong = 0;
};

int check_module(dl_phdr_info* info, size_t, void* arg) {
  const ElfW(Phdr)* hdr = nullptr;
  const ElfW(Phdr)* segment = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_GNU_EH_FRAME) hdr = &info->dlpi_phdr[i];
  if (hdr == nullptr) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && hdr->p_vaddr >= ph.p_vaddr && hdr->p_vaddr < ph.p_vaddr + ph.p_filesz) segment = &ph;
  }
  if (segment == nullptr) return 0;
  const EhFrameSource source = {info->dlpi_addr + segment->p_vaddr, info->dlpi_addr + segment->p_vaddr + segment->p_filesz,
                                info->dlpi_addr + hdr->p_vaddr};
  parse_eh_frame(source, *static_cast<Check*>(arg));
  return 0;
}

TEST(CompactRule, OrdinaryCodeFitsNearlyAlways) {
  Check check;
  dl_iterate_phdr(check_module, &check);
  ASSERT_GT(check.rows, 10000);  // libc and libstdc++ alone have more
  EXPECT_EQ(check.wrong, 0);
  // x86_64: about 1 row in 2000; aarch64: about 1 in 90 (frame records
  // deep inside big frames), each looked up in its table when walked.
  EXPECT_LT(check.table_only * 50, check.rows) << check.table_only << " of " << check.rows;
  std::printf("compact rules: %ld rows, %ld left to the table\n", check.rows, check.table_only);
}

}  // namespace
}  // namespace unwind
