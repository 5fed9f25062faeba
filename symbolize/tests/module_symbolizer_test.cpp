// Symbolisation from (path, build ID, ELF address): a module with debug
// information names the inlined function and its caller with file:line; the
// same module without it gives the function names only, or everything again
// from its separate debug file found by build ID; a module replaced on disk
// after the run is reported as changed, never read for symbols.
#include "symbolize/module_symbolizer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "profile/heap_profile.h"

namespace {

using symbolize::ModuleState;
using symbolize::ModuleSymbolizer;
using symbolize::Symbolized;

struct Capture {
  uint64_t elf_address = 0;
  int call_line = 0;
  int inlined_at_line = 0;
};

// A return address inside the inlined function, as an ELF address.
Capture capture_in_module() {
  void* handle = dlopen(SYMTEST_MODULE, RTLD_NOW);
  EXPECT_NE(handle, nullptr) << dlerror();
  Capture c;
  if (handle == nullptr) return c;
  auto outer = reinterpret_cast<void* (*)(int)>(dlsym(handle, "symtest_outer"));
  void* address = outer(1);
  Dl_info info;
  link_map* map = nullptr;
  EXPECT_NE(dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP), 0);
  c.elf_address = reinterpret_cast<uint64_t>(address) - map->l_addr;
  c.call_line = *static_cast<const int*>(dlsym(handle, "symtest_call_line"));
  c.inlined_at_line = *static_cast<const int*>(dlsym(handle, "symtest_inlined_at_line"));
  return c;
}

std::string build_id(const std::string& path) {
  std::string id;
  EXPECT_TRUE(symbolize::file_build_id(path, &id)) << path;
  return id;
}

std::string temp_dir() {
  char pattern[] = "/tmp/symbolize-test-XXXXXX";
  return mkdtemp(pattern);
}

void copy_file(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
}

std::string ends(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0 ? tail : text;
}

std::string all_frames(const Symbolized& s) {
  std::string text = s.note;
  for (const auto& f : s.frames) text += "\n  " + symbolize::describe(f);
  return text;
}

void expect_inlined_frames(const Symbolized& s, const Capture& c) {
  ASSERT_EQ(s.frames.size(), 2u) << all_frames(s);
  // An inlined function has no symbol: named from its declaration.
  EXPECT_EQ(s.frames[0].function.substr(0, 14), "symtest::inner");
  EXPECT_TRUE(s.frames[0].inlined);
  EXPECT_EQ(ends(s.frames[0].file, "inline_module.cpp"), "inline_module.cpp");
  EXPECT_EQ(s.frames[0].line, c.call_line);
  EXPECT_EQ(s.frames[1].function, "symtest::outer(int)");
  EXPECT_FALSE(s.frames[1].inlined);
  EXPECT_EQ(s.frames[1].line, c.inlined_at_line);
}

TEST(ModuleSymbolizer, DebugInformationGivesInlinedFramesWithFileAndLine) {
  const Capture c = capture_in_module();
  ModuleSymbolizer symbolizer({temp_dir()});
  Symbolized s = symbolizer.symbolize(SYMTEST_MODULE, build_id(SYMTEST_MODULE), c.elf_address);
  EXPECT_EQ(s.state, ModuleState::kOk);
  expect_inlined_frames(s, c);
  if (s.frames.size() == 2) {
    EXPECT_EQ(symbolize::describe(s.frames[1]).find("symtest::outer(int) at "), 0u);
  }
}

TEST(ModuleSymbolizer, WithoutDebugInformationTheSymbolTableNamesTheFunction) {
  const Capture c = capture_in_module();
  ModuleSymbolizer symbolizer({temp_dir()});
  ASSERT_EQ(build_id(SYMTEST_NODEBUG), build_id(SYMTEST_MODULE));
  Symbolized s = symbolizer.symbolize(SYMTEST_NODEBUG, build_id(SYMTEST_MODULE), c.elf_address);
  EXPECT_EQ(s.state, ModuleState::kOk);
  ASSERT_EQ(s.frames.size(), 1u);
  EXPECT_EQ(s.frames[0].function, "symtest::outer(int)");
  EXPECT_TRUE(s.frames[0].file.empty());
}

TEST(ModuleSymbolizer, ASeparateDebugFileIsFoundByBuildId) {
  const Capture c = capture_in_module();
  const std::string dir = temp_dir();
  const std::string hex = heapprof::hex_of(build_id(SYMTEST_MODULE));
  ASSERT_GT(hex.size(), 2u);
  mkdir((dir + "/.build-id").c_str(), 0700);
  mkdir((dir + "/.build-id/" + hex.substr(0, 2)).c_str(), 0700);
  copy_file(SYMTEST_DEBUG_FILE, dir + "/.build-id/" + hex.substr(0, 2) + "/" + hex.substr(2) + ".debug");
  ModuleSymbolizer symbolizer({dir});
  Symbolized s = symbolizer.symbolize(SYMTEST_NODEBUG, build_id(SYMTEST_MODULE), c.elf_address);
  EXPECT_EQ(s.state, ModuleState::kOk);
  expect_inlined_frames(s, c);

  // Replaced on disk: recognised by its build ID; the debug file of the
  // run's build ID still answers.
  const std::string replaced = dir + "/libsymtest_module.so";
  copy_file(SYMTEST_OTHER, replaced);
  ModuleSymbolizer again({dir});
  Symbolized r = again.symbolize(replaced, build_id(SYMTEST_MODULE), c.elf_address);
  EXPECT_EQ(r.state, ModuleState::kChanged);
  EXPECT_NE(r.note.find("changed on disk"), std::string::npos) << r.note;
  expect_inlined_frames(r, c);
}

TEST(ModuleSymbolizer, AModuleReplacedAfterTheRunIsNeverMisSymbolised) {
  const Capture c = capture_in_module();
  const std::string dir = temp_dir();
  const std::string path = dir + "/libsymtest_module.so";
  copy_file(SYMTEST_MODULE, path);
  const std::string run_build_id = build_id(path);
  copy_file(SYMTEST_OTHER, path);  // an update replaced the module
  ModuleSymbolizer symbolizer({dir});
  Symbolized s = symbolizer.symbolize(path, run_build_id, c.elf_address);
  EXPECT_EQ(s.state, ModuleState::kChanged);
  EXPECT_TRUE(s.frames.empty());
  EXPECT_NE(s.note.find(heapprof::hex_of(run_build_id)), std::string::npos) << s.note;

  Symbolized gone = symbolizer.symbolize(dir + "/missing.so", run_build_id, c.elf_address);
  EXPECT_EQ(gone.state, ModuleState::kMissing);
  EXPECT_TRUE(gone.frames.empty());
}

}  // namespace

namespace {

// A crash dump's frame: a file offset, and the function it lies in with
// its distance from the function's start.
TEST(ModuleSymbolizer, AFileOffsetLeadsToTheFunctionAndItsOffset) {
  const Capture c = capture_in_module();
  void* handle = dlopen(SYMTEST_MODULE, RTLD_NOW);
  ASSERT_NE(handle, nullptr);
  Dl_info info;
  link_map* map = nullptr;
  void* outer = dlsym(handle, "_ZN7symtest5outerEi");
  ASSERT_NE(outer, nullptr);
  ASSERT_NE(dladdr1(outer, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP), 0);
  const uint64_t outer_start = reinterpret_cast<uint64_t>(outer) - map->l_addr;
  // The dump's offset for the return address: the code segment maps its
  // file offsets to addresses by one constant.
  uint64_t address = 0;
  ModuleSymbolizer symbolizer({temp_dir()});
  bool mapped = false;
  for (uint64_t offset = c.elf_address & ~uint64_t{0xfff}; offset <= c.elf_address && !mapped; offset -= 0x1000) {
    uint64_t page = 0;
    if (!symbolize::file_offset_address(SYMTEST_MODULE, offset, &page)) break;
    if (page <= c.elf_address && c.elf_address - page < 0x1000) {
      mapped = symbolize::file_offset_address(SYMTEST_MODULE, offset + (c.elf_address - page), &address);
    }
    if (offset == 0) break;
  }
  ASSERT_TRUE(mapped);
  EXPECT_EQ(address, c.elf_address);
  Symbolized s = symbolizer.symbolize(SYMTEST_MODULE, build_id(SYMTEST_MODULE), address);
  ASSERT_TRUE(s.has_symbol_offset);
  EXPECT_EQ(s.symbol_offset, c.elf_address - outer_start);
  Symbolized at_start = symbolizer.symbolize(SYMTEST_MODULE, build_id(SYMTEST_MODULE), outer_start, false);
  ASSERT_TRUE(at_start.has_symbol_offset);
  EXPECT_EQ(at_start.symbol_offset, 0u);
  uint64_t none = 0;
  EXPECT_FALSE(symbolize::file_offset_address(SYMTEST_MODULE, uint64_t{1} << 40, &none));
  EXPECT_FALSE(symbolize::file_offset_address("/nonexistent/module.so", 0, &none));
}

}  // namespace
