// corvel's heap report and fennick's statistics on aarch64 have the same
// form as on x86_64: the same workload runs under `ternix run` in this
// build (emulated) and in the native build, and the two outputs agree line
// for line once numbers, addresses and machine names are set aside.
// Needs the native build (TERNIX_NATIVE_BUILD_DIR; scripts/aarch64.sh sets
// it when ./build exists); skipped without it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/aarch64/run_program.h"

namespace ternix::test {
namespace {

const std::string kBuildDir = TERNIX_BUILD_DIR;
const std::string kNativeBuildDir = TERNIX_NATIVE_BUILD_DIR;

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The same file in the native build.
std::string native(const std::string& path) {
  return kNativeBuildDir + path.substr(kBuildDir.size());
}

// A text's form: build folders, machine names, numbers, alignment and NaN
// signs set aside; a run of equal lines (the frames of one stack) counts once.
std::vector<std::string> form_of(std::string text, const std::string& build_dir) {
  for (size_t at; (at = text.find(build_dir)) != std::string::npos;) text.replace(at, build_dir.size(), "<build>");
  text = std::regex_replace(text, std::regex("(x86_64|aarch64)-linux-gnu"), "<triplet>");
  text = std::regex_replace(text, std::regex("-?\\bnan\\b"), "#");
  text = std::regex_replace(text, std::regex("0x[0-9a-fA-F]+"), "0x#");
  // Decimal and bare hexadecimal numbers (stack keys, code offsets, ages
  // such as "2s"), and the alignment blanks whose count follows their widths.
  text = std::regex_replace(text, std::regex("[0-9a-f]*[0-9][0-9a-f]*"), "#");
  text = std::regex_replace(text, std::regex("[ \\t]+"), " ");
  text = std::regex_replace(text, std::regex("\" #"), "\"#");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (lines.empty() || lines.back() != line) lines.push_back(line);
  }
  return lines;
}

std::string side_by_side(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::string out;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string left = i < a.size() ? a[i] : "";
    const std::string right = i < b.size() ? b[i] : "";
    out += (left == right ? "   " : "!! ") + left + "\n" + (left == right ? "" : "   " + right + "\n");
  }
  return out;
}

struct Output {
  std::string shown;  // what `ternix run` shows: the collector's display
  std::string log;    // the plug-ins' log lines
};

Output run_workload(const std::string& build_dir, const std::string& tool, const std::string& workload,
                    const std::vector<std::string>& run_options, const std::vector<std::string>& workload_args) {
  ScratchDir dir;
  std::vector<std::string> argv = {tool, "run", "--db", dir.file("reports.db")};
  argv.insert(argv.end(), run_options.begin(), run_options.end());
  argv.push_back("--");
  argv.push_back(workload);
  argv.insert(argv.end(), workload_args.begin(), workload_args.end());
  ProgramRun run = run_program(argv, {"TERNIX_LOG_FILE=" + dir.file("log"), "TERNIX_RUNTIME_DIR=" + dir.path(),
                                      "TERNIX_PROGNAME=report_workload", "TERNIX_LOG_LEVEL=I"});
  EXPECT_FALSE(run.timed_out) << build_dir;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << build_dir << ": " << describe_status(run.status) << "\n" << run.err;
  return {run.err, read_file(dir.file("log"))};
}

struct Case {
  const char* name;
  std::vector<std::string> run_options;
  std::vector<std::string> workload_args;
  const char* must_show;  // a line the output has to carry, so that empty outputs do not agree
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReportForms : public ::testing::TestWithParam<Case> {};

TEST_P(ReportForms, MatchTheNativeBuild) {
  const Case& c = GetParam();
  if (kNativeBuildDir.empty() || !exists(native(TERNIX_TOOL)) || !exists(native(TERNIX_WORKLOAD)))
    GTEST_SKIP() << "no native build to compare with (configure with -DTERNIX_NATIVE_BUILD_DIR=...)";

  Output arm = run_workload(kBuildDir, TERNIX_TOOL, TERNIX_WORKLOAD, c.run_options, c.workload_args);
  Output x86 = run_workload(kNativeBuildDir, native(TERNIX_TOOL), native(TERNIX_WORKLOAD), c.run_options,
                            c.workload_args);
  const std::string both = "--- aarch64:\n" + arm.shown + arm.log + "--- x86_64:\n" + x86.shown + x86.log;
  EXPECT_NE((arm.shown + arm.log).find(c.must_show), std::string::npos) << both;

  const auto arm_shown = form_of(arm.shown, kBuildDir), x86_shown = form_of(x86.shown, kNativeBuildDir);
  EXPECT_EQ(arm_shown, x86_shown) << "what ternix run shows, aarch64 first:\n" << side_by_side(arm_shown, x86_shown);
  const auto arm_log = form_of(arm.log, kBuildDir), x86_log = form_of(x86.log, kNativeBuildDir);
  EXPECT_EQ(arm_log, x86_log) << "the log, aarch64 first:\n" << side_by_side(arm_log, x86_log);
}

INSTANTIATE_TEST_SUITE_P(
    Aarch64, ReportForms,
    ::testing::Values(Case{"CorvelReport", {"--corvel", "--report-at-exit"}, {}, "report_workload"},
                      Case{"FennickStatistics", {"--fennick"}, {"--stats-signal"}, "UAF-tracking over"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ternix::test
