/*
 * Saves decoded heap profiles in SQLite and rebuilds them from there. ProfileStore::add writes
 * from the top down (run, modules, report, then stacks with their samples), because later rows
 * carry the ids of earlier ones. Single runs and reports are read through the rows template, and
 * load combines those lookups with the module and stack tables to restore a whole profile. Nothing
 * here opens a transaction, so after a failure halfway the rows already written stay until the
 * caller rolls back. The tables must exist first, which is the work of add_profile_tables.
 */
#include "tools/ternix/store_profiles.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <unordered_map>

namespace ternix {
namespace {

// The UNIQUE constraints are what the upserts below name as conflict targets, so the two must
// change together. stack_samples has no rowid: its rows are stored in primary key order, which
// keeps all samples of one report next to each other for load. The column is spelled end_ because
// END is an SQL keyword.
constexpr char kTables[] =
    "CREATE TABLE IF NOT EXISTS runs("
    " id INTEGER PRIMARY KEY, pid INTEGER NOT NULL, start_us INTEGER NOT NULL,"
    " process TEXT NOT NULL, executable TEXT NOT NULL, cmdline BLOB NOT NULL,"
    " UNIQUE(pid, start_us));"
    "CREATE TABLE IF NOT EXISTS run_modules("
    " id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL REFERENCES runs(id),"
    " path TEXT NOT NULL, build_id TEXT NOT NULL, bias INTEGER NOT NULL,"
    " start INTEGER NOT NULL, end_ INTEGER NOT NULL,"
    " UNIQUE(run_id, path, build_id, bias));"
    "CREATE TABLE IF NOT EXISTS reports("
    " id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL REFERENCES runs(id),"
    " message_id INTEGER REFERENCES messages(id), time_us INTEGER NOT NULL,"
    " now_seconds INTEGER NOT NULL, total_bytes INTEGER NOT NULL, total_blocks INTEGER NOT NULL,"
    " stacks_total INTEGER NOT NULL, stacks_kept INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS reports_by_run ON reports(run_id, id);"
    "CREATE INDEX IF NOT EXISTS reports_by_message ON reports(message_id);"
    "CREATE TABLE IF NOT EXISTS stacks("
    " id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL REFERENCES runs(id),"
    " key INTEGER NOT NULL, depth INTEGER NOT NULL, frames TEXT NOT NULL,"
    " UNIQUE(run_id, key));"
    "CREATE TABLE IF NOT EXISTS stack_samples("
    " report_id INTEGER NOT NULL REFERENCES reports(id), stack_id INTEGER NOT NULL REFERENCES stacks(id),"
    " bytes INTEGER NOT NULL, blocks INTEGER NOT NULL, stamp INTEGER NOT NULL,"
    " PRIMARY KEY(report_id, stack_id)) WITHOUT ROWID;";

// One prepared statement; finalized when it goes.
class Statement {
 public:
  // A failed prepare leaves s_ null. Callers test ok() before they bind or step, and the
  // destructor may still run, since finalizing a null statement does nothing.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(s_); }
  // A copy would finalize the same statement twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return s_ != nullptr; }
  Statement& bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // SQLITE_TRANSIENT makes SQLite take its own copy at once, so a temporary such as the result of
  // frames_text may die before step() runs. The explicit size keeps bytes after a NUL.
  Statement& bind(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind_blob(int i, const std::string& v) {
    sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  int step() { return sqlite3_step(s_); }
  // Resetting alone would keep the old values bound. Clearing them too makes a parameter forgotten
  // in the next round NULL instead of a leftover from the previous row.
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
  // Reads the bytes with their length rather than as a C string, because cmdline has NUL bytes
  // inside. SQLite gives a null pointer for NULL and for an empty blob; both become an empty
  // string.
  std::string text(int c) const {
    const void* p = sqlite3_column_blob(s_, c);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, c)))
             : std::string();
  }
  std::string error(const char* what) const { return std::string(what) + ": " + sqlite3_errmsg(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

// Returns false in every case, so a caller can report and leave in one statement. The text comes
// from the connection, not the statement, so this also works when the statement was never
// prepared.
bool failed(const Statement& s, const char* what, std::string* error) {
  *error = s.error(what);
  return false;
}

// Puts the NUL between arguments and none after the last: {"a", "b"} becomes the three bytes a,
// NUL, b. split_argv relies on this.
std::string joined_argv(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out.push_back('\0');
    out += argv[i];
  }
  return out;
}

// The reverse of joined_argv. Text with n NULs gives n + 1 arguments, so "a" followed by one NUL
// comes back as {"a", ""} and a trailing empty argument survives. Empty text means no arguments.
std::vector<std::string> split_argv(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t at = 0;
  for (;;) {
    size_t nul = text.find('\0', at);
    out.push_back(text.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
    if (nul == std::string::npos) break;
    at = nul + 1;
  }
  return out;
}

// A process is recognized by pid and start time together. When its run is already there, the
// stored name, executable and arguments stay as the first profile gave them.
bool find_or_add_run(sqlite3* db, const heapprof::Profile& p, int64_t* run_id, std::string* error) {
  Statement find(db, "SELECT id FROM runs WHERE pid = ?1 AND start_us = ?2");
  if (!find.ok()) return failed(find, "finding the run", error);
  find.bind(1, p.pid).bind(2, static_cast<int64_t>(p.process_start_us));
  if (find.step() == SQLITE_ROW) {
    *run_id = find.i64(0);
    return true;
  }
  Statement add(db, "INSERT INTO runs(pid, start_us, process, executable, cmdline) VALUES(?1, ?2, ?3, ?4, ?5)");
  if (!add.ok()) return failed(add, "adding the run", error);
  // Unsigned 64-bit values are stored through a cast to int64_t, SQLite's only integer type, and
  // cast back on reading. The bits survive even when the top one is set, though SQL then shows and
  // sorts the value as negative.
  add.bind(1, p.pid).bind(2, static_cast<int64_t>(p.process_start_us)).bind(3, p.progname).bind(4, p.executable);
  add.bind_blob(5, joined_argv(p.argv));
  if (add.step() != SQLITE_DONE) return failed(add, "adding the run", error);
  *run_id = sqlite3_last_insert_rowid(db);
  return true;
}

// Appends one row id per module in the order of p.modules, so ids must come in empty for ids[i] to
// belong to p.modules[i]. frames_text indexes it that way.
bool module_ids(sqlite3* db, int64_t run_id, const heapprof::Profile& p, std::vector<int64_t>* ids,
                std::string* error) {
  // RETURNING gives no row for a conflict resolved by DO NOTHING. The DO UPDATE is there so that a
  // module already known also yields its id. Bias is part of the key, so one file loaded at two
  // biases has two rows.
  Statement add(db,
                "INSERT INTO run_modules(run_id, path, build_id, bias, start, end_) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"
                " ON CONFLICT(run_id, path, build_id, bias) DO UPDATE SET start = excluded.start"
                " RETURNING id");
  if (!add.ok()) return failed(add, "adding modules", error);
  for (const heapprof::Module& m : p.modules) {
    add.bind(1, run_id).bind(2, m.path).bind(3, heapprof::hex_of(m.build_id));
    add.bind(4, static_cast<int64_t>(m.bias)).bind(5, static_cast<int64_t>(m.start)).bind(6, static_cast<int64_t>(m.end));
    if (add.step() != SQLITE_ROW) return failed(add, "adding modules", error);
    ids->push_back(add.i64(0));
    // The first step returned the id; this one runs the statement to its end before it is reset
    // for the next module.
    add.step();
    add.reset();
  }
  return true;
}

// Writes frames with database ids in place of the profile's own indexes, which mean nothing
// outside that profile. With module_ids = {7, 9}, a location in module 1 at offset 0x1a2b becomes
// "9:1a2b", and one outside every module at 0x7f00 becomes "-:7f00".
std::string frames_text(const heapprof::Profile& p, const heapprof::Stack& s, const std::vector<int64_t>& module_ids) {
  std::string out;
  // Large enough for the longest word: 20 characters of a signed 64-bit id, a colon, 16
  // hexadecimal digits and the NUL make 38.
  char word[48];
  for (uint32_t f : s.frames) {
    const heapprof::Location& l = p.locations[f];
    if (l.module == heapprof::kNoModule) {
      snprintf(word, sizeof word, "-:%llx", static_cast<unsigned long long>(l.offset));
    } else {
      snprintf(word, sizeof word, "%lld:%llx", static_cast<long long>(module_ids[l.module]),
               static_cast<unsigned long long>(l.offset));
    }
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

}  // namespace

bool add_profile_tables(sqlite3* db, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, kTables, nullptr, nullptr, &message) != SQLITE_OK) {
    *error = std::string("adding the profile tables: ") + (message ? message : "unknown error");
    // The message was allocated by SQLite, so SQLite has to free it. It may be null, which
    // sqlite3_free accepts.
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool ProfileStore::add(const heapprof::Profile& p, int64_t* report_id, std::string* error) {
  int64_t run_id = 0;
  std::vector<int64_t> modules;
  if (!find_or_add_run(db_, p, &run_id, error) || !module_ids(db_, run_id, p, &modules, error)) return false;
  Statement report(db_,
                   "INSERT INTO reports(run_id, time_us, now_seconds, total_bytes, total_blocks, stacks_total,"
                   " stacks_kept) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!report.ok()) return failed(report, "adding the report", error);
  report.bind(1, run_id).bind(2, static_cast<int64_t>(p.time_us)).bind(3, p.now_seconds);
  report.bind(4, static_cast<int64_t>(p.total_bytes)).bind(5, static_cast<int64_t>(p.total_blocks));
  // stacks_total is the profile's own count, while stacks_kept is the number of stacks that came
  // with it and are stored below.
  report.bind(6, static_cast<int64_t>(p.stacks_total)).bind(7, static_cast<int64_t>(p.stacks.size()));
  if (report.step() != SQLITE_DONE) return failed(report, "adding the report", error);
  *report_id = sqlite3_last_insert_rowid(db_);

  // The update changes nothing; as with the modules, it only makes RETURNING deliver the id of a
  // stack the run already has. Its stored frames stay as first written, and each later report adds
  // just a sample that points to them.
  Statement stack(db_,
                  "INSERT INTO stacks(run_id, key, depth, frames) VALUES(?1, ?2, ?3, ?4)"
                  " ON CONFLICT(run_id, key) DO UPDATE SET depth = depth RETURNING id");
  // Should one profile hold the same key twice, both stacks get the same stack_id and the later
  // sample replaces the earlier one instead of failing on the primary key.
  Statement sample(db_, "INSERT OR REPLACE INTO stack_samples(report_id, stack_id, bytes, blocks, stamp)"
                        " VALUES(?1, ?2, ?3, ?4, ?5)");
  if (!stack.ok()) return failed(stack, "adding stacks", error);
  if (!sample.ok()) return failed(sample, "adding samples", error);
  for (const heapprof::Stack& s : p.stacks) {
    stack.bind(1, run_id).bind(2, static_cast<int64_t>(s.key)).bind(3, static_cast<int64_t>(s.frames.size()));
    stack.bind(4, frames_text(p, s, modules));
    if (stack.step() != SQLITE_ROW) return failed(stack, "adding stacks", error);
    // The id has to be read before the next step, which moves past the row.
    const int64_t stack_id = stack.i64(0);
    stack.step();
    stack.reset();
    sample.bind(1, *report_id).bind(2, stack_id).bind(3, static_cast<int64_t>(s.bytes));
    sample.bind(4, static_cast<int64_t>(s.blocks)).bind(5, s.stamp);
    if (sample.step() != SQLITE_DONE) return failed(sample, "adding samples", error);
    sample.reset();
  }
  return true;
}

// An UPDATE that matches no row also ends in SQLITE_DONE, so an unknown report_id counts as
// success.
bool ProfileStore::link_message(int64_t report_id, int64_t message_id, std::string* error) {
  Statement link(db_, "UPDATE reports SET message_id = ?2 WHERE id = ?1");
  if (!link.ok()) return failed(link, "linking a report", error);
  link.bind(1, report_id).bind(2, message_id);
  return link.step() == SQLITE_DONE || failed(link, "linking a report", error);
}

namespace {

// The column order is a contract with run_row, which reads by position. The same holds for
// kReportColumns and report_row.
constexpr char kRunColumns[] = "SELECT id, pid, start_us, process, executable, cmdline FROM runs";

RunInfo run_row(const Statement& s) {
  RunInfo r;
  r.id = s.i64(0);
  r.pid = static_cast<int>(s.i64(1));
  r.start_us = static_cast<uint64_t>(s.i64(2));
  r.process = s.text(3);
  r.executable = s.text(4);
  r.argv = split_argv(s.text(5));
  return r;
}

// COALESCE turns the NULL of an unlinked report into the 0 that ReportInfo uses for it.
constexpr char kReportColumns[] =
    "SELECT id, run_id, COALESCE(message_id, 0), time_us, total_bytes, total_blocks, stacks_total, stacks_kept"
    " FROM reports";

ReportInfo report_row(const Statement& s) {
  ReportInfo r;
  r.id = s.i64(0);
  r.run_id = s.i64(1);
  r.message_id = s.i64(2);
  r.time_us = static_cast<uint64_t>(s.i64(3));
  r.total_bytes = static_cast<uint64_t>(s.i64(4));
  r.total_blocks = static_cast<uint64_t>(s.i64(5));
  r.stacks_total = static_cast<uint64_t>(s.i64(6));
  r.stacks_kept = static_cast<uint64_t>(s.i64(7));
  return r;
}

// Runs one query and appends what make builds from each row. Rows read before an error stay in
// out. No match is a success with nothing appended, which the single-row lookups detect by an
// empty vector.
template <typename Row, typename Make>
bool rows(sqlite3* db, const std::string& sql, int64_t arg, Make make, std::vector<Row>* out, const char* what,
          std::string* error) {
  Statement s(db, sql.c_str());
  if (!s.ok()) return failed(s, what, error);
  // 0 means the query has no parameter. A lookup for id 0 therefore leaves ?1 unbound, hence NULL,
  // and a comparison with NULL matches no row. So report_of_message(0) does not find the unlinked
  // reports.
  if (arg != 0) s.bind(1, arg);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) out->push_back(make(s));
  return rc == SQLITE_DONE || failed(s, what, error);
}

// Parses one "MODULE:OFFSET" word of stacks.frames.
bool parse_frame(const char* word, int64_t* module, uint64_t* offset) {
  char* end = nullptr;
  // A word such as "-:7f00" has no module. It gets id 0, which no row has, since SQLite numbers
  // rows from 1, so load finds no index for it.
  if (word[0] == '-' && word[1] == ':') {
    *module = 0;
    word += 2;
  } else {
    *module = strtoll(word, &end, 10);
    // The word needs at least one digit and then a colon directly after the number: "9:1a2b"
    // passes, "9" and ":1a2b" don't.
    if (end == word || *end != ':') return false;
    word = end + 1;
  }
  *offset = strtoull(word, &end, 16);
  return end != word;
}

}  // namespace

bool ProfileStore::runs(std::vector<RunInfo>* out, std::string* error) {
  return rows(db_, std::string(kRunColumns) + " ORDER BY id", 0, run_row, out, "listing runs", error);
}

bool ProfileStore::run(int64_t run_id, RunInfo* out, std::string* error) {
  std::vector<RunInfo> found;
  // Clearing first lets the caller tell the two kinds of false apart: an empty error means there
  // is no such run, a filled one means the query failed.
  error->clear();
  if (!rows(db_, std::string(kRunColumns) + " WHERE id = ?1", run_id, run_row, &found, "reading a run", error)) {
    return false;
  }
  if (found.empty()) return false;
  *out = found[0];
  return true;
}

bool ProfileStore::reports_of(int64_t run_id, std::vector<ReportInfo>* out, std::string* error) {
  return rows(db_, std::string(kReportColumns) + " WHERE run_id = ?1 ORDER BY id", run_id, report_row, out,
              "listing reports", error);
}

bool ProfileStore::report(int64_t report_id, ReportInfo* out, std::string* error) {
  std::vector<ReportInfo> found;
  error->clear();
  if (!rows(db_, std::string(kReportColumns) + " WHERE id = ?1", report_id, report_row, &found, "reading a report",
            error)) {
    return false;
  }
  if (found.empty()) return false;
  *out = found[0];
  return true;
}

bool ProfileStore::report_of_message(int64_t message_id, ReportInfo* out, std::string* error) {
  std::vector<ReportInfo> found;
  error->clear();
  if (!rows(db_, std::string(kReportColumns) + " WHERE message_id = ?1", message_id, report_row, &found,
            "reading a report", error)) {
    return false;
  }
  if (found.empty()) return false;
  *out = found[0];
  return true;
}

bool ProfileStore::load(int64_t report_id, heapprof::Profile* out, std::string* error) {
  ReportInfo info;
  RunInfo run_info;
  if (!report(report_id, &info, error) || !run(info.run_id, &run_info, error)) {
    // Both lookups leave the error empty when they merely find nothing. Here that becomes a
    // message, so a false from load always explains itself.
    if (error->empty()) *error = "no report " + std::to_string(report_id);
    return false;
  }
  // The profile is built in a local and moved to *out at the very end, so a failed load leaves the
  // caller's object untouched.
  heapprof::Profile p;
  p.time_us = info.time_us;
  p.pid = run_info.pid;
  p.process_start_us = run_info.start_us;
  p.progname = run_info.process;
  p.executable = run_info.executable;
  p.argv = run_info.argv;
  p.total_bytes = info.total_bytes;
  p.total_blocks = info.total_blocks;
  p.stacks_total = info.stacks_total;

  // Maps run_modules ids back to positions in p.modules, undoing what frames_text did. It has to
  // be complete before the stacks are read.
  std::unordered_map<int64_t, uint32_t> module_index;
  {
    Statement m(db_, "SELECT id, path, build_id, bias, start, end_ FROM run_modules WHERE run_id = ?1 ORDER BY id");
    if (!m.ok()) return failed(m, "reading modules", error);
    m.bind(1, info.run_id);
    while (m.step() == SQLITE_ROW) {
      heapprof::Module mod;
      mod.path = m.text(1);
      const std::string hex = m.text(2);
      // Each pair of hexadecimal digits is one byte: "0a1f" gives 0x0a and 0x1f.
      for (size_t i = 0; i + 1 < hex.size(); i += 2) mod.build_id.push_back(char(strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
      mod.bias = static_cast<uint64_t>(m.i64(3));
      mod.start = static_cast<uint64_t>(m.i64(4));
      mod.end = static_cast<uint64_t>(m.i64(5));
      // Takes the size before the push, which is the index the module is about to get.
      module_index[m.i64(0)] = static_cast<uint32_t>(p.modules.size());
      p.modules.push_back(std::move(mod));
    }
  }
  Statement s(db_,
              "SELECT st.key, sa.bytes, sa.blocks, sa.stamp, st.frames, r.now_seconds FROM stack_samples sa"
              " JOIN stacks st ON st.id = sa.stack_id JOIN reports r ON r.id = sa.report_id"
              " WHERE sa.report_id = ?1 ORDER BY sa.bytes DESC, st.key");
  if (!s.ok()) return failed(s, "reading stacks", error);
  s.bind(1, report_id);
  // Lets stacks share locations: the same module and offset is stored once in p.locations, and
  // each frame refers to it by index.
  std::map<std::pair<uint32_t, uint64_t>, uint32_t> locations;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    heapprof::Stack stack;
    stack.key = static_cast<uint64_t>(s.i64(0));
    stack.bytes = static_cast<uint64_t>(s.i64(1));
    stack.blocks = static_cast<uint64_t>(s.i64(2));
    stack.stamp = static_cast<uint32_t>(s.i64(3));
    p.now_seconds = static_cast<uint32_t>(s.i64(5));
    const std::string frames = s.text(4);
    size_t at = 0;
    // Cuts the text at blanks. With "9:1a2b -:7f00" the first word ends at 6 and the second starts
    // at 7; the last word ends at the end of the text. A word that can't be parsed is left out of
    // the stack.
    while (at < frames.size()) {
      size_t blank = frames.find(' ', at);
      if (blank == std::string::npos) blank = frames.size();
      int64_t module_id;
      uint64_t offset;
      if (parse_frame(frames.substr(at, blank - at).c_str(), &module_id, &offset)) {
        auto found = module_index.find(module_id);
        const uint32_t module = found == module_index.end() ? heapprof::kNoModule : found->second;
        // emplace keeps an existing entry, so the size passed here is used only for a new
        // location, whose index it is. In both cases inserted.first holds the right index.
        auto inserted = locations.emplace(std::make_pair(module, offset), static_cast<uint32_t>(p.locations.size()));
        if (inserted.second) p.locations.push_back({module, offset});
        stack.frames.push_back(inserted.first->second);
      }
      at = blank + 1;
    }
    p.stacks.push_back(std::move(stack));
  }
  if (rc != SQLITE_DONE) return failed(s, "reading stacks", error);
  *out = std::move(p);
  return true;
}

}  // namespace ternix
