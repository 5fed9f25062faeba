// Symbol visibility. Everything is built with -fvisibility=hidden; what a
// library offers to others is marked TERNIX_EXPORT.
#ifndef TERNIX_PLATFORM_EXPORT_H
#define TERNIX_PLATFORM_EXPORT_H
#define TERNIX_EXPORT __attribute__((visibility("default")))
#endif
