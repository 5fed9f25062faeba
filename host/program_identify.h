// Program identification: tells a plug-in the name of the process it was
// loaded into. The name is the base name of the executable as it was started
// (argv[0], not the 15-character comm); TERNIX_PROGNAME overrides it.
#ifndef TERNIX_HOST_PROGRAM_IDENTIFY_H
#define TERNIX_HOST_PROGRAM_IDENTIFY_H

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Calls `callback` with the program name. The callback may run during this
// call (it does in this implementation), on the calling thread.
TERNIX_EXPORT int soload_program_identify(void (*callback)(const char* name));

#ifdef __cplusplus
}
#endif

#endif  // TERNIX_HOST_PROGRAM_IDENTIFY_H
