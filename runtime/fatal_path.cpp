// The fatal path of host/fatal.h: a thread's mark, and the end of the
// process by the signal that brought it there.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include "host/fatal.h"
#include "platform/export.h"
#include "runtime/dispatch.h"
#include "runtime/emergency_heap.h"

using namespace ternix::runtime;

// The route bit first, then the thread's own mark: the thread's next heap
// call, whichever way it comes in, finds both.
extern "C" TERNIX_EXPORT void ternix_enter_fatal_path(void) {
  open_emergency_heap();
  g_heap_route.fetch_or(kRouteEmergency, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  ++t_state.on_fatal_path;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

extern "C" TERNIX_EXPORT void ternix_leave_fatal_path(void) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (t_state.on_fatal_path > 0) --t_state.on_fatal_path;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

extern "C" TERNIX_EXPORT int ternix_on_fatal_path(void) { return t_state.on_fatal_path != 0 ? 1 : 0; }

// The signal waits, blocked while the handler runs, and is delivered as the
// return restores the interrupted mask: the process ends there, under the
// default action, with the interrupted registers (a core dump shows the
// faulting instruction), before that instruction runs again.
extern "C" TERNIX_EXPORT void ternix_end_by_signal(int sig, void* ucontext) {
  const int saved_errno = errno;
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  if (ucontext != nullptr) sigdelset(&static_cast<ucontext_t*>(ucontext)->uc_sigmask, sig);
  syscall(SYS_tgkill, getpid(), gettid(), sig);
  errno = saved_errno;
}
