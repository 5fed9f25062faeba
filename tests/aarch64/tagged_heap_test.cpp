// The host on aarch64: an ordinary program preloaded with libternix.so gets
// heap pointers tagged 0xB4 from every allocation call and can pass them to
// system calls on all its threads and in a forked child.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "tests/aarch64/run_program.h"

namespace ternix::test {
namespace {

TEST(Aarch64Host, HeapPointersAreTaggedAndSystemCallsTakeThem) {
  ProgramRun run = run_program({TERNIX_TAGGED_HEAP_PROBE}, {"LD_PRELOAD=" TERNIX_HOST_LIB});
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << describe_status(run.status) << run.err;
  EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok fork-child\ndone\n"), std::string::npos) << run.out;
  for (const char* check : {"ok abi\n", "ok malloc-tagged\n", "ok calloc-tagged\n", "ok realloc-tagged\n",
                            "ok memalign-tagged\n", "ok aligned-alloc-tagged\n", "ok big-tagged\n",
                            "ok new-tagged\n", "ok usable-size\n", "ok realloc-moves-tagged\n", "ok syscalls\n",
                            "ok thread-abi\n", "ok thread-malloc-tagged\n", "ok thread-syscalls\n"})
    EXPECT_NE(run.out.find(check), std::string::npos) << check << " missing in:\n" << run.out;
}

// Without the host nothing is tagged: the probe's checks are the host's doing.
TEST(Aarch64Host, WithoutTheHostNothingIsTagged) {
  ProgramRun run = run_program({TERNIX_TAGGED_HEAP_PROBE}, {"LD_PRELOAD="});
  EXPECT_NE(run.out.find("FAIL malloc-tagged"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace ternix::test
