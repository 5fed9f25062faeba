// What servers do to name each process's role: write the new title over
// the command line's memory (what /proc/PID/cmdline and `ps` show), padded
// with NULs as far as the arguments reached. For the test programs.
#ifndef TERNIX_TOOLS_TERNIX_TESTS_RETITLE_H
#define TERNIX_TOOLS_TERNIX_TESTS_RETITLE_H

#include <string.h>

namespace ternix_test {

inline void retitle(int argc, char** argv, const char* title) {
  char* start = argv[0];
  char* end = argv[argc - 1] + strlen(argv[argc - 1]);
  const size_t room = size_t(end - start);
  const size_t length = strlen(title) < room ? strlen(title) : room;
  memcpy(start, title, length);
  memset(start + length, 0, room - length);
}

}  // namespace ternix_test

#endif  // TERNIX_TOOLS_TERNIX_TESTS_RETITLE_H
