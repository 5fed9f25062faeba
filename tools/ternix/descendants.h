// The processes a run leaves behind: `ternix run` is the child subreaper of
// the program it starts, so a server that daemonises (forks and lets its
// first process exit) stays its descendant, and the run keeps its collector
// until every tracked descendant has ended.
#ifndef TERNIX_TOOLS_TERNIX_DESCENDANTS_H
#define TERNIX_TOOLS_TERNIX_DESCENDANTS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace ternix {

// Every process below `pid` (children, their children, ...), from
// /proc/PID/task/*/children, parents before their children and the
// children of one parent by ascending pid.
std::vector<pid_t> descendants_of(pid_t pid);

// True when process `pid` is tracked: a plug-in started tracking in it (the
// host's "ternix-channel:" record is in its maps).
bool is_tracked(pid_t pid);

// The tracked processes among this process's descendants.
std::vector<pid_t> tracked_descendants();

// Reaps every child that has ended; never blocks.
void reap_ended_children();

// A text like "1234 (nginx: master process nginx), 1240 (nginx: worker
// process)" for a notice: each process's title, else its name.
std::string describe_processes(const std::vector<pid_t>& pids);

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_DESCENDANTS_H
