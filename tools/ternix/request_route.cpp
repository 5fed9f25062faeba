/*
 * Picks who gets a plug-in's request signal and delivers it: route_request settles on a named
 * thread, the whole process or nobody, and send_request acts on that choice.
 */
#include "tools/ternix/request_route.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ternix {

const char* own_thread_for(int signal) {
  switch (signal) {
    case 50:
    case 51: return "corvel:sigc";
    case 56: return "fennick:recyc";
    default: return nullptr;
  }
}

RequestRoute route_request(int pid, int signal) {
  RequestRoute route;
  const char* own = own_thread_for(signal);
  // A tid of 0 or less counts as no such thread and leads on to the handler check.
  route.tid = own != nullptr ? thread_named(pid, own) : 0;
  if (route.tid > 0) {
    route.kind = RequestRoute::kOwnThread;
    return route;
  }
  route.reach = signal_reach(pid, signal);
  route.kind = route.reach == SignalReach::kHandler ? RequestRoute::kProcess : RequestRoute::kNowhere;
  return route;
}

bool send_request(int pid, int signal, const RequestRoute& route) {
  switch (route.kind) {
    case RequestRoute::kOwnThread: return syscall(SYS_tgkill, pid, route.tid, signal) == 0;
    case RequestRoute::kProcess: return kill(pid, signal) == 0;
    case RequestRoute::kNowhere: break;
  }
  // Reached only for kNowhere; a failed tgkill or kill leaves its own errno.
  errno = EINVAL;
  return false;
}

}  // namespace ternix
