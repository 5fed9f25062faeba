// What /proc tells about another process: its libraries, threads, signal
// dispositions, title and environment.
#ifndef TERNIX_TOOLS_TERNIX_PROCFS_H
#define TERNIX_TOOLS_TERNIX_PROCFS_H

#include <stdint.h>

#include <string>
#include <vector>

namespace ternix {

bool read_file(const std::string& path, std::string* out);
// The rest of the open file `fd`.
bool read_all(int fd, std::string* out);

// True when a mapping of `maps_text` (a /proc/PID/maps listing) is the
// library file named `library` ("libcorvel.so"), in any folder.
bool maps_have_library(const std::string& maps_text, const std::string& library);

// The hexadecimal mask after "FIELD:" in a /proc/.../status text, or false.
bool status_mask(const std::string& status_text, const char* field, uint64_t* mask);

// The name (comm) of the process `pid`, or "".
std::string process_name(int pid);

// The names (comm) of the threads of `pid`.
std::vector<std::string> thread_names(int pid);

// The id of the first thread of `pid` named `name`, or 0.
int thread_named(int pid, const std::string& name);

// What the kernel does with `signal` sent to the process `pid` as a whole
// (kill), as its /proc files tell: its threads' masks (SigBlk), then its
// disposition (SigCgt, SigIgn).
enum class SignalReach {
  kHandler,  // caught: a thread that does not block it runs the handler
  kIgnored,  // ignored: a thread that does not block it drops it
  kBlocked,  // every thread blocks it: it waits for a thread that takes it (sigwait, signalfd)
  kFatal,    // a thread that does not block it takes the default action, which ends the process
  kUnknown,  // /proc could not tell
};
SignalReach signal_reach(int pid, int signal);

// The title of `pid` as `ps` shows it (reporter/process_title.h), or "".
std::string process_title(int pid);

// The value of `name` in the environment the process started with, or
// false when it has none (or it cannot be read).
bool environment_value(int pid, const std::string& name, std::string* value);

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_PROCFS_H
