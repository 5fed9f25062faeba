// The host's record of the signals it blocks for plug-ins, per thread
// (host/signal_block.h says what the program sees of them), and the steps
// the interposers of the mask calls, of pthread_create and of the calls
// that start programs share.
//
// Per thread, as signal bits (bit N-1 for signal N):
//  - ours: blocked for a plug-in, and not lifted by the program since;
//  - program_too: those of `ours` that the program blocks as well (it had
//    them blocked already, or blocked them itself since).
// The program's own view of its mask is the real mask without `ours`, plus
// `program_too`. Inherited by the threads it starts and across fork.
#ifndef TERNIX_RUNTIME_SIGNAL_BLOCK_H
#define TERNIX_RUNTIME_SIGNAL_BLOCK_H

#include <signal.h>
#include <stdint.h>

namespace ternix::runtime {

struct SignalBlock {
  uint64_t ours = 0;
  uint64_t program_too = 0;
};

// The calling thread's record, and a new thread's adoption of its
// creator's. No heap, no lock; async-signal-safe.
SignalBlock current_signal_block();
void adopt_signal_block(const SignalBlock& block);

// The record made true to the real mask: a bit of ours that the thread no
// longer blocks was lifted by a call that passes us by (sigsetmask, a
// restored context, a raw system call) and is ours no more. Pure.
SignalBlock synced_block(const SignalBlock& block, uint64_t real);

// What the mask is after the program's request (`how`, `request` bits)
// on a thread with real mask `real`, and the record after it. Pure.
struct MaskChange {
  uint64_t real;      // the mask to set
  SignalBlock block;  // the thread's record after it
  bool valid;         // `how` is one of SIG_BLOCK, SIG_UNBLOCK, SIG_SETMASK
};
MaskChange program_mask_change(const SignalBlock& block, uint64_t real, int how, uint64_t request);

// The mask the program believes it has, given the real one. Pure.
uint64_t program_view(const SignalBlock& block, uint64_t real);

// The thread's mask as the kernel has it, and setting it (the kernel's
// call; glibc's own signals 32 and 33 are never blocked). Async-signal-safe.
uint64_t real_mask();
void set_real_mask(uint64_t mask);

// glibc's pthread_sigmask, as the kernel's call: 0 or an error number.
// Async-signal-safe.
int change_real_mask(int how, const sigset_t* set, sigset_t* old);

// Looks up the real calls that start programs (the exec family,
// posix_spawn, system, popen), once, at the host's start. Not in a signal
// handler (dlsym).
void resolve_program_start_calls();

// Signal bits of a sigset_t (the first 64 signals) and back.
uint64_t mask_bits(const sigset_t& set);
void set_mask_bits(sigset_t* set, uint64_t bits);

// For the span of a call that starts another program: the calling thread's
// mask is the program's own view, so that the new program inherits that;
// then the real mask again. Async-signal-safe (vfork children use it too).
class ProgramMaskScope {
 public:
  ProgramMaskScope();
  ~ProgramMaskScope();
  ProgramMaskScope(const ProgramMaskScope&) = delete;
  ProgramMaskScope& operator=(const ProgramMaskScope&) = delete;

 private:
  bool changed_ = false;
  uint64_t saved_ = 0;
};

}  // namespace ternix::runtime

#endif  // TERNIX_RUNTIME_SIGNAL_BLOCK_H
