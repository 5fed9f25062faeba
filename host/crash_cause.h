// The crash cause: one or a few lines a plug-in that understands a fault
// hands to the host, which prints them at the head of its crash dump
// ("Cause: ..."), before everything else the dump says.
#ifndef TERNIX_HOST_CRASH_CAUSE_H
#define TERNIX_HOST_CRASH_CAUSE_H

#include <stddef.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Copies `text` (cut at kCrashCauseBytes - 1 bytes, on a character
// boundary) into the host's static buffer; the last text set before the
// dump is written is the one it shows; null clears it. No heap, no lock:
// safe in a signal handler.
TERNIX_EXPORT void crash_set_cause(const char* text);
// The text set so far, or null. Safe in a signal handler.
TERNIX_EXPORT const char* crash_get_cause(void);

#ifdef __cplusplus
}
#endif

enum { kCrashCauseBytes = 2048 };

#endif  // TERNIX_HOST_CRASH_CAUSE_H
