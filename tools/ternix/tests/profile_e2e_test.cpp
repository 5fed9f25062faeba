// Heap profiles end to end, with the real corvel under `ternix run`: the
// profile's books are the report text's; `ternix report PID` shows the top
// stacks with frames; `reports diff` names the site that grew and the one
// that was freed; the exports read back with the same totals; the page
// draws in headless Chromium.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <zlib.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "reporter/wire.h"
#include "tools/ternix/store.h"
#include "tools/ternix/store_profiles.h"
#include "tools/ternix/tests/process_util.h"

namespace {

using namespace ternix_test;

// What the report text says of the stacks: the total and the top list.
struct TextBooks {
  // Stays 0 when the text has no total; books_of has then already recorded a test failure.
  uint64_t total = 0;
  struct Entry {
    uint64_t refs, size;
  };
  // Keyed by the stack key as a number, so a key padded with spaces in the text still matches the
  // same key in the stored profile.
  std::map<uint64_t, Entry> top;
};

// Parses the first report found in `text`. The total is read 14 characters on, the length of
// "Total size is ", and std::stoull stops at the first character that is not a digit. Without that
// phrase the result is empty and the failure is recorded with EXPECT, because ASSERT cannot be
// used in a function that returns a value.
TextBooks books_of(const std::string& text) {
  TextBooks books;
  const size_t at = text.find("Total size is ");
  EXPECT_NE(at, std::string::npos) << text;
  if (at == std::string::npos) return books;
  books.total = std::stoull(text.substr(at + 14));
  std::istringstream lines(text.substr(at));
  std::string line;
  // Group 1 is the key in hex, group 2 a marker or three blanks, group 3 the block count and group
  // 4 the bytes. A line such as `-> stack key "  1a2b" (*): ref.   5, size 500, x` becomes
  // top[0x1a2b] = {5, 500}. The whole line has to match, so a prefix before the arrow or a missing
  // comma after the size drops the entry.
  const std::regex entry("-> stack key \" *([0-9a-f]+)\" (\\(\\*\\)|   ): ref\\. +([0-9]+), size ([0-9]+), .*");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, entry)) {
      books.top[std::stoull(m[1].str(), nullptr, 16)] = {std::stoull(m[3].str()), std::stoull(m[4].str())};
    }
  }
  return books;
}

// Opens the report database directly, past the command line, so that a test can compare what is
// stored with what the tool prints. A failed open is recorded as a test failure but does not stop
// the test. The ProfileStore from profiles() works on the handle of store_, so keep the Database
// alive as long as it is in use.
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
      // A process may end between a report's profile and its text (a report
      // under way when the exit report was delivered): such a profile is
      // kept without a text to compare with.
      if (report.message_id == 0) continue;
      // Two numberings meet here: the text is fetched by message_id, the profile by the report's
      // own id. Mixing them up would compare unrelated reports.
      ternix::Message text;
      EXPECT_TRUE(db.store().get(report.message_id, &text, &error)) << error;
      heapprof::Profile profile;
      EXPECT_TRUE(profiles.load(report.id, &profile, &error)) << error;
      const TextBooks books = books_of(text.text);
      EXPECT_EQ(profile.total_bytes, books.total);
      uint64_t sum = 0, blocks = 0;
      // The pointers lead into profile.stacks, which must not change while this map is in use.
      std::map<uint64_t, const heapprof::Stack*> by_key;
      for (const heapprof::Stack& s : profile.stacks) {
        sum += s.bytes;
        blocks += s.blocks;
        by_key[s.key] = &s;
        EXPECT_FALSE(s.frames.empty()) << "every live stack has its return addresses";
      }
      // The per-stack figures have to add up to the profile's own totals, and the number of stacks
      // has to equal stacks_total, so a profile that lost stacks on its way into the database
      // fails here.
      EXPECT_EQ(sum, profile.total_bytes);
      EXPECT_EQ(blocks, profile.total_blocks);
      EXPECT_EQ(profile.stacks.size(), profile.stacks_total);
      EXPECT_FALSE(books.top.empty());
      // The check goes from the text to the profile and not back: the text has only a top list, so
      // a stack found in the profile alone is no error.
      for (const auto& entry : books.top) {
        auto found = by_key.find(entry.first);
        EXPECT_NE(found, by_key.end()) << std::hex << entry.first;
        // EXPECT_NE does not leave the loop, so this keeps the end iterator from being
        // dereferenced.
        if (found == by_key.end()) continue;
        EXPECT_EQ(found->second->bytes, entry.second.size);
        EXPECT_EQ(found->second->blocks, entry.second.refs);
      }
      ++compared;
    }
  }
  // Callers check this count, since a database without runs or reports would pass through the
  // loops without a single comparison.
  return compared;
}

// Gives each test a new folder with its own runtime directory, database and log. db_ is where the
// tool keeps its database under the XDG_DATA_HOME set in env_, so tests can open the file that
// `ternix run` filled without passing --db. Since the database starts empty, the tests can refer
// to the first run and the first report as 1.
class ProfilesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    db_ = dir_ + "/data/ternix/reports.db";
    env_ = {"TERNIX_RUNTIME_DIR=" + dir_ + "/run", "XDG_DATA_HOME=" + dir_ + "/data",
            "TERNIX_LOG_FILE=" + dir_ + "/log"};
  }
  void TearDown() override { remove_tree(dir_); }
  // Runs the tool to its end and captures its output. The status is the exit code, 128 plus the
  // signal number, or -1 when the time ran out.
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
    // Started with spawn and not with run, because the report has to be asked for while the
    // program is still alive.
    pid_t tracked = spawn({TERNIX_TOOL, "run", "--corvel", "--quiet", "--report-at-exit", "--", PROFILE_WORKLOAD,
                           "phases", dir_},
                          env_, out, dir_ + "/phases.err");
    // Polls for up to 6000 x 20 ms, two minutes. The line also proves that the child has passed
    // its exec, so the pid read next belongs to the workload.
    for (int i = 0; i < 6000 && slurp(out).find("phase 1 done") == std::string::npos; ++i) usleep(20000);
    EXPECT_NE(slurp(out).find("phase 1 done"), std::string::npos) << slurp(dir_ + "/phases.err");
    const std::string children =
        slurp("/proc/" + std::to_string(tracked) + "/task/" + std::to_string(tracked) + "/children");
    // `tracked` is the ternix process; the report needs the pid of its child. The proc file lists
    // pids separated by blanks and atoi takes the first; an empty file gives 0, which the next
    // check catches.
    const pid_t program = atoi(children.c_str());
    EXPECT_GT(program, 0);
    // Under ternix run corvel's capture thread serves from the start.
    Result report = ternix({"report", "--timeout", "90", std::to_string(program)});
    EXPECT_EQ(report.status, 0) << report.out << report.err;
    // Written only after the report has come back, so that the first report shows the heap as
    // phase 1 left it. The temporary stream is closed at the end of the statement, which puts the
    // line in the file.
    std::ofstream(dir_ + "/go") << "go\n";
    const int status = wait_exit(tracked, 120000);
    // wait_exit returns a raw wait status, or -1 after killing an overdue process. WIFEXITED is
    // false for -1, so a hang fails here too.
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
  // The only report asked for is the one at exit, hence exactly one comparison.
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
  // A lower bound, because the number of periodic reports depends on how fast the machine is; two
  // means that at least one came besides a single report.
  EXPECT_GE(expect_books_equal(db_), 2);
}

TEST_F(ProfilesEndToEnd, ReportPidAndDiffNameTheSiteThatGrewAndTheOneThatWasFreed) {
  const std::string report = run_phases();
  // ternix report PID: the text, then the top stacks with all their frames.
  EXPECT_NE(report.find("==== heap report from profile_workload["), std::string::npos) << report;
  // The searches below start at this heading, so a name in the report text before it cannot
  // satisfy them.
  const size_t top = report.find("stacks by live bytes");
  ASSERT_NE(top, std::string::npos) << report;
  EXPECT_NE(report.find("#0 (anonymous namespace)::freed_site(int)", top), std::string::npos) << report;
  EXPECT_NE(report.find("profile_workload.cpp:", top), std::string::npos) << report;
  EXPECT_NE(report.find("(anonymous namespace)::phases", top), std::string::npos) << report;

  Result list = ternix({"reports", "list", "--run", "1"});
  ASSERT_EQ(list.status, 0) << list.err;
  // One report comes from `ternix report` between the phases, the other from the exit of the
  // program.
  EXPECT_EQ(occurrences(list.out, "\"profile_workload\" reports the statistics"), 2u) << list.out;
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
    // Takes the leading number of each row that names the workload; headings and other rows do not
    // match.
    if (std::regex_search(line, m, std::regex("^ *([0-9]+) .*profile_workload"))) ids.push_back(m[1].str());
  }
  ASSERT_EQ(ids.size(), 2u);
  Result by_ids = ternix({"reports", "diff", ids[0], ids[1]});
  EXPECT_EQ(by_ids.status, 0) << by_ids.err;
  // Identical output also requires that the list gives the two reports in the order in which `diff
  // --run` compares them, since swapping them would turn growth into shrinkage.
  EXPECT_EQ(by_ids.out, diff.out);
  // A single id leaves nothing to compare with and has to be refused as a usage error, status 2.
  Result bad = ternix({"reports", "diff", ids[0]});
  EXPECT_EQ(bad.status, 2) << bad.err;
}


// A reader of the protobuf wire format, enough for pprof's messages:
// fields by number, varints (also packed), length-delimited bytes.
struct PbField {
  int number;
  int type;
  uint64_t value;      // type 0
  std::string bytes;   // type 2
};

// Reads one varint at *at and moves *at past it. Each byte carries seven bits, lowest group first,
// and its high bit says that more follow: AC 02 gives 0x2c + (2 << 7) = 300. Returns false when
// the input ends inside a number or ten bytes pass without a last one; *out is then unchanged, but
// *at has moved.
bool pb_varint(const std::string& in, size_t* at, uint64_t* out) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64 && *at < in.size(); shift += 7) {
    const uint8_t b = static_cast<uint8_t>(in[(*at)++]);
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      *out = v;
      return true;
    }
  }
  return false;
}

// Splits one message into its fields, in their order in the input. A key holds the field number
// above three bits of wire type: 0x0a is field 1, type 2. Nested messages stay as raw bytes, which
// callers pass to pb_fields again. Parsing stops at the first field it cannot read and returns
// those before it.
std::vector<PbField> pb_fields(const std::string& in) {
  std::vector<PbField> out;
  size_t at = 0;
  while (at < in.size()) {
    uint64_t key;
    if (!pb_varint(in, &at, &key)) break;
    PbField f{int(key >> 3), int(key & 7), 0, ""};
    if (f.type == 0) {
      if (!pb_varint(in, &at, &f.value)) break;
    } else if (f.type == 2) {
      uint64_t size;
      // Compared by subtraction because `at + size` could wrap around for a huge size; `at` is
      // never beyond the end, so the difference cannot go below zero.
      if (!pb_varint(in, &at, &size) || size > in.size() - at) break;
      f.bytes = in.substr(at, size);
      at += size;
    } else {
      // The fixed-width types are not handled: their length is not decoded here, so the fields
      // after one could not be found.
      ADD_FAILURE() << "unexpected wire type " << f.type;
      break;
    }
    out.push_back(f);
  }
  EXPECT_EQ(at, in.size()) << "the message ends where its last field does";
  return out;
}

// A repeated varint field, packed or not.
std::vector<uint64_t> pb_numbers(const std::vector<PbField>& fields, int number) {
  std::vector<uint64_t> out;
  for (const PbField& f : fields) {
    if (f.number != number) continue;
    if (f.type == 0) {
      out.push_back(f.value);
    } else {
      // Packed form: the values follow one another inside a single length-delimited field, without
      // keys of their own.
      size_t at = 0;
      uint64_t v;
      while (at < f.bytes.size() && pb_varint(f.bytes, &at, &v)) out.push_back(v);
    }
  }
  return out;
}

// For fields that occur once. A missing field reads as 0, as protobuf leaves out default values,
// and of repeated occurrences the last one counts.
uint64_t pb_number(const std::vector<PbField>& fields, int number) {
  std::vector<uint64_t> all = pb_numbers(fields, number);
  return all.empty() ? 0 : all.back();
}

// Inflates a complete stream held in memory. 15 is the largest window and the added 32 makes zlib
// detect a gzip or zlib header by itself. Each pass appends what was written to the buffer, its
// size less avail_out. Cut input ends the loop with an error code instead of Z_STREAM_END and so
// fails the check.
std::string gunzip(const std::string& in) {
  z_stream z = {};
  EXPECT_EQ(inflateInit2(&z, 15 + 32), Z_OK);
  std::string out;
  char buffer[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END) << "a whole gzip stream";
  inflateEnd(&z);
  return out;
}

TEST_F(ProfilesEndToEnd, ExportsReadBackWithTheProfilesTotals) {
  Result r = ternix({"run", "--corvel", "--quiet", "--report-at-exit", "--", CORVEL_DEMO});
  ASSERT_EQ(r.status, 0) << r.err;
  heapprof::Profile profile;
  {
    // The scope closes this connection before the export commands open the same database from
    // their own processes.
    Database db(db_);
    ternix::ReportInfo info;
    std::string error;
    ternix::ProfileStore profiles = db.profiles();
    ASSERT_TRUE(profiles.report_of_message(1, &info, &error)) << error;
    ASSERT_TRUE(profiles.load(info.id, &profile, &error)) << error;
  }
  // One mebibyte, which the demo leaks at one site alone; it keeps the comparisons below from
  // passing on an empty profile.
  ASSERT_GT(profile.total_bytes, 1048576u);

  // pprof: gzip, then the Profile message.
  Result pprof = ternix({"reports", "export", "1", "--format", "pprof", "-o", dir_ + "/heap.pb.gz"});
  ASSERT_EQ(pprof.status, 0) << pprof.err;
  const std::vector<PbField> top = pb_fields(gunzip(slurp(dir_ + "/heap.pb.gz")));
  std::vector<std::string> strings;
  for (const PbField& f : top) {
    // Names in the other messages are indexes into this table, so its entries must keep their
    // order.
    if (f.number == 6) strings.push_back(f.bytes);
  }
  ASSERT_FALSE(strings.empty());
  // The pprof format reserves index 0 for the empty string, so that an unset name reads as empty.
  EXPECT_EQ(strings[0], "");
  // An index outside the table yields a text that no expectation matches, so it fails a check
  // instead of reading past the vector.
  auto text = [&](uint64_t i) { return i < strings.size() ? strings[i] : std::string("<bad index>"); };
  std::vector<std::string> types;
  // Filled in a first pass over all fields, keyed by id, because samples may come in the message
  // before the locations, functions and strings they refer to. The samples are followed in a
  // second pass.
  std::map<uint64_t, std::vector<PbField>> mappings, locations, functions;
  uint64_t space = 0, objects = 0;
  size_t samples = 0;
  for (const PbField& f : top) {
    if (f.number == 1) {
      auto vt = pb_fields(f.bytes);
      types.push_back(text(pb_number(vt, 1)) + "/" + text(pb_number(vt, 2)));
    } else if (f.number == 3) {
      auto m = pb_fields(f.bytes);
      mappings[pb_number(m, 1)] = m;
    } else if (f.number == 4) {
      auto l = pb_fields(f.bytes);
      locations[pb_number(l, 1)] = l;
    } else if (f.number == 5) {
      auto fn = pb_fields(f.bytes);
      functions[pb_number(fn, 1)] = fn;
    }
  }
  // The order counts too: it says that the first value of every sample is bytes and the second is
  // blocks.
  EXPECT_EQ(types, (std::vector<std::string>{"inuse_space/bytes", "inuse_objects/count"}));
  bool named_leak = false;
  for (const PbField& f : top) {
    if (f.number != 2) continue;
    auto sample = pb_fields(f.bytes);
    std::vector<uint64_t> values = pb_numbers(sample, 2);
    ASSERT_EQ(values.size(), 2u);
    space += values[0];
    objects += values[1];
    ++samples;
    for (uint64_t id : pb_numbers(sample, 1)) {
      // Checked before the lookup, because operator[] would quietly add an empty location for an
      // unknown id.
      ASSERT_EQ(locations.count(id), 1u) << "location " << id;
      const auto& location = locations[id];
      const uint64_t mapping = pb_number(location, 2);
      // Mapping 0 means that the location belongs to no known mapping. Otherwise the mapping must
      // exist and not be empty, and the address must not lie before its start.
      if (mapping != 0) {
        ASSERT_EQ(mappings.count(mapping), 1u);
        EXPECT_LT(pb_number(mappings[mapping], 2), pb_number(mappings[mapping], 3));
        EXPECT_GE(pb_number(location, 3), pb_number(mappings[mapping], 2));
      }
      // Walks the raw fields instead of using pb_number, since one address can have several line
      // entries, one for each function inlined there.
      for (const PbField& line : location) {
        if (line.number != 4) continue;
        auto l = pb_fields(line.bytes);
        const uint64_t function = pb_number(l, 1);
        ASSERT_EQ(functions.count(function), 1u);
        if (text(pb_number(functions[function], 2)) == "leak_one_mebibyte") {
          named_leak = true;
          EXPECT_NE(text(pb_number(functions[function], 4)).find("corvel_leak_demo.cpp"), std::string::npos);
          EXPECT_GT(pb_number(l, 2), 0u) << "a line number";
        }
      }
    }
  }
  EXPECT_EQ(space, profile.total_bytes);
  EXPECT_EQ(objects, profile.total_blocks);
  EXPECT_EQ(samples, profile.stacks.size());
  EXPECT_TRUE(named_leak);
  bool exe_has_build_id = false;
  for (auto& m : mappings) {
    if (text(pb_number(m.second, 5)).find("corvel_leak_demo") != std::string::npos) {
      // Forty characters are 20 bytes in hex, the length of a SHA-1 build ID.
      exe_has_build_id = text(pb_number(m.second, 6)).size() == 40;
    }
  }
  EXPECT_TRUE(exe_has_build_id);
  // Go's pprof reads it too, where Go is installed (it is not a dependency).
  if (access("/usr/bin/go", X_OK) == 0) {
    // HOME and the two cache paths point into the test's folder, so Go leaves nothing behind in
    // the user's own.
    Result go = run({"/usr/bin/go", "tool", "pprof", "-top", "-sample_index=inuse_space", dir_ + "/heap.pb.gz"},
                    {"HOME=" + dir_, "GOCACHE=" + dir_ + "/gocache", "PPROF_TMPDIR=" + dir_}, 180000);
    EXPECT_EQ(go.status, 0) << go.err;
    EXPECT_NE(go.out.find("leak_one_mebibyte"), std::string::npos) << go.out;
    EXPECT_NE(go.out.find("Type: inuse_space"), std::string::npos) << go.out;
  }

  // Folded stacks: their bytes add up to the profile's.
  Result folded = ternix({"reports", "export", "1", "--format", "folded"});
  ASSERT_EQ(folded.status, 0) << folded.err;
  uint64_t folded_total = 0;
  size_t lines = 0;
  std::istringstream in(folded.out);
  std::string line;
  while (std::getline(in, line)) {
    // The byte count follows the last blank. Searching from the end matters because frame names
    // can contain blanks themselves, as in "(anonymous namespace)".
    folded_total += std::stoull(line.substr(line.rfind(' ') + 1));
    ++lines;
  }
  EXPECT_EQ(folded_total, profile.total_bytes);
  EXPECT_EQ(lines, profile.stacks.size());

  Result json = ternix({"reports", "export", "1", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"total_bytes\": " + std::to_string(profile.total_bytes)), std::string::npos);
  // The key is written once per stack, so counting it counts the exported stacks.
  EXPECT_EQ(occurrences(json.out, "\"key\": "), profile.stacks.size());
  Result wrong = ternix({"reports", "export", "1", "--format", "svg"});
  EXPECT_EQ(wrong.status, 2);
}

// The page of a run with two reports, in headless Chromium: the script ran
// without error and drew the chart and the flame graph; a screenshot is
// left beside the test for people.
TEST_F(ProfilesEndToEnd, ThePageDrawsInHeadlessChromium) {
  const char* browser = nullptr;
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (access(candidate, X_OK) == 0) browser = candidate;
  }
  if (browser == nullptr) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  // Called for the two reports it leaves in the database; the text it returns is not needed here.
  run_phases();
  const std::string page = dir_ + "/page.html";
  Result html = ternix({"reports", "html", "--run", "1", "-o", page});
  ASSERT_EQ(html.status, 0) << html.err;
  const std::string source = slurp(page);
  // The first plain address in the page must be the SVG namespace, a name that browsers do not
  // load.
  EXPECT_EQ(source.find("http://"), source.find("http://www.w3.org/2000/svg")) << "nothing to fetch";
  EXPECT_EQ(source.find("https://"), std::string::npos);
  EXPECT_EQ(source.find(" src="), std::string::npos);

  std::vector<std::string> args = {browser, "--headless", "--disable-gpu", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--user-data-dir=" + dir_ + "/chromium",
                                   "--window-size=1000,1400"};
  // Chromium refuses to start as root with its sandbox on, as happens in containers.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  std::vector<std::string> dom = args;
  // Prints the document after its scripts have run, so elements that the script drew can be found
  // in the output.
  dom.push_back("--dump-dom");
  dom.push_back("file://" + page);
  Result shown = run(dom, {}, 180000);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("data-drawn=\"yes\""), std::string::npos) << "the script ran to its end\n" << shown.out;
  // Equal positions mean that the first mention of script-error, if there is one, is the one
  // followed by a brace; an earlier mention makes them differ.
  EXPECT_EQ(shown.out.find("script-error"), shown.out.find("script-error {")) << shown.out;
  EXPECT_NE(shown.out.find("<polyline id=\"growth\""), std::string::npos) << "the chart";
  EXPECT_GE(occurrences(shown.out, "<circle"), 2u) << "one point per report";
  const size_t flame = shown.out.find("<svg id=\"flame\"");
  ASSERT_NE(flame, std::string::npos);
  // Counted from the start of the flame graph, so rectangles drawn before it do not help to reach
  // four.
  EXPECT_GE(occurrences(shown.out.substr(flame), "<rect"), 4u) << "the flame graph";
  EXPECT_NE(shown.out.find("leaky_site", flame), std::string::npos);

  char cwd[4096];
  // Goes to the working directory and not to dir_, which TearDown removes.
  const std::string screenshot = std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/profile_page.png";
  std::vector<std::string> shot = args;
  shot.push_back("--screenshot=" + screenshot);
  shot.push_back("file://" + page);
  Result taken = run(shot, {}, 180000);
  EXPECT_EQ(taken.status, 0) << taken.err;
  struct stat info;
  EXPECT_EQ(stat(screenshot.c_str(), &info), 0);
  printf("screenshot of the page: %s\n", screenshot.c_str());
}


// Builds one message as a client sends it: the raw header, the name "app", then the text. The 3
// has to stay equal to the length of "app", and the text length is taken from `text` itself, so
// even a shortened payload gives a well-formed frame.
std::string wire_frame(int level, const std::string& text) {
  ternix::WireHeader header;
  ternix::wire_fill_header(&header, level, 4242, 4243, 1766052000000000ull, 3, text.size());
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + "app" + text;
}

// The collector keeps a profile and ties it to the report text that follows
// it on the connection; a damaged profile is dropped with a log line, and
// the peer and its next messages are served as before.
TEST_F(ProfilesEndToEnd, TheCollectorStoresProfilesAndDropsDamagedOnes) {
  const std::string sockets = dir_ + "/sockets";
  pid_t collector = spawn({TERNIX_TOOL, "collect", "--socket-dir", sockets, "--db", db_, "--quiet"}, {},
                          dir_ + "/collect.out", dir_ + "/collect.err");
  const std::string path = sockets + "/data_localsocket_quorvendal_native_socket";
  // The collector creates the socket some time after spawn returns; connecting earlier would fail.
  ASSERT_TRUE(wait_for_file(path)) << slurp(dir_ + "/collect.err");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  heapprof::ProfileHead head;
  head.pid = 4242;
  head.process_start_us = 1766050000000000ull;
  head.time_us = 1766052000000000ull;
  head.progname = "app";
  const uint64_t ret[] = {0x1234};
  const std::string good = heapprof::encode_profile(head, {}, {{0xabc, 500, 5, 0, 1, ret}}, 1 << 20);
  // Five frames in one stream. The first profile lacks its last 3 bytes, but its header states the
  // shortened length, so only the profile is damaged and the next frame is still found. The first
  // report text must therefore stay without a profile. The good profile is followed by an ordinary
  // line and only then by its report, so the collector has to hold it past a message that is not a
  // report.
  std::string bytes = wire_frame(heapprof::kProfileLevel, good.substr(0, good.size() - 3)) +  // cut short
                      wire_frame(6, "a report without its profile") +
                      wire_frame(heapprof::kProfileLevel, good) + wire_frame(5, "a line") +
                      wire_frame(6, "the report of the profile");
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  close(fd);
  // Sent right after the close, so the collector may not have read everything yet; the checks
  // below need it to store what was sent before it exits with 0.
  kill(collector, SIGTERM);
  EXPECT_EQ(wait_exit(collector), 0);
  EXPECT_NE(slurp(dir_ + "/collect.err").find("dropped a heap profile of pid"), std::string::npos)
      << slurp(dir_ + "/collect.err");

  Database db(db_);
  ternix::ProfileStore profiles = db.profiles();
  std::vector<ternix::RunInfo> runs;
  std::string error;
  ASSERT_TRUE(profiles.runs(&runs, &error)) << error;
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].pid, getpid()) << "the run is filed under the kernel's pid of its sender, not the one it names";
  std::vector<ternix::ReportInfo> reports;
  ASSERT_TRUE(profiles.reports_of(runs[0].id, &reports, &error));
  ASSERT_EQ(reports.size(), 1u);
  // The 500 bytes of the single stack in the good profile.
  EXPECT_EQ(reports[0].total_bytes, 500u);
  ternix::Message text;
  // Following message_id shows which text the profile was tied to: the last one, not the line or
  // the report before it.
  ASSERT_TRUE(db.store().get(reports[0].message_id, &text, &error)) << error;
  EXPECT_EQ(text.text, "the report of the profile");
  // The message keeps both pids: the real sender, which is this test, and the 4242 written in the
  // header.
  EXPECT_EQ(text.pid, getpid());
  EXPECT_TRUE(text.pid_claimed);
  EXPECT_EQ(text.claimed_pid, 4242);
  std::vector<ternix::Message> all;
  ASSERT_TRUE(db.store().list(ternix::MessageFilter(), &all, &error));
  // Of the five frames sent, two carried profiles, which leaves the two report texts and the line.
  EXPECT_EQ(all.size(), 3u) << "profiles are not messages";
}

}  // namespace
