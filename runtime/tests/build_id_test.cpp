// Build IDs from note bytes and from a mapped ELF image.
#include "runtime/build_id.h"

#include <elf.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/tests/run_program.h"

using namespace ternix::runtime;

namespace {

// Appends one ELF note: header, name, descriptor, the last two each padded to 4 bytes. The name
// size counts the terminating NUL, so "GNU" gives 4. The header keeps the unpadded sizes: a 5-byte
// descriptor is recorded as 5 though it takes up 8.
void add_note(std::vector<uint8_t>& out, uint32_t type, const char* name, const std::vector<uint8_t>& desc) {
  Elf64_Nhdr h = {static_cast<Elf64_Word>(strlen(name) + 1), static_cast<Elf64_Word>(desc.size()), type};
  const uint8_t* hb = reinterpret_cast<const uint8_t*>(&h);
  out.insert(out.end(), hb, hb + sizeof h);
  out.insert(out.end(), name, name + h.n_namesz);
  while (out.size() % 4) out.push_back(0);
  out.insert(out.end(), desc.begin(), desc.end());
  while (out.size() % 4) out.push_back(0);
}

std::string hex(const uint8_t* bytes, int n) {
  std::string s;
  char two[3];
  for (int i = 0; i < n; ++i) {
    snprintf(two, sizeof two, "%02x", bytes[i]);
    s += two;
  }
  return s;
}

TEST(BuildId, FoundAmongOtherNotesAndCutToTheCapacity) {
  std::vector<uint8_t> notes;
  add_note(notes, NT_GNU_ABI_TAG, "GNU", {0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0});
  add_note(notes, NT_GNU_BUILD_ID, "XYZ", {9, 9, 9, 9});  // another vendor's note of that type
  add_note(notes, NT_GNU_BUILD_ID, "GNU", {0x01, 0x23, 0xab, 0xcd, 0xef});
  uint8_t out[kBuildIdMaxBytes];
  int n = build_id_from_notes(notes.data(), notes.size(), out, kBuildIdMaxBytes);
  EXPECT_EQ(hex(out, n), "0123abcdef");
  // With room for 2 bytes the result is the count written, not the ID's full 5.
  EXPECT_EQ(build_id_from_notes(notes.data(), notes.size(), out, 2), 2);
}

TEST(BuildId, NoneInDamagedOrCutNotes) {
  std::vector<uint8_t> notes;
  add_note(notes, NT_GNU_BUILD_ID, "GNU", {1, 2, 3, 4});
  uint8_t out[kBuildIdMaxBytes];
  // The note is 12 + 4 + 4 = 20 bytes; without the last 4, header and name are whole but the
  // descriptor is missing.
  EXPECT_EQ(build_id_from_notes(notes.data(), notes.size() - 4, out, kBuildIdMaxBytes), 0);
  // A size chosen to wrap: 12 + 4 + 0xfffffff0 is 0 in 32 bits, so a bounds check done in that
  // width would let it through.
  Elf64_Nhdr huge = {4, 0xfffffff0u, NT_GNU_BUILD_ID};
  memcpy(notes.data(), &huge, sizeof huge);
  EXPECT_EQ(build_id_from_notes(notes.data(), notes.size(), out, kBuildIdMaxBytes), 0);
  // Three bytes cannot hold even the 12-byte note header.
  EXPECT_EQ(build_id_from_notes(notes.data(), 3, out, kBuildIdMaxBytes), 0);
}

// Reads this process's own memory and cannot report failure, so the address range must be mapped.
bool plain_read(uint64_t address, void* out, size_t length, void*) {
  memcpy(out, reinterpret_cast<const void*>(address), length);
  return true;
}

bool refuse(uint64_t, void*, size_t, void*) { return false; }

// Where the test program's file offset 0 is mapped.
uint64_t own_image_base() {
  uint64_t base = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        // Loadable segments are listed by ascending address, so the first is the lowest. In a
        // position-independent program dlpi_addr is the load bias; otherwise it is 0 and p_vaddr
        // is already the full address.
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
          *static_cast<uint64_t*>(data) = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
          break;
        }
        return 1;  // the program comes first
      },
      &base);
  return base;
}

TEST(BuildId, OfTheRunningProgramAsReadelfShowsIt) {
  char path[4096];
  // readlink adds no terminator, hence the byte held back for it.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  ASSERT_GT(length, 0);
  path[length] = '\0';
  const std::string expected = runtime_test::readelf_build_id(path);
  if (expected.empty()) GTEST_SKIP() << "readelf is not available or the program has no build ID";
  uint8_t out[kBuildIdMaxBytes];
  int n = read_mapped_build_id(own_image_base(), plain_read, nullptr, out, kBuildIdMaxBytes);
  EXPECT_EQ(hex(out, n), expected);
  // The same address as just above, so the 0 can only come from the refused read.
  EXPECT_EQ(read_mapped_build_id(own_image_base(), refuse, nullptr, out, kBuildIdMaxBytes), 0);
}

TEST(BuildId, NoneWhereNoElfImageStarts) {
  // Differs from the ELF magic in its fourth byte alone, 'G' for 'F'.
  static const uint8_t not_elf[4096] = {0x7f, 'E', 'L', 'G'};
  uint8_t out[kBuildIdMaxBytes];
  EXPECT_EQ(read_mapped_build_id(reinterpret_cast<uint64_t>(not_elf), plain_read, nullptr, out, kBuildIdMaxBytes), 0);
}

}  // namespace
