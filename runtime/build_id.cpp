/*
 * Finds a module's GNU build ID in its mapped ELF image. The headers are read and checked first,
 * then each note segment is copied into a stack buffer and searched until one yields an ID. Memory
 * of the image is reached only through the caller's reader, and a failed read or an odd header
 * ends in 0 or moves on to the next segment.
 */
#include "runtime/build_id.h"

#include <elf.h>
#include <string.h>

namespace ternix::runtime {
namespace {

// Bounds that keep the reads small whatever the headers claim.
constexpr int kMaxProgramHeaders = 64;
constexpr size_t kMaxNoteBytes = 1024;

// Rounds up to a multiple of 4, the padding of note names and descriptors: 5 becomes 8, 4 stays 4.
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// `phdrs` must have room for kMaxProgramHeaders entries; the count is checked against that before
// the table is read.
bool read_headers(uint64_t base, MemoryReader read, void* ctx, Elf64_Ehdr* header, Elf64_Phdr* phdrs, int* count) {
  if (!read(base, header, sizeof *header, ctx)) return false;
  if (memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64) return false;
  if (header->e_phentsize != sizeof(Elf64_Phdr) || header->e_phnum == 0 || header->e_phnum > kMaxProgramHeaders)
    return false;
  *count = header->e_phnum;
  return read(base + header->e_phoff, phdrs, sizeof(Elf64_Phdr) * static_cast<size_t>(*count), ctx);
}

}  // namespace

int build_id_from_notes(const uint8_t* notes, size_t size, uint8_t* out, int capacity) {
  size_t at = 0;
  while (at + sizeof(Elf64_Nhdr) <= size) {
    Elf64_Nhdr note;
    memcpy(&note, notes + at, sizeof note);
    const size_t name_at = at + sizeof note;
    const size_t desc_at = name_at + align4(note.n_namesz);
    const size_t next = desc_at + align4(note.n_descsz);
    // A note that claims to run past the buffer ends the search, since the start of the next one
    // cannot be known.
    if (note.n_namesz > size || note.n_descsz > size || next > size) return 0;
    // The name size of 4 includes the NUL. For a 20-byte ID the name is at offset 12, the ID at
    // 16, and the next note at 36.
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && memcmp(notes + name_at, "GNU", 4) == 0) {
      const int n = note.n_descsz < static_cast<uint32_t>(capacity) ? static_cast<int>(note.n_descsz) : capacity;
      memcpy(out, notes + desc_at, static_cast<size_t>(n));
      return n;
    }
    at = next;
  }
  return 0;
}

int read_mapped_build_id(uint64_t base, MemoryReader read, void* ctx, uint8_t* out, int capacity) {
  Elf64_Ehdr header;
  Elf64_Phdr phdrs[kMaxProgramHeaders];
  int count = 0;
  if (!read_headers(base, read, ctx, &header, phdrs, &count)) return 0;
  // The segment that starts at file offset 0 is the one mapped at base.
  const Elf64_Phdr* first = nullptr;
  for (int i = 0; i < count && first == nullptr; ++i)
    if (phdrs[i].p_type == PT_LOAD) first = &phdrs[i];
  if (first == nullptr || first->p_offset != 0) return 0;
  // What to add to a link-time address to get the mapped one: the full base when the segment's
  // address is 0, and 0 for a program mapped at its link address.
  const uint64_t bias = base - first->p_vaddr;
  uint8_t notes[kMaxNoteBytes];
  for (int i = 0; i < count; ++i) {
    const Elf64_Phdr& ph = phdrs[i];
    if (ph.p_type != PT_NOTE) continue;
    // A longer segment is searched only in its first 1024 bytes; a note cut off there is not used.
    const size_t size = ph.p_filesz < kMaxNoteBytes ? static_cast<size_t>(ph.p_filesz) : kMaxNoteBytes;
    if (!read(bias + ph.p_vaddr, notes, size, ctx)) continue;
    const int n = build_id_from_notes(notes, size, out, capacity);
    if (n > 0) return n;
  }
  return 0;
}

}  // namespace ternix::runtime
