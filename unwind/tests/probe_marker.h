// The allocation size that the probe plug-in looks at.
#ifndef TERNIX_UNWIND_TESTS_PROBE_MARKER_H
#define TERNIX_UNWIND_TESTS_PROBE_MARKER_H
#include <stdint.h>
constexpr uint64_t kProbeMarkerSize = 123457;
#endif
