// Symbolisation of crash dump frames out of the process, over frames of
// this test program itself.
#include "tools/ternix/dump_symbols.h"

#include <link.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "profile/heap_profile.h"

extern "C" __attribute__((noinline, used)) int dump_symbols_test_function(int x) {
  asm volatile("" : "+r"(x));
  return x + 1;
}

namespace {

std::string own_path() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

// The file offset of `code` in this program (through its loadable segments).
uint64_t own_file_offset(const void* code) {
  struct Query {
    uint64_t address, offset;
  } q = {reinterpret_cast<uint64_t>(code), 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        Query& q = *static_cast<Query*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          const uint64_t start = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && q.address >= start && q.address < start + ph.p_filesz)
            q.offset = q.address - start + ph.p_offset;
        }
        return 1;  // the program comes first
      },
      &q);
  return q.offset;
}

std::string frame_line(int number, uint64_t offset, const std::string& path, const std::string& build_id_hex,
                       const char* tail = "") {
  char head[64];
  snprintf(head, sizeof head, "      #%02d pc %016llx  ", number, static_cast<unsigned long long>(offset));
  return head + path + " (BuildId: " + build_id_hex + ")" + tail;
}

TEST(DumpSymbols, FramesGetFunctionOffsetAndFileLine) {
  std::string id;
  ASSERT_TRUE(symbolize::file_build_id(own_path(), &id));
  if (id.empty()) GTEST_SKIP() << "the test program has no build ID";
  const std::string hex = heapprof::hex_of(id);
  const uint64_t start = own_file_offset(reinterpret_cast<const void*>(&dump_symbols_test_function));
  ASSERT_NE(start, 0u);
  const std::string dump = "Cause: something\n#00 pc 0000000000000000  /not/a/frame (BuildId: 00)\nbacktrace:\n" +
                           frame_line(0, start + 2, own_path(), hex) + "\n" +
                           frame_line(1, start + 3, own_path(), hex, " (scanned) (3 identical frames)") + "\n" +
                           frame_line(2, start, own_path(), "0123") + "\n" + frame_line(3, 0x10, "/nonexistent", "ab") + "\n" +
                           "      #04 pc 00007f0000001000  <unknown>\n";
  const std::string shown = ternix::symbolize_crash_dump(dump);
  SCOPED_TRACE(shown);
  // Outside the backtrace nothing changes.
  EXPECT_EQ(shown.rfind("Cause: something\n#00 pc 0000000000000000  /not/a/frame (BuildId: 00)\nbacktrace:\n", 0), 0u);
  // The faulting pc as it is, a return address one byte before.
  EXPECT_NE(shown.find(own_path() + " (dump_symbols_test_function+0x2) (BuildId: " + hex + ")"), std::string::npos);
  EXPECT_NE(shown.find(own_path() + " (dump_symbols_test_function+0x3) (BuildId: " + hex +
                       ") (scanned) (3 identical frames) "),
            std::string::npos);
  EXPECT_NE(shown.find("dump_symbols_test.cpp:"), std::string::npos);
  // Another build than the file on disk, a missing file, no module: as they were.
  EXPECT_NE(shown.find(frame_line(2, start, own_path(), "0123") + "\n"), std::string::npos);
  EXPECT_NE(shown.find(frame_line(3, 0x10, "/nonexistent", "ab") + "\n"), std::string::npos);
  EXPECT_NE(shown.find("      #04 pc 00007f0000001000  <unknown>\n"), std::string::npos);
  // Shown again (a stored dump symbolised already), it stays the same.
  EXPECT_EQ(ternix::symbolize_crash_dump(shown), shown);
}

}  // namespace
