// The host preloaded into real, unmodified programs with the checking
// plug-in: every event must pass its checks, and the marker calls of
// heap_mix must arrive with the right type, arguments and counts.
#include <dirent.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/tests/markers.h"
#include "runtime/tests/run_program.h"

using namespace runtime_test;

namespace {

std::string preload(const std::vector<std::string>& libs) {
  std::string list = HOST_LIBRARY;
  for (const auto& lib : libs) list += ":" + lib;
  return list;
}

std::string tracked(const TempDir& dir, const std::vector<std::string>& plugins, const std::string& command) {
  return "env LD_PRELOAD='" + preload(plugins) + "' CHECK_SUMMARY='" + dir.file("a.%p") +
         "' CHECK_SUMMARY2='" + dir.file("b.%p") + "' TERNIX_LOG_FILE='" + dir.file("log") + "' " +
         command + " >'" + dir.file("out") + "' 2>&1";
}

std::vector<std::string> summaries(const TempDir& dir, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.path().c_str());
  while (dirent* e = readdir(d))
    if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(dir.file(e->d_name));
  closedir(d);
  return out;
}

// The checks every tracked process must pass.
void expect_clean(const std::string& path, bool allocates = true) {
  auto s = read_summary(path);
  SCOPED_TRACE(path + "\n" + read_file(path));
  EXPECT_EQ(number(s, "errors"), 0u) << s["error"];
  EXPECT_EQ(number(s, "on_start"), 1u);
  EXPECT_EQ(number(s, "before_start"), 0u);
  if (allocates) {
    EXPECT_GT(number(s, "malloc"), 0u);
    EXPECT_GT(number(s, "free"), 0u);
  }
  EXPECT_EQ(number(s, "disabled_seen"), 0u);
}

// What heap_mix with `threads` threads and `iterations` rounds must show.
void expect_markers(const std::string& path, unsigned long threads, unsigned long iterations) {
  auto s = read_summary(path);
  SCOPED_TRACE(path);
  for (const Marker& m : kMarkers) {
    std::string size = std::to_string(m.size);
    EXPECT_EQ(number(s, "allocated_" + size), threads * iterations) << m.call;
    EXPECT_EQ(number(s, "released_" + size), threads * iterations) << m.call;
  }
  EXPECT_EQ(number(s, "enabled_again"), iterations);
  EXPECT_EQ(number(s, "concurrent"), (threads - 1) * iterations);
}

struct ProgramCase {
  const char* name;
  std::string command;
  bool reallocs;
  const char* binary;  // the program file, to check it can take the host
};

class RealProgram : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(RealProgram, EveryEventPassesTheChecks) {
  TempDir dir;
  const ProgramCase& c = GetParam();
  if (!same_machine(c.binary, HOST_LIBRARY)) GTEST_SKIP() << c.binary << " is built for another machine";
  ASSERT_EQ(shell(tracked(dir, {CHECK_PLUGIN}, c.command)), 0) << read_file(dir.file("out"));
  auto files = summaries(dir, "a.");
  ASSERT_EQ(files.size(), 1u) << read_file(dir.file("out"));
  expect_clean(files[0]);
  if (c.reallocs) {
    EXPECT_GT(number(read_summary(files[0]), "realloc"), 0u);
  }
  EXPECT_NE(read_file(dir.file("log")).find("dispatching heap events to"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, RealProgram,
    ::testing::Values(ProgramCase{"ls", "/bin/ls -la /usr/lib", false, "/bin/ls"},
                      ProgramCase{"python", "/usr/bin/python3 -c 'import json; json.dumps(list(range(100000)))'",
                                  true, "/usr/bin/python3"},
                      ProgramCase{"heap_mix", HEAP_MIX " threads 8 iterations 50", true, HEAP_MIX}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeapMix, EveryCallArrivesAsItsEvent) {
  TempDir dir;
  ASSERT_EQ(shell(tracked(dir, {CHECK_PLUGIN}, HEAP_MIX " threads 8 iterations 50")), 0)
      << read_file(dir.file("out"));
  auto files = summaries(dir, "a.");
  ASSERT_EQ(files.size(), 1u);
  expect_clean(files[0]);
  expect_markers(files[0], 8, 50);
  EXPECT_GT(number(read_summary(files[0]), "moved_reallocs"), 0u);
}

TEST(HeapMix, TwoPluginsAreEachDrivenOnTheirOwn) {
  TempDir dir;
  ASSERT_EQ(shell(tracked(dir, {CHECK_PLUGIN, CHECK_PLUGIN2}, HEAP_MIX " threads 4 iterations 20")), 0)
      << read_file(dir.file("out"));
  for (const char* prefix : {"a.", "b."}) {
    auto files = summaries(dir, prefix);
    ASSERT_EQ(files.size(), 1u) << prefix;
    expect_clean(files[0]);
    expect_markers(files[0], 4, 20);
  }
}

// A plug-in that exports malloc_dispatch_sees_plugin_heap hears every heap
// call the other plug-in's hook makes (and keeps exact books of them), in
// either order of installation; the other one hears none of the receiver's.
TEST(HeapMix, AReceiverHearsTheHeapCallsMadeInsideTheOtherPlugin) {
  const std::vector<std::vector<std::string>> orders = {{CHECK_PLUGIN, CHECK_RECEIVER},
                                                        {CHECK_RECEIVER, CHECK_PLUGIN}};
  for (const auto& plugins : orders) {
    SCOPED_TRACE(plugins[0]);
    TempDir dir;
    ASSERT_EQ(shell("CHECK_SUMMARY3='" + dir.file("r.%p") + "' " +
                    tracked(dir, plugins, HEAP_MIX " threads 4 iterations 20")),
              0)
        << read_file(dir.file("out"));
    auto plain = summaries(dir, "a.");
    auto receiver = summaries(dir, "r.");
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(receiver.size(), 1u);
    expect_clean(plain[0]);
    expect_clean(receiver[0]);
    expect_markers(plain[0], 4, 20);
    expect_markers(receiver[0], 4, 20);
    auto p = read_summary(plain[0]);
    auto r = read_summary(receiver[0]);
    const uint64_t hooked = number(p, "free") + number(p, "malloc") + number(p, "realloc") + number(p, "memalign");
    EXPECT_EQ(number(p, "inside_other_hook"), 0u);
    // Every event of the plain plug-in ran its hook's heap use once; the
    // receiver misses those of the plain one's first events that came
    // before it was started, and its own summary is written after the plain
    // one's, so it may hear a few more.
    EXPECT_GE(number(r, "inside_other_hook") + 20, hooked);
    EXPECT_LE(number(r, "inside_other_hook"), hooked + 100);
  }
}

TEST(HeapMix, PluginDlopenedFromAnotherThreadInstallsFromItsConstructor) {
  TempDir dir;
  ASSERT_EQ(shell(tracked(dir, {}, HEAP_MIX " threads 4 iterations 20 dlopen " CHECK_PLUGIN)), 0)
      << read_file(dir.file("out"));
  auto files = summaries(dir, "a.");
  ASSERT_EQ(files.size(), 1u);
  expect_clean(files[0]);
  expect_markers(files[0], 4, 20);
}

TEST(HeapMix, TrackedProcessForksAndExecs) {
  TempDir dir;
  ASSERT_EQ(shell(tracked(dir, {CHECK_PLUGIN}, HEAP_MIX " fork-exec " HEAP_MIX)), 0)
      << read_file(dir.file("out"));
  // The parent, the allocating child, /bin/true (which need not allocate;
  // tracked when it is of our machine) and heap_mix run again.
  auto files = summaries(dir, "a.");
  ASSERT_EQ(files.size(), same_machine("/bin/true", HOST_LIBRARY) ? 4u : 3u) << read_file(dir.file("out"));
  int allocating = 0;
  for (const auto& f : files) {
    expect_clean(f, false);
    if (number(read_summary(f), "allocated_4001") > 0) ++allocating;
  }
  EXPECT_EQ(allocating, 3);
}

}  // namespace
