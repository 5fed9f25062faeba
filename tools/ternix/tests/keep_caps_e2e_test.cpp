// Programs that give up root while keeping or narrowing capabilities on
// their own thread (setpriv, capability-aware daemons), and a threaded one
// that drops the ordinary way: under corvel, fennick or both they end as
// they do without the tools (glibc makes every thread take each uid or gid
// change and aborts when the threads' results differ), and no thread of
// the tools keeps a uid or capability the program gave up (also in a
// forked child, whose threads of the tools are its own).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/ternix/tests/process_util.h"

namespace {

using namespace ternix_test;

// What the program under setpriv shows: who it is and what it may do.
constexpr char kShowPrivileges[] = "id; grep -E '^(Cap|NoNewPrivs)' /proc/self/status";

struct ProgramCase {
  const char* name;
  std::vector<std::string> argv;
};

const std::vector<ProgramCase>& program_cases() {
  static const std::vector<ProgramCase> cases = {
      {"setpriv clearing the groups",
       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", kShowPrivileges}},
      {"setpriv keeping the groups, no inheritable capabilities",
       {"setpriv", "--reuid=65534", "--regid=65534", "--keep-groups", "--inh-caps=-all", "sh", "-c", kShowPrivileges}},
      {"setpriv with securebits set first",
       {"setpriv", "--securebits=+no_setuid_fixup,+noroot", "--reuid=65534", "--regid=65534", "--clear-groups", "sh",
        "-c", kShowPrivileges}},
      {"setpriv keeping an ambient capability",
       {"setpriv", "--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service", "--reuid=65534",
        "--regid=65534", "--clear-groups", "sh", "-c", kShowPrivileges}},
      {"capabilities kept across the uid change, then narrowed", {KEEP_CAPS_DROP, "keep"}},
      {"threads of the program's own, the ordinary drop", {KEEP_CAPS_DROP, "threads"}},
      {"capabilities kept in a forked child", {KEEP_CAPS_DROP, "fork"}},
  };
  return cases;
}

struct ToolSetup {
  const char* name;
  std::vector<std::string> options;
};

const std::vector<ToolSetup>& setups() {
  static const std::vector<ToolSetup> list = {
      {"corvel", {"--corvel"}},
      // The capture thread still waits for its start-up share of CPU time.
      {"corvel before it serves", {"--corvel", "--set", "persist.corvel.start_cpu_ms=60000"}},
      {"fennick", {"--fennick"}},
      {"both", {"--corvel", "--fennick"}},
  };
  return list;
}

class KeepCaps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the programs under test give up root";
    dir_ = make_temp_dir();
    env_ = {"TERNIX_RUNTIME_DIR=" + dir_ + "/run", "XDG_DATA_HOME=" + dir_ + "/data",
            "TERNIX_PROPERTY_FILE=" + dir_ + "/props", "TERNIX_LOG_FILE=" + dir_ + "/log"};
#ifdef TERNIX_UNDER_EMULATOR
    // qemu-user's own threads keep their ids: only the ends compare.
    env_.push_back("KEEP_CAPS_DROP_EMULATED=1");
#endif
  }
  void TearDown() override {
    if (!dir_.empty()) remove_tree(dir_);
  }

  std::string dir_;
  std::vector<std::string> env_;
};

TEST_F(KeepCaps, EndsAsWithoutTheTools) {
  for (const ProgramCase& program : program_cases()) {
    const Result plain = run(program.argv, env_, 120000);
    ASSERT_EQ(plain.status, 0) << program.name << ": " << plain.out << plain.err;
    for (const ToolSetup& setup : setups()) {
      SCOPED_TRACE(std::string(program.name) + " under " + setup.name);
      std::vector<std::string> args = {TERNIX_TOOL, "run", "--quiet"};
      args.insert(args.end(), setup.options.begin(), setup.options.end());
      args.push_back("--");
      args.insert(args.end(), program.argv.begin(), program.argv.end());
      const Result tools = run(args, env_, 120000);
      EXPECT_EQ(tools.status, plain.status) << tools.err << slurp(dir_ + "/log");
      EXPECT_EQ(tools.out, plain.out) << tools.err;
      EXPECT_EQ(tools.err.find("but the main thread"), std::string::npos) << tools.err;
    }
  }
}

}  // namespace
