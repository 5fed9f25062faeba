// The 64-bit key of a call stack: a mix of its return addresses in order.
// Each address is multiplied (128-bit product, folded) with constants of its
// own position, so the products are independent of each other and the CPU
// computes them in parallel; a final avalanche spreads every bit. Distinct
// stacks get distinct keys in practice; the key is never 0.
#ifndef TERNIX_UNWIND_STACK_KEY_H
#define TERNIX_UNWIND_STACK_KEY_H

#include <stdint.h>

namespace unwind {

// What an empty or all-colliding stack maps to instead of 0.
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
  uint64_t mul[kPositions];
};

constexpr Constants make_constants() {
  Constants c{};
  for (int i = 0; i < kPositions; ++i) {
    c.xor_in[i] = splitmix(2 * static_cast<uint64_t>(i) + 1);
    c.mul[i] = splitmix(2 * static_cast<uint64_t>(i) + 2) | 1;  // odd
  }
  return c;
}

inline constexpr Constants kConstants = make_constants();

inline uint64_t fold_mul(uint64_t a, uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

}  // namespace key_detail

// Key of `frames[0..depth)`, innermost first; depth at most 32.
inline uint64_t stack_key(const uint64_t* frames, int depth) {
  using namespace key_detail;
  uint64_t acc = static_cast<uint64_t>(depth) * 0xd6e8feb86659fd93ull;
  for (int i = 0; i < depth && i < kPositions; ++i) {
    acc += fold_mul(frames[i] ^ kConstants.xor_in[i], kConstants.mul[i]);
  }
  const uint64_t key = splitmix(acc);
  return key != 0 ? key : kKeyForZero;
}

}  // namespace unwind

#endif  // TERNIX_UNWIND_STACK_KEY_H
