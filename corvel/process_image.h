// What a heap profile says about the process it comes from: its identity
// (pid, start time, executable, command line) and its loaded modules with
// their build IDs and load ranges. For the reporting thread: allocates,
// takes the dynamic loader's lock (dl_iterate_phdr); not for signal
// handlers or heap hooks.
#ifndef TERNIX_CORVEL_PROCESS_IMAGE_H
#define TERNIX_CORVEL_PROCESS_IMAGE_H

#include <vector>

#include "profile/heap_profile.h"

// The loaded modules, read from the loader's list and the modules' own
// program headers (build ID notes as mapped).
std::vector<heapprof::Module> corvel_loaded_modules();

// pid, start time, executable and command line; `time_us` and
// `now_seconds` are the caller's.
heapprof::ProfileHead corvel_profile_head();

#endif  // TERNIX_CORVEL_PROCESS_IMAGE_H
