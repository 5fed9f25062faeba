// The record of the signals the host blocks for plug-ins: how the program's
// requests change the real mask and the record, and what the program sees.
#include "runtime/signal_block.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "host/signal_block.h"

namespace {

using namespace ternix::runtime;

constexpr uint64_t bit(int sig) { return uint64_t{1} << (sig - 1); }
constexpr uint64_t kOurs = bit(50) | bit(51);

TEST(SignalBlock, TheProgramsRequestsKeepOurBlockAndTellWhatIsTheirs) {
  struct Case {
    const char* what;
    SignalBlock before;
    uint64_t real;
    int how;
    uint64_t request;
    uint64_t real_after;
    SignalBlock after;
  };
  const Case cases[] = {
      {"a block of other signals", {kOurs, 0}, kOurs, SIG_BLOCK, bit(SIGCHLD), kOurs | bit(SIGCHLD), {kOurs, 0}},
      {"a block of one of ours makes it the program's too", {kOurs, 0}, kOurs, SIG_BLOCK, bit(50), kOurs,
       {kOurs, bit(50)}},
      {"a saved mask set again keeps ours", {kOurs, 0}, kOurs | bit(SIGCHLD), SIG_SETMASK, 0, kOurs, {kOurs, 0}},
      {"a full mask set is the program's", {kOurs, 0}, kOurs, SIG_SETMASK, ~uint64_t{0} & ~(bit(32) | bit(33)),
       ~uint64_t{0} & ~(bit(32) | bit(33)), {kOurs, kOurs}},
      {"an explicit unblock lifts ours", {kOurs, bit(51)}, kOurs, SIG_UNBLOCK, bit(51), bit(50), {bit(50), 0}},
      {"glibc's own two are never blocked", {0, 0}, 0, SIG_BLOCK, bit(32) | bit(33) | bit(SIGINT), bit(SIGINT),
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MaskChange change = program_mask_change(c.before, c.real, c.how, c.request);
    EXPECT_TRUE(change.valid);
    EXPECT_EQ(change.real, c.real_after);
    EXPECT_EQ(change.block.ours, c.after.ours);
    EXPECT_EQ(change.block.program_too, c.after.program_too);
  }
  EXPECT_FALSE(program_mask_change({kOurs, 0}, kOurs, 12345, 0).valid);
}

TEST(SignalBlock, TheProgramSeesItsOwnMask) {
  EXPECT_EQ(program_view({kOurs, 0}, kOurs | bit(SIGCHLD)), bit(SIGCHLD));
  EXPECT_EQ(program_view({kOurs, bit(51)}, kOurs), bit(51));
  EXPECT_EQ(program_view({0, 0}, bit(50)), bit(50));
  // Lifted behind our back (sigsetmask(0), a restored context): ours no more.
  const SignalBlock lifted = synced_block({kOurs, kOurs}, bit(51));
  EXPECT_EQ(lifted.ours, bit(51));
  EXPECT_EQ(lifted.program_too, bit(51));
  EXPECT_EQ(program_view(lifted, 0), 0u);
}

// In this thread: the block is real, and for the span of a program start
// the mask is the program's own view.
TEST(SignalBlock, BlockingForAPlugInAndStartingAProgram) {
  sigset_t none;
  sigemptyset(&none);
  ASSERT_EQ(change_real_mask(SIG_SETMASK, &none, nullptr), 0);
  sigset_t own;
  set_mask_bits(&own, bit(SIGUSR1));
  ASSERT_EQ(change_real_mask(SIG_BLOCK, &own, nullptr), 0);  // the program's, before the plug-in came
  sigset_t plugin;
  set_mask_bits(&plugin, kOurs | bit(SIGUSR1));
  malloc_dispatch_block_signals(&plugin);
  EXPECT_EQ(real_mask(), kOurs | bit(SIGUSR1));
  EXPECT_EQ(current_signal_block().ours, kOurs | bit(SIGUSR1));
  EXPECT_EQ(current_signal_block().program_too, bit(SIGUSR1));
  {
    ProgramMaskScope scope;
    EXPECT_EQ(real_mask(), bit(SIGUSR1));
  }
  EXPECT_EQ(real_mask(), kOurs | bit(SIGUSR1));
  adopt_signal_block({0, 0});
  change_real_mask(SIG_SETMASK, &none, nullptr);
}

}  // namespace
