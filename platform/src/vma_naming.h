// Internal to libternix: naming an anonymous mapping the way the interposed
// prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, ...) does it.
#ifndef TERNIX_PLATFORM_SRC_VMA_NAMING_H
#define TERNIX_PLATFORM_SRC_VMA_NAMING_H

#include <stddef.h>

namespace ternix {

// Asks the kernel to name [addr, addr + len); when it refuses with EINVAL
// (no anonymous-mapping names), checks the request as the kernel would and
// records the name in our registry (a null name clears). Returns 0, or -1
// with errno set. Async-signal-safe; no allocation.
int name_mapping(void* addr, size_t len, const char* name);

}  // namespace ternix

#endif  // TERNIX_PLATFORM_SRC_VMA_NAMING_H
