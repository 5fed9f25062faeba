// The host's side of the plug-ins' thread registry (host/helper_threads.h
// says what it is for): what the set*id interposers call around the real
// call.
#ifndef TERNIX_RUNTIME_HELPER_THREADS_H
#define TERNIX_RUNTIME_HELPER_THREADS_H

#include <stdint.h>

namespace ternix::runtime {

// Per-thread security state that glibc's set*id broadcast depends on.
struct ThreadCredentials {
  uint32_t effective[2];
  uint32_t permitted[2];
  uint32_t inheritable[2];
  int securebits;  // includes the keep-caps bit
};

// The calling thread's state; false when the kernel would not say.
// Async-signal-safe.
bool read_thread_credentials(ThreadCredentials* out);
// Makes the calling thread's state `wanted` as far as the kernel allows
// (never more privilege than the thread has). Async-signal-safe.
void apply_thread_credentials(const ThreadCredentials& wanted);

// Held by a thread from before its set*id call until after it: every
// registered thread of ours other than the caller has taken the caller's
// state (or the bounded wait ran out), and no other change interleaves.
// Normal context; no heap. errno is left as it was.
class CredentialChange {
 public:
  CredentialChange();
  ~CredentialChange();
  CredentialChange(const CredentialChange&) = delete;
  CredentialChange& operator=(const CredentialChange&) = delete;

 private:
  bool held_ = false;
};

}  // namespace ternix::runtime

#endif  // TERNIX_RUNTIME_HELPER_THREADS_H
