// Sizes the heap_mix program allocates with each interposed call, and the
// event the host must deliver for each. Shared by heap_mix and the checking
// plug-in.
#ifndef TERNIX_RUNTIME_TESTS_MARKERS_H
#define TERNIX_RUNTIME_TESTS_MARKERS_H

#include <stdint.h>

struct Marker {
  uint64_t size;       // requested size (total size for calloc/reallocarray)
  int type;            // expected malloc_dispatch_type_t
  uint64_t alignment;  // expected alignment for memalign events; 0: the page size or not checked
  const char* call;
};

inline constexpr Marker kMarkers[] = {
    {4001, 1, 0, "malloc"},
    {4011, 1, 0, "calloc"},
    {4021, 2, 0, "realloc(NULL)"},
    {4031, 2, 0, "realloc grow"},
    {4041, 2, 0, "reallocarray"},
    {4051, 3, 64, "memalign"},
    {4061, 3, 128, "posix_memalign"},
    {4071, 3, 256, "aligned_alloc"},
    {4081, 3, 0, "valloc"},
    {4091, 3, 0, "pvalloc"},
    {4101, 1, 0, "new"},
    {4111, 1, 0, "new[]"},
    {4121, 1, 0, "new nothrow"},
    {4131, 1, 0, "new[] nothrow"},
    {4141, 3, 512, "new aligned"},
    {4151, 3, 512, "new[] aligned"},
    {4161, 3, 1024, "new aligned nothrow"},
    {4171, 3, 1024, "new[] aligned nothrow"},
    {1u << 21, 1, 0, "malloc large (mmap-backed)"},
};
inline constexpr int kMarkerCount = sizeof(kMarkers) / sizeof(kMarkers[0]);

inline int marker_index(uint64_t size) {
  for (int i = 0; i < kMarkerCount; ++i)
    if (kMarkers[i].size == size) return i;
  return -1;
}

// Allocated while dispatching is disabled for the thread: never delivered.
inline constexpr uint64_t kDisabledSize = 7777;
inline constexpr uint64_t kNestedDisabledSize = 7778;
// Allocated after the matching enable: delivered.
inline constexpr uint64_t kEnabledAgainSize = 7779;
// Allocated by the other threads meanwhile: delivered.
inline constexpr uint64_t kConcurrentSize = 5555;

#endif  // TERNIX_RUNTIME_TESTS_MARKERS_H
