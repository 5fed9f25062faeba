// A module's GNU build ID, read from its ELF headers and notes as the loader
// mapped them. Reads go through a caller's reader (the crash handler's reads
// never fault), so a damaged or unusual image yields no ID, never a crash.
#ifndef TERNIX_RUNTIME_BUILD_ID_H
#define TERNIX_RUNTIME_BUILD_ID_H

#include <stddef.h>
#include <stdint.h>

namespace ternix::runtime {

// Longer IDs than this are cut (the usual ones are 20 bytes: SHA-1).
constexpr int kBuildIdMaxBytes = 32;

// Copies `length` bytes at `address` to out; false when not readable.
using MemoryReader = bool (*)(uint64_t address, void* out, size_t length, void* ctx);

// The ID among the notes notes[0..size): writes at most `capacity` bytes
// of it and returns how many; 0 when there is none. Pure.
int build_id_from_notes(const uint8_t* notes, size_t size, uint8_t* out, int capacity);

// The ID of the ELF image whose file offset 0 is mapped at `base`, found
// through its program headers' notes; 0 when it has none. No heap, no lock,
// bounded: safe in a signal handler with a reader that is.
int read_mapped_build_id(uint64_t base, MemoryReader read, void* ctx, uint8_t* out, int capacity);

}  // namespace ternix::runtime

#endif  // TERNIX_RUNTIME_BUILD_ID_H
