// Machine primitives: the one place that knows the architecture. Everything
// that differs between x86_64 and aarch64 (heap pointer tag, address width,
// the register set of a signal context) lives behind this header.
#ifndef TERNIX_PLATFORM_PRIM_H
#define TERNIX_PLATFORM_PRIM_H

#if defined(__aarch64__)
#include "platform/prim/aarch64.h"
#elif defined(__x86_64__)
#include "platform/prim/x86_64.h"
#else
#error "unsupported architecture: only x86_64 and aarch64 are supported"
#endif

#include <stdint.h>

namespace prim {

// The heap tag lives in the top byte of a pointer.
constexpr int kTagShift = 56;
constexpr uint64_t kTagMask = 0xFFull << kTagShift;

// Clears the tag byte; the rest of the address is kept whole.
constexpr uint64_t untag(uint64_t value) { return value & ~kTagMask; }

// Sets the allocator's heap tag where heap pointers are tagged.
constexpr uint64_t tag_heap(uint64_t address) {
  return kHeapPointersTagged ? (untag(address) | (uint64_t{kHeapTag} << kTagShift)) : address;
}

// True when the top byte is the heap tag (only meaningful where tagged).
constexpr bool has_heap_tag(uint64_t value) {
  return kHeapPointersTagged && (value >> kTagShift) == kHeapTag;
}

template <typename T>
inline T* untag_ptr(T* p) { return reinterpret_cast<T*>(untag(reinterpret_cast<uint64_t>(p))); }
template <typename T>
inline T* tag_heap_ptr(T* p) { return reinterpret_cast<T*>(tag_heap(reinterpret_cast<uint64_t>(p))); }

}  // namespace prim

#endif  // TERNIX_PLATFORM_PRIM_H
