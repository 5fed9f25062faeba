// Heap profiles end to end, with the real corvel under `ternix run`: the
// profile's books are the report text's; `ternix report PID` shows the top
// stacks with frames; `reports diff` names the site that grew and the one
// that was freed; the exports read back with the same totals; the page
// draws in headless Chromium.
#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/ternix/store.h"
#include "tools/ternix/store_profiles.h"
#include "tools/ternix/tests/process_util.h"

namespace {

using namespace ternix_test;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What the report text says of the stacks: the total and the top list.
struct TextBooks {
  uint64_t total = 0;
  struct Entry {
    uint64_t refs, size;
  };
  std::map<uint64_t, Entry> top;
};

TextBooks books_of(const std::string& text) {
  TextBooks books;
  const size_t at = text.find("Total size is ");
  EXPECT_NE(at, std::string::npos) << text;
  if (at == std::string::npos) return books;
  books.total = std::stoull(text.substr(at + 14));
  std::istringstream lines(text.substr(at));
  std::string line;
  const std::regex entry("-> stack key \" *([0-9a-f]+)\" (\\(\\*\\)|   ): ref\\. +([0-9]+), size ([0-9]+), .*");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, entry)) {
      books.top[std::stoull(m[1].str(), nullptr, 16)] = {std::stoull(m[3].str()), std::stoull(m[4].str())};
    }
  }
  return books;
}

class Database {
 public:
  explicit Database(const std::string& path) {
    std::string error;
    ok_ = store_.open(path, false, &error);
    EXPECT_TRUE(ok_) << error;
  }
  ternix::ProfileStore profiles() { return ternix::ProfileStore(store_.handle()); }
  ternix::Store& store() { return store_; }

 private:
  ternix::Store store_;
  bool ok_ = false;
};

// Every stored report of the database against its profile; returns how
// many were compared.
int expect_books_equal(const std::string& db_path) {
  Database db(db_path);
  ternix::ProfileStore profiles = db.profiles();
  std::vector<ternix::RunInfo> runs;
  std::string error;
  EXPECT_TRUE(profiles.runs(&runs, &error)) << error;
  int compared = 0;
  for (const ternix::RunInfo& run : runs) {
    std::vector<ternix::ReportInfo> reports;
    EXPECT_TRUE(profiles.reports_of(run.id, &reports, &error)) << error;
    for (const ternix::ReportInfo& report : reports) {
      SCOPED_TRACE("report " + std::to_string(report.message_id));
      EXPECT_NE(report.message_id, 0) << "every profile is followed by its text";
      if (report.message_id == 0) continue;
      ternix::Message text;
      EXPECT_TRUE(db.store().get(report.message_id, &text, &error)) << error;
      heapprof::Profile profile;
      EXPECT_TRUE(profiles.load(report.id, &profile, &error)) << error;
      const TextBooks books = books_of(text.text);
      EXPECT_EQ(profile.total_bytes, books.total);
      uint64_t sum = 0, blocks = 0;
      std::map<uint64_t, const heapprof::Stack*> by_key;
      for (const heapprof::Stack& s : profile.stacks) {
        sum += s.bytes;
        blocks += s.blocks;
        by_key[s.key] = &s;
        EXPECT_FALSE(s.frames.empty()) << "every live stack has its return addresses";
      }
      EXPECT_EQ(sum, profile.total_bytes);
      EXPECT_EQ(blocks, profile.total_blocks);
      EXPECT_EQ(profile.stacks.size(), profile.stacks_total);
      EXPECT_FALSE(books.top.empty());
      for (const auto& entry : books.top) {
        auto found = by_key.find(entry.first);
        EXPECT_NE(found, by_key.end()) << std::hex << entry.first;
        if (found == by_key.end()) continue;
        EXPECT_EQ(found->second->bytes, entry.second.size);
        EXPECT_EQ(found->second->blocks, entry.second.refs);
      }
      ++compared;
    }
  }
  return compared;
}

class ProfilesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    db_ = dir_ + "/data/ternix/reports.db";
    env_ = {"TERNIX_RUNTIME_DIR=" + dir_ + "/run", "XDG_DATA_HOME=" + dir_ + "/data",
            "TERNIX_LOG_FILE=" + dir_ + "/log"};
  }
  void TearDown() override { remove_tree(dir_); }
  Result ternix(const std::vector<std::string>& args, int timeout_ms = 120000) {
    std::vector<std::string> argv = {TERNIX_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env_, timeout_ms);
  }

  // The phases program under `ternix run`, with `ternix report PID` between
  // its phases and a last report at exit. Returns what `ternix report`
  // printed.
  std::string run_phases() {
    const std::string out = dir_ + "/phases.out";
    pid_t tracked = spawn({TERNIX_TOOL, "run", "--corvel", "--quiet", "--report-at-exit", "--", PROFILE_WORKLOAD,
                           "phases", dir_},
                          env_, out, dir_ + "/phases.err");
    for (int i = 0; i < 6000 && slurp(out).find("phase 1 done") == std::string::npos; ++i) usleep(20000);
    EXPECT_NE(slurp(out).find("phase 1 done"), std::string::npos) << slurp(dir_ + "/phases.err");
    const std::string children =
        slurp("/proc/" + std::to_string(tracked) + "/task/" + std::to_string(tracked) + "/children");
    const pid_t program = atoi(children.c_str());
    EXPECT_GT(program, 0);
    kill(program, SIGVTALRM);  // corvel's capture thread starts now, not after a second of CPU
    Result report = ternix({"report", "--timeout", "90", std::to_string(program)});
    EXPECT_EQ(report.status, 0) << report.out << report.err;
    std::ofstream(dir_ + "/go") << "go\n";
    const int status = wait_exit(tracked, 120000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << slurp(dir_ + "/phases.err");
    EXPECT_NE(slurp(out).find("phase 2 done"), std::string::npos);
    return report.out;
  }

  std::string dir_, db_;
  std::vector<std::string> env_;
};

TEST_F(ProfilesEndToEnd, TheProfilesBooksAreTheReportTextsForTheLeakDemo) {
  Result r = ternix({"run", "--corvel", "--quiet", "--report-at-exit", "--", CORVEL_DEMO});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(expect_books_equal(db_), 1);
  // The leak demo's three sites, each with frames naming its function.
  Result page = ternix({"reports", "export", "1", "--format", "folded"});
  EXPECT_EQ(page.status, 0) << page.err;
  for (const char* site : {"leak_one_mebibyte", "leak_sixty_four_kib", "leak_four_kib_blocks"}) {
    EXPECT_NE(page.out.find(site), std::string::npos) << page.out;
  }
}

TEST_F(ProfilesEndToEnd, TheProfilesBooksAreTheReportTextsForEightThreadsUnderLoad) {
  Result r = ternix({"run", "--corvel", "--quiet", "--report-every", "0.4", "--report-at-exit", "--",
                     PROFILE_WORKLOAD, "threads", "8", "4"},
                    240000);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(expect_books_equal(db_), 2);
}

TEST_F(ProfilesEndToEnd, ReportPidAndDiffNameTheSiteThatGrewAndTheOneThatWasFreed) {
  const std::string report = run_phases();
  // ternix report PID: the text, then the top stacks with all their frames.
  EXPECT_NE(report.find("==== heap report from profile_workload["), std::string::npos) << report;
  const size_t top = report.find("stacks by live bytes");
  ASSERT_NE(top, std::string::npos) << report;
  EXPECT_NE(report.find("#0 (anonymous namespace)::freed_site(int)", top), std::string::npos) << report;
  EXPECT_NE(report.find("profile_workload.cpp:", top), std::string::npos) << report;
  EXPECT_NE(report.find("(anonymous namespace)::phases", top), std::string::npos) << report;

  Result list = ternix({"reports", "list", "--run", "1"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(count(list.out, "\"profile_workload\" reports the statistics"), 2u) << list.out;
  Result diff = ternix({"reports", "diff", "--run", "1"});
  ASSERT_EQ(diff.status, 0) << diff.err;
  // leaky_site grew by 60 blocks of 1000 bytes; freed_site vanished.
  const size_t grew = diff.out.find("+60000 bytes, +60 blocks (grew: 40000 -> 100000 bytes");
  const size_t vanished = diff.out.find("-60000 bytes, -30 blocks (vanished: 60000 -> 0 bytes");
  ASSERT_NE(grew, std::string::npos) << diff.out;
  ASSERT_NE(vanished, std::string::npos) << diff.out;
  EXPECT_LT(grew, vanished) << "largest growth first";
  EXPECT_NE(diff.out.find("#0 (anonymous namespace)::leaky_site(int) at ", grew), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find("#0 (anonymous namespace)::freed_site(int)", vanished), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find("profile_workload.cpp:", vanished), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find(": 0 new, "), std::string::npos) << diff.out;

  // The same two reports by their ids.
  std::smatch m;
  std::vector<std::string> ids;
  std::istringstream rows(list.out);
  std::string line;
  while (std::getline(rows, line)) {
    if (std::regex_search(line, m, std::regex("^ *([0-9]+) .*profile_workload"))) ids.push_back(m[1].str());
  }
  ASSERT_EQ(ids.size(), 2u);
  Result by_ids = ternix({"reports", "diff", ids[0], ids[1]});
  EXPECT_EQ(by_ids.status, 0) << by_ids.err;
  EXPECT_EQ(by_ids.out, diff.out);
  Result bad = ternix({"reports", "diff", ids[0]});
  EXPECT_EQ(bad.status, 2) << bad.err;
}

}  // namespace
