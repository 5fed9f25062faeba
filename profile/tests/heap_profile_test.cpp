/*
 * Feeds profiles written by encode_profile to decode_profile and checks what comes back. The tests
 * share one head and one table of two modules, so that the stacks, the budget and the damage to
 * the bytes are what varies. One test compares the fields, one squeezes the stacks into a small
 * budget, and one cuts, extends and alters an encoded profile.
 */
#include "profile/heap_profile.h"

#include <gtest/gtest.h>

namespace {

using namespace heapprof;

// Both modules start above their bias, so an offset taken from start instead of bias would show.
// The second has no build ID.
std::vector<Module> two_modules() {
  Module exe{"/usr/bin/app", std::string("\x01\x02\xab", 3), 0x555500000000, 0x555500001000, 0x555500009000};
  Module lib{"/lib/libc.so.6", "", 0x7f0000000000, 0x7f0000028000, 0x7f00001a0000};
  return {exe, lib};
}

ProfileHead head() {
  ProfileHead h;
  h.time_us = 1700000000123456;
  h.pid = 4242;
  h.process_start_us = 1699999999000000;
  h.now_seconds = 1700000000;
  h.progname = "app";
  h.executable = "/usr/bin/app";
  // The empty last argument checks that a string of length zero keeps its place.
  h.argv = {"app", "--flag", ""};
  return h;
}

// Every field comes back; addresses become (module, ELF address) or stay
// absolute outside every module; stacks come largest first and share
// locations.
TEST(HeapProfile, RoundTripKeepsEveryFieldAndSharesLocations) {
  // One address in each module and one, 0x1000, below both. Stack b repeats the first address to
  // test sharing.
  const uint64_t a[] = {0x555500001234, 0x7f0000030000, 0x1000};
  const uint64_t b[] = {0x555500001234};
  // Deliberately not in size order. The last stack has depth 0, so its null ret is never read.
  std::vector<RawStack> stacks = {{0xabc, 100, 2, 1699999990, 3, a}, {0xdef, 5000, 1, 1699999995, 1, b},
                                  {0x123, 7, 1, 1699999999, 0, nullptr}};
  const std::string bytes = encode_profile(head(), two_modules(), stacks, 1 << 20);
  Profile p;
  std::string error;
  ASSERT_TRUE(decode_profile(bytes.data(), bytes.size(), &p, &error)) << error;
  EXPECT_EQ(p.time_us, 1700000000123456u);
  EXPECT_EQ(p.pid, 4242);
  EXPECT_EQ(p.process_start_us, 1699999999000000u);
  EXPECT_EQ(p.now_seconds, 1700000000u);
  EXPECT_EQ(p.progname, "app");
  EXPECT_EQ(p.argv, (std::vector<std::string>{"app", "--flag", ""}));
  // 100 + 5000 + 7 bytes, and 2 + 1 + 1 blocks in the next check.
  EXPECT_EQ(p.total_bytes, 5107u);
  EXPECT_EQ(p.total_blocks, 4u);
  EXPECT_EQ(p.stacks_total, 3u);
  ASSERT_EQ(p.modules.size(), 2u);
  EXPECT_EQ(hex_of(p.modules[0].build_id), "0102ab");
  EXPECT_EQ(p.modules[1].end, 0x7f00001a0000u);
  ASSERT_EQ(p.stacks.size(), 3u);
  EXPECT_EQ(p.stacks[0].key, 0xdefu);
  EXPECT_EQ(p.stacks[1].key, 0xabcu);
  EXPECT_EQ(p.stacks[1].bytes, 100u);
  EXPECT_EQ(p.stacks[1].blocks, 2u);
  EXPECT_EQ(p.stacks[1].stamp, 1699999990u);
  ASSERT_EQ(p.stacks[1].frames.size(), 3u);
  // The same return address in two stacks must give the same location index.
  EXPECT_EQ(p.stacks[1].frames[0], p.stacks[0].frames[0]);
  // The stacks have four frames in all, but only three distinct addresses.
  EXPECT_EQ(p.locations.size(), 3u);
  const Location& in_exe = p.locations[p.stacks[1].frames[0]];
  EXPECT_EQ(in_exe.module, 0u);
  EXPECT_EQ(in_exe.offset, 0x1234u);
  EXPECT_EQ(p.locations[p.stacks[1].frames[1]].module, 1u);
  EXPECT_EQ(p.locations[p.stacks[1].frames[1]].offset, 0x30000u);
  EXPECT_EQ(p.locations[p.stacks[1].frames[2]].module, kNoModule);
  EXPECT_EQ(p.locations[p.stacks[1].frames[2]].offset, 0x1000u);
  EXPECT_TRUE(p.stacks[2].frames.empty());
}

// Over budget, the smallest stacks are left out; the totals still cover all.
TEST(HeapProfile, ABudgetLeavesTheSmallestStacksOut) {
  std::vector<uint64_t> ret(20);
  std::vector<RawStack> stacks;
  // Key and size are both i + 1, so a stack's size tells which one survived. All stacks point into
  // the same ret array, which therefore has to stay in place until the encoding is done.
  for (uint32_t i = 0; i < 1000; ++i) stacks.push_back({i + 1, i + 1, 1, 0, 20, ret.data()});
  for (uint32_t i = 0; i < 1000; ++i) {
    for (auto& r : ret) r += 0x10;
  }
  // A large stack here takes 33 bytes: 8 for the key, 2 for bytes, 1 each for blocks, stamp and
  // depth, and 20 for the frames. The budget thus holds a little over a hundred.
  const std::string bytes = encode_profile(head(), two_modules(), stacks, 4000);
  EXPECT_LE(bytes.size(), 4000u);
  Profile p;
  std::string error;
  ASSERT_TRUE(decode_profile(bytes.data(), bytes.size(), &p, &error)) << error;
  ASSERT_GT(p.stacks.size(), 10u);
  // Fewer than all stacks shows that the budget really took effect.
  ASSERT_LT(p.stacks.size(), 1000u);
  EXPECT_EQ(p.stacks[0].bytes, 1000u);
  // Sizes run down from 1000 without a gap, so n kept stacks end at 1001 - n; three would end at
  // 998.
  EXPECT_EQ(p.stacks.back().bytes, 1001u - p.stacks.size());
  EXPECT_EQ(p.stacks_total, 1000u);
  // The sum of 1 to 1000, with the dropped stacks included.
  EXPECT_EQ(p.total_bytes, 500500u);
}

// A cut or damaged profile is refused, never read past its end.
TEST(HeapProfile, MalformedInputIsRefused) {
  const uint64_t a[] = {0x555500001234, 0x7f0000030000};
  std::vector<RawStack> stacks = {{0xabc, 100, 2, 5, 2, a}};
  const std::string bytes = encode_profile(head(), two_modules(), stacks, 1 << 20);
  Profile p;
  std::string error;
  for (size_t n = 0; n < bytes.size(); ++n) {
    // A string of its own, so that a read past the cut does not land in the rest of the intact
    // profile.
    std::string cut = bytes.substr(0, n);
    EXPECT_FALSE(decode_profile(cut.data(), cut.size(), &p, &error)) << n;
  }
  // One byte too many decodes cleanly up to the last stack and is caught by the final at_end
  // check.
  EXPECT_FALSE(decode_profile((bytes + "x").data(), bytes.size() + 1, &p, &error));
  // Starts behind the magic and version, where a change would be refused at once. The result is
  // not checked, because some changes, such as one in a key, still give a valid profile.
  for (size_t i = 5; i < bytes.size(); ++i) {  // any byte flipped: refused or read within bounds
    std::string damaged = bytes;
    damaged[i] = static_cast<char>(damaged[i] ^ 0xff);
    decode_profile(damaged.data(), damaged.size(), &p, &error);
  }
  const std::string huge_count = std::string("TXHP\x01", 5) + std::string(4, '\0') + "\x00\x00" +
                                 "\xff\xff\xff\xff\x0f";
  EXPECT_FALSE(decode_profile(huge_count.data(), huge_count.size(), &p, &error));
}

}  // namespace
