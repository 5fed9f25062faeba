#include "platform/export.h"
#include "ternix_version.h"

// The host's version, as `ternix --version` prints it.
extern "C" TERNIX_EXPORT const char* ternix_version() { return TERNIX_VERSION; }
