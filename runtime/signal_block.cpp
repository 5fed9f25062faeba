#include "runtime/signal_block.h"

#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host/signal_block.h"
#include "platform/export.h"

namespace ternix::runtime {
namespace {

__thread uint64_t t_ours __attribute__((tls_model("initial-exec")));
__thread uint64_t t_program_too __attribute__((tls_model("initial-exec")));

// glibc keeps these two for itself (thread cancellation, set*id across
// threads) and never lets them be blocked.
constexpr uint64_t kLibcOwn = (uint64_t{1} << (32 - 1)) | (uint64_t{1} << (33 - 1));

constexpr size_t kKernelSigsetBytes = 8;

}  // namespace

SignalBlock current_signal_block() { return {t_ours, t_program_too}; }

void adopt_signal_block(const SignalBlock& block) {
  t_ours = block.ours;
  t_program_too = block.program_too;
}

SignalBlock synced_block(const SignalBlock& block, uint64_t real) {
  return {block.ours & real, block.program_too & real};
}

MaskChange program_mask_change(const SignalBlock& block, uint64_t real, int how, uint64_t request) {
  MaskChange change = {real, block, true};
  switch (how) {
    case SIG_BLOCK:
      change.real = real | request;
      change.block.program_too |= request & block.ours;
      break;
    case SIG_UNBLOCK:
      // An explicit request: the program wants these, ours or not.
      change.real = real & ~request;
      change.block.ours &= ~request;
      change.block.program_too &= ~request;
      break;
    case SIG_SETMASK:
      // A whole mask, often one the program saved before: ours stay.
      change.real = request | block.ours;
      change.block.program_too = request & block.ours;
      break;
    default:
      change.valid = false;
      break;
  }
  change.real &= ~kLibcOwn;
  return change;
}

uint64_t program_view(const SignalBlock& block, uint64_t real) {
  return (real & ~block.ours) | (block.program_too & real);
}

uint64_t mask_bits(const sigset_t& set) {
  uint64_t bits;
  memcpy(&bits, &set, sizeof bits);
  return bits;
}

void set_mask_bits(sigset_t* set, uint64_t bits) {
  sigemptyset(set);
  memcpy(set, &bits, sizeof bits);
}

uint64_t real_mask() {
  uint64_t mask = 0;
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &mask, kKernelSigsetBytes);
  return mask;
}

void set_real_mask(uint64_t mask) {
  mask &= ~kLibcOwn;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, kKernelSigsetBytes);
}

int change_real_mask(int how, const sigset_t* set, sigset_t* old) {
  uint64_t request = 0;
  if (set != nullptr) {
    request = mask_bits(*set);
    if (how != SIG_UNBLOCK) request &= ~kLibcOwn;
  }
  // As glibc's: the kernel writes the first 64 signals of `old`, the rest
  // of it stays as it was.
  if (syscall(SYS_rt_sigprocmask, how, set != nullptr ? &request : nullptr, old, kKernelSigsetBytes) != 0)
    return errno;
  return 0;
}

ProgramMaskScope::ProgramMaskScope() {
  if (t_ours == 0) return;
  const int saved_errno = errno;
  saved_ = real_mask();
  const SignalBlock block = synced_block(current_signal_block(), saved_);
  adopt_signal_block(block);
  const uint64_t view = program_view(block, saved_);
  if (view != saved_) {
    set_real_mask(view);
    changed_ = true;
  }
  errno = saved_errno;
}

ProgramMaskScope::~ProgramMaskScope() {
  if (!changed_) return;
  const int saved_errno = errno;
  set_real_mask(saved_);
  errno = saved_errno;
}

}  // namespace ternix::runtime

using namespace ternix::runtime;

extern "C" TERNIX_EXPORT void malloc_dispatch_block_signals(const sigset_t* set) {
  if (set == nullptr) return;
  const int saved_errno = errno;
  const uint64_t real = real_mask();
  adopt_signal_block(synced_block(current_signal_block(), real));
  const uint64_t added = mask_bits(*set) & ~kLibcOwn;
  // Those the thread blocks already are the program's (it came with them).
  t_program_too |= added & real & ~t_ours;
  t_ours |= added;
  set_real_mask(real | added);
  errno = saved_errno;
}
