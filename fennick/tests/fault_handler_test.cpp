// The fault handler passes a fault on to whatever was in force before it.
// Death tests: each case installs the handler in a child and faults there.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include "fennick/tests/test_util.h"
#include "host/fatal.h"
#include "runtime/tests/fault_makers.h"

namespace {

volatile uintptr_t g_bad_address = 16;

void install_over(int sig, void (*previous)(int)) {
  struct sigaction old;
  memset(&old, 0, sizeof old);
  old.sa_handler = previous;
  sigaction(sig, &old, nullptr);
  struct sigaction ours;
  memset(&ours, 0, sizeof ours);
  ours.sa_sigaction = mempol_signal_handler;
  ours.sa_flags = SA_SIGINFO | SA_RESTART;
  sigfillset(&ours.sa_mask);
  sigaction(sig, &ours, &__old_sigaction[sig]);
}

void fault() { *reinterpret_cast<volatile int*>(g_bad_address) = 1; }

void previous_handler(int sig) {
  fprintf(stderr, "previous handler got %d, %s the fatal path\n", sig, ternix_on_fatal_path() ? "on" : "off");
  _exit(42);
}

TEST(FaultHandlerDeathTest, DefaultDispositionIsReinstatedAndTheFaultRecurs) {
  EXPECT_EXIT(
      {
        install_over(SIGSEGV, SIG_DFL);
        fault();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

// The access would succeed if it ran again (the report may have mapped
// memory where it pointed): the signal still ends the process.
TEST(FaultHandlerDeathTest, AFaultThatWouldNotRecurStillEndsTheProcessByItsSignal) {
#if defined(TERNIX_UNDER_EMULATOR)
  GTEST_SKIP() << "qemu-user takes a SIGSEGV with a fault code for a fault of its own";
#endif
  EXPECT_EXIT(
      {
        install_over(SIGSEGV, SIG_DFL);
        fault_makers::fault_that_does_not_repeat(reinterpret_cast<void*>(g_bad_address));
        fprintf(stderr, "survived\n");
        _exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

TEST(FaultHandlerDeathTest, SentSignalUnderTheDefaultDispositionIsSentAgain) {
  EXPECT_EXIT(
      {
        install_over(SIGBUS, SIG_DFL);
        raise(SIGBUS);
        fprintf(stderr, "survived\n");
        _exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

TEST(FaultHandlerDeathTest, IgnoredSentSignalStaysIgnored) {
  EXPECT_EXIT(
      {
        install_over(SIGILL, SIG_IGN);
        raise(SIGILL);
        _exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(FaultHandlerDeathTest, PreviousHandlerIsCalled) {
  EXPECT_EXIT(
      {
        install_over(SIGSEGV, previous_handler);
        fault();
      },
      ::testing::ExitedWithCode(42), "previous handler got 11, off the fatal path");
}

TEST(FaultHandlerDeathTest, HandlerAnnouncesTheSignalInTheLog) {
  EXPECT_EXIT(
      {
        install_over(SIGSEGV, previous_handler);
        fault();
      },
      ::testing::ExitedWithCode(42), "UAF-tracking is notified by sig11");
}

}  // namespace
