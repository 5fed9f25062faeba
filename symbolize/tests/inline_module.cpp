// A module for the symbolisation tests: a function inlined into another,
// and the lines the tests expect. Built with optimisation and debug
// information.
#define SYMTEST_EXPORT __attribute__((visibility("default")))

extern "C" __attribute__((noinline)) SYMTEST_EXPORT void* symtest_here() { return __builtin_return_address(0); }

namespace symtest {

constexpr int kCallLine = __LINE__ + 2;
static inline __attribute__((always_inline)) void* inner(int round) {
  void* where = symtest_here();
  asm volatile("" : : "r"(round) : "memory");
  return where;
}

constexpr int kInlinedAtLine = __LINE__ + 2;
__attribute__((noinline)) SYMTEST_EXPORT void* outer(int round) {
  void* where = inner(round);
  asm volatile("" : : "r"(where) : "memory");
  return where;
}

}  // namespace symtest

extern "C" {
SYMTEST_EXPORT int symtest_call_line = symtest::kCallLine;
SYMTEST_EXPORT int symtest_inlined_at_line = symtest::kInlinedAtLine;
SYMTEST_EXPORT void* symtest_outer(int round) { return symtest::outer(round); }
}
