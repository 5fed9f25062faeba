// The 64-bit key of a call stack: a mix of its return addresses in order.
// Each address is xor-ed with a constant of its position and multiplied by
// an odd constant of its position; the products are summed and a final
// avalanche spreads every bit. The products do not depend on each other, so
// the CPU computes them in parallel (about one frame per cycle). Two stacks
// that differ in one frame never collide (an odd multiplier is invertible
// modulo 2^64); stacks that differ in more collide about as rarely as random
// 64-bit values. The key is never 0.
#ifndef TERNIX_UNWIND_STACK_KEY_H
#define TERNIX_UNWIND_STACK_KEY_H

#include <stdint.h>

namespace unwind {

// What a stack whose mix comes out as 0 gets instead.
constexpr uint64_t kKeyForZero = 0x9e3779b97f4a7c15ull;

namespace key_detail {

constexpr uint64_t splitmix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

constexpr int kPositions = 32;

struct Constants {
  uint64_t xor_in[kPositions];
  uint64_t mul[kPositions];  // odd
};

constexpr Constants make_constants() {
  Constants c{};
  for (int i = 0; i < kPositions; ++i) {
    c.xor_in[i] = splitmix(2 * static_cast<uint64_t>(i) + 1);
    c.mul[i] = splitmix(2 * static_cast<uint64_t>(i) + 2) | 1;
  }
  return c;
}

inline constexpr Constants kConstants = make_constants();

}  // namespace key_detail

// Builds a key frame by frame, so a walk can mix each return address in as
// it reads it (the walk waits on memory; the mixing fills the gaps).
class KeyMixer {
 public:
  // Frame `i` (innermost 0, below 32) is `ret`.
  void add(long i, uint64_t ret) {
    acc_ += (ret ^ key_detail::kConstants.xor_in[i]) * key_detail::kConstants.mul[i];
  }
  uint64_t finish(int depth) const {
    const uint64_t key = key_detail::splitmix(acc_ + static_cast<uint64_t>(depth) * 0xd6e8feb86659fd93ull);
    return key != 0 ? key : kKeyForZero;
  }

 private:
  uint64_t acc_ = 0;
};

constexpr int kMaxKeyFrames = key_detail::kPositions;

// Key of `frames[0..depth)`, innermost first; frames past 32 do not count.
inline uint64_t stack_key(const uint64_t* frames, int depth) {
  if (depth > kMaxKeyFrames) depth = kMaxKeyFrames;
  KeyMixer mixer;
#pragma GCC unroll 4
  for (int i = 0; i < depth; ++i) mixer.add(i, frames[i]);
  return mixer.finish(depth);
}

}  // namespace unwind

#endif  // TERNIX_UNWIND_STACK_KEY_H
