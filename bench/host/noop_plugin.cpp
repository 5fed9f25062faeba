// A plug-in that installs itself and ignores every event: what delivery
// alone costs.
#include "host/malloc_dispatch.h"

extern "C" __attribute__((visibility("default"))) void malloc_dispatch_onStart(void*) {}
extern "C" __attribute__((visibility("default"))) void malloc_dispatch_onTrack(malloc_dispatch_type_t, void*, ...) {}

__attribute__((constructor)) static void noop_plugin_ctor() { malloc_dispatch_install(); }
