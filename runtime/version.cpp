#include "platform/export.h"

extern "C" TERNIX_EXPORT const char* ternix_version() { return "0.1"; }
