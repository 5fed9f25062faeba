// Where `ternix` sends a plug-in's request signal (50, 51: corvel; 56:
// fennick): to the plug-in's own thread when the process has it, so that
// no thread of the program sees the signal (a program that reads every
// signal from a signalfd, sleeps a handler would cut short); else to the
// process, but only where the plug-in's handler takes it there. A signal
// that every thread blocks could only be taken by the program's own threads
// (its sigwait or signalfd), and one without a handler would end the
// process: those are not sent.
#ifndef TERNIX_TOOLS_TERNIX_REQUEST_ROUTE_H
#define TERNIX_TOOLS_TERNIX_REQUEST_ROUTE_H

#include "tools/ternix/procfs.h"

namespace ternix {

// The thread of a plug-in that takes `signal` ("corvel:sigc" for 50 and
// 51, "fennick:recyc" for 56); null for another signal.
const char* own_thread_for(int signal);

struct RequestRoute {
  enum Kind {
    kOwnThread,  // thread-directed, to `tid`: it blocks every signal and waits for this one
    kProcess,    // process-directed: a thread that does not block it runs the plug-in's handler
    kNowhere,    // not sent; `reach` says why
  };
  Kind kind = kNowhere;
  int tid = 0;
  SignalReach reach = SignalReach::kUnknown;
};

// Reads /proc/PID/task now.
RequestRoute route_request(int pid, int signal);

// Sends `signal` along `route` (kOwnThread, kProcess); false with errno set
// when it could not be sent (or the route is kNowhere).
bool send_request(int pid, int signal, const RequestRoute& route);

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_REQUEST_ROUTE_H
