#include "tools/ternix/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>

#include "tools/ternix/paths.h"
#include "tools/ternix/store_profiles.h"
#include "tools/ternix/text.h"

namespace ternix {
namespace {

// Runs the SQL of one schema step, which may hold several statements. It leaves transactions
// alone, as upgrade() wraps all steps in one.
bool exec_step(sqlite3* db, const char* sql, const char* what, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    *error = std::string(what) + ": " + (message ? message : "unknown error");
    sqlite3_free(message);
    return false;
  }
  return true;
}

// Both indexes end in id, so the rows of one pid or one process can be read in id order without a
// sort.
bool add_messages_table(sqlite3* db, std::string* error) {
  return exec_step(db,
                   "CREATE TABLE messages("
                   " id INTEGER PRIMARY KEY,"
                   " received_us INTEGER NOT NULL,"
                   " time_us INTEGER NOT NULL,"
                   " pid INTEGER NOT NULL,"
                   " tid INTEGER NOT NULL,"
                   " level INTEGER NOT NULL,"
                   " process TEXT NOT NULL,"
                   " text TEXT NOT NULL,"
                   " raw BLOB);"
                   "CREATE INDEX messages_by_pid ON messages(pid, id);"
                   "CREATE INDEX messages_by_process ON messages(process, id);",
                   "adding the messages table", error);
}

// `pid` becomes the kernel's pid of the connection; the pid a sender claimed
// is kept beside it when it differs. Pruning by age and listing by time
// look rows up by when they came.
bool add_claimed_pid(sqlite3* db, std::string* error) {
  // Rows already stored get NULL in the new column, which row_of() reads as no other pid claimed.
  return exec_step(db,
                   "ALTER TABLE messages ADD COLUMN claimed_pid INTEGER;"
                   "CREATE INDEX messages_by_received ON messages(received_us);",
                   "adding the claimed pid", error);
}

// The title a process had when it sent the message (its command line as
// it rewrote it: "nginx: worker process"); NULL when it named none.
bool add_title(sqlite3* db, std::string* error) {
  return exec_step(db, "ALTER TABLE messages ADD COLUMN title TEXT;", "adding the process title", error);
}

// The schema, one step per version: step N takes a database of version N-1
// to version N. Steps are only ever appended; a step never changes once
// released.
using SchemaStep = bool (*)(sqlite3* db, std::string* error);
// The index is the version a step starts from: a database of version 2 runs kSchemaSteps[2],
// add_claimed_pid, and then kSchemaSteps[3]. A changed order would make existing databases skip or
// repeat steps.
constexpr SchemaStep kSchemaSteps[] = {
    add_messages_table,   // 1: one row per message
    add_profile_tables,   // 2: the heap profiles (store_profiles.h)
    add_claimed_pid,      // 3: the pid a sender claimed, beside the kernel's
    add_title,            // 4: the sender's process title
};
// With a lower kSchemaVersion the loop in upgrade() would not reach the last step, and with a
// higher one it would read past the array.
static_assert(sizeof kSchemaSteps / sizeof kSchemaSteps[0] == kSchemaVersion,
              "kSchemaVersion is the number of schema steps");

// The text is that of the connection's latest failure, so this has to run before another SQLite
// call replaces it.
std::string describe(sqlite3* db, const char* what) {
  return std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

// Column order of every query below. A reader leaves an older database as
// it is: what its schema lacks reads as NULL.
std::string columns(int version) {
  // Every version yields eleven columns, which keeps the indexes in row_of() fixed: version 2 ends
  // in NULL, NULL and version 3 in claimed_pid, NULL.
  return std::string("id, received_us, time_us, pid, tid, level, process, text, raw IS NOT NULL, ") +
         (version >= 3 ? "claimed_pid, " : "NULL, ") + (version >= 4 ? "title" : "NULL");
}

// Copies the current row, since the pointers SQLite hands out do not outlive the next step or the
// finalize.
Message row_of(sqlite3_stmt* statement) {
  Message m;
  m.id = sqlite3_column_int64(statement, 0);
  m.received_us = static_cast<uint64_t>(sqlite3_column_int64(statement, 1));
  m.time_us = static_cast<uint64_t>(sqlite3_column_int64(statement, 2));
  m.pid = sqlite3_column_int(statement, 3);
  m.tid = sqlite3_column_int(statement, 4);
  m.level = sqlite3_column_int(statement, 5);
  // The text is fetched before its length because fetching may convert the value and change its
  // size. A NULL gives a null pointer and length 0, hence an empty string.
  const auto* process = sqlite3_column_text(statement, 6);
  m.process.assign(process ? reinterpret_cast<const char*>(process) : "",
                   static_cast<size_t>(sqlite3_column_bytes(statement, 6)));
  const auto* text = sqlite3_column_text(statement, 7);
  m.text.assign(text ? reinterpret_cast<const char*>(text) : "",
                static_cast<size_t>(sqlite3_column_bytes(statement, 7)));
  m.repaired = sqlite3_column_int(statement, 8) != 0;
  // The type is asked because sqlite3_column_int gives 0 for NULL too.
  m.pid_claimed = sqlite3_column_type(statement, 9) != SQLITE_NULL;
  m.claimed_pid = m.pid_claimed ? sqlite3_column_int(statement, 9) : 0;
  const auto* title = sqlite3_column_text(statement, 10);
  m.title.assign(title ? reinterpret_cast<const char*>(title) : "",
                 static_cast<size_t>(sqlite3_column_bytes(statement, 10)));
  return m;
}

}  // namespace

// An open batch is still committed, though an error can no longer be reported. The insert is
// finalized before the close, as sqlite3_close refuses a connection with live statements.
Store::~Store() {
  if (db_) {
    std::string ignored;
    commit(&ignored);
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
}

bool Store::exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    *error = std::string(message ? message : "unknown error");
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool Store::open(const std::string& path, bool create, std::string* error) {
  if (create) {
    // Without a slash, find_last_of gives npos and the parent equals the path; "/x.db" gives an
    // empty parent. Neither needs a folder made, while "data/x.db" needs "data".
    std::string parent = path.substr(0, path.find_last_of('/'));
    if (!parent.empty() && parent != path && !make_dirs(parent, error)) return false;
  }
  struct stat info;
  // Tested ahead of the open so that a reader gets a message naming the likely causes instead of
  // SQLite's general one.
  if (!create && stat(path.c_str(), &info) < 0) {
    *error = "no database at " + path + " (nothing collected yet, or the collector uses another --db)";
    return false;
  }
  // The database holds what the tracked programs said: the owner's only.
  mode_t old_mask = umask(077);
  int flags = create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  // The mask belongs to the whole process, so it is put back before any return. While set, it
  // turns SQLite's default mode 0644 into 0600 for a new file.
  umask(old_mask);
  if (rc != SQLITE_OK) {
    *error = "cannot open database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    // SQLite usually hands back a connection even when the open fails, and it must be closed. The
    // null keeps the destructor from closing it again.
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  // Statements wait up to 5000 ms for another connection's lock before they fail as busy.
  sqlite3_busy_timeout(db_, 5000);
  if (!prepare_schema(create, error)) {
    *error = "database " + path + ": " + *error;
    // The insert is the last thing prepare_schema() makes, so after a failure no statement is left
    // to keep the connection from closing.
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  return true;
}

// There is no SQLITE_OPEN_CREATE here, so a mistyped path fails instead of making a new database.
bool Store::open_for_writing(const std::string& path, std::string* error) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
    *error = "cannot open database " + path + " for writing: " +
             (db_ ? sqlite3_errmsg(db_) : "out of memory");
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  int version = 0;
  if (read_version(&version, error) && version == 0) *error = "not a ternix database";
  // The version is 0 after a failed read, whose error is kept, and for a file that no schema step
  // was applied to. Both stop here, because prepare_schema(true) would build its tables in such a
  // file.
  if (version == 0 || !prepare_schema(true, error)) {
    *error = "database " + path + ": " + *error;
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  return true;
}

// A file that never set user_version reads as 0, meaning no step applied. On failure *out keeps
// its value.
bool Store::read_version(int* out, std::string* error) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &statement, nullptr) != SQLITE_OK) {
    *error = describe(db_, "reading the schema version");
    return false;
  }
  const bool ok = sqlite3_step(statement) == SQLITE_ROW;
  if (ok) *out = sqlite3_column_int(statement, 0);
  else *error = describe(db_, "reading the schema version");
  sqlite3_finalize(statement);
  return ok;
}

// Applies the steps after `version`, all or none. The version is read again
// inside the transaction: another process may have upgraded meanwhile.
bool Store::upgrade(int version, std::string* error) {
  // The write lock is taken at once, so two processes cannot both read the old version and run the
  // same step.
  if (!exec("BEGIN IMMEDIATE", error)) return false;
  bool ok = read_version(&version, error);
  if (ok && version > kSchemaVersion) {
    *error = "made by a newer ternix meanwhile (schema " + std::to_string(version) + ")";
    ok = false;
  }
  // Starts from the version just read under the lock: 3 runs only kSchemaSteps[3], and 4 runs
  // nothing because another process has done the work.
  for (int step = version; ok && step < kSchemaVersion; ++step) ok = kSchemaSteps[step](db_, error);
  const std::string set_version = "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
  // user_version lives in the database file and commits or rolls back with the tables, so the
  // number matches the steps applied.
  ok = ok && exec(set_version.c_str(), error) && exec("COMMIT", error);
  if (!ok) {
    // The rollback's own error is dropped so that the first one reaches the caller.
    std::string ignored;
    exec("ROLLBACK", &ignored);
  }
  return ok;
}

bool Store::prepare_schema(bool create, std::string* error) {
  int version = -1;
  if (!read_version(&version, error)) return false;
  // A reader keeps the version it found, and columns() selects by it.
  version_ = version;
  if (version > kSchemaVersion) {
    *error = "made by a newer ternix (schema " + std::to_string(version) + ")";
    return false;
  }
  if (!create) {
    if (version == 0) {
      *error = "not a ternix database";
      return false;
    }
    return true;
  }
  // WAL: readers ("ternix reports", "ternix report PID") never block the
  // collector; a committed batch survives the collector being killed.
  // Checkpoints (which wait for the disk) are the Checkpointer's; a log
  // that a checkpoint has emptied is cut back to the limit when it starts
  // over.
  const std::string pragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;"
                              " PRAGMA journal_size_limit=" + std::to_string(kWalLimitBytes) + ";";
  // Comes before upgrade(), because SQLite cannot switch to WAL inside a transaction.
  if (!exec(pragmas.c_str(), error)) return false;
  if (version < kSchemaVersion && !upgrade(version, error)) return false;
  version_ = kSchemaVersion;
  // Prepared only after the upgrade, since it names claimed_pid and title, which older schemas
  // lack.
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO messages(received_us, time_us, pid, tid, level, process, text, raw, claimed_pid,"
                         " title) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                         -1, &insert_, nullptr) != SQLITE_OK) {
    *error = describe(db_, "preparing the insert");
    return false;
  }
  return true;
}

// Equal pids are stored as no claim, that is NULL. The title stays empty here and becomes NULL as
// well.
bool Store::add(uint64_t received_us, uint64_t time_us, int pid, int claimed_pid, int tid, int level,
                const std::string& process, const std::string& text, std::string* error) {
  Message m;
  m.received_us = received_us;
  m.time_us = time_us;
  m.pid = pid;
  m.pid_claimed = claimed_pid != pid;
  m.claimed_pid = claimed_pid;
  m.tid = tid;
  m.level = level;
  m.process = process;
  m.text = text;
  return add(m, error);
}

bool Store::add(const Message& m, std::string* error) {
  const std::string& text = m.text;
  if (!insert_) {
    *error = "database is read-only";
    return false;
  }
  // IMMEDIATE: the write lock is taken (waiting while a checkpoint holds
  // it) before the batch reads anything, so a checkpoint that starts the
  // log over cannot leave the batch with a snapshot it may not write on.
  if (pending_ == 0 && !exec("BEGIN IMMEDIATE", error)) return false;
  // Text that is not clean is stored twice, repaired and as sent. The process name and title are
  // repaired too, but their original bytes are not kept.
  const bool clean = clean_utf8(text);
  const std::string repaired = clean ? std::string() : repair_utf8(text);
  const std::string name = clean_utf8(m.process) ? m.process : repair_utf8(m.process);
  const std::string title = clean_utf8(m.title) ? m.title : repair_utf8(m.title);
  sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(m.received_us));
  sqlite3_bind_int64(insert_, 2, static_cast<sqlite3_int64>(m.time_us));
  sqlite3_bind_int(insert_, 3, m.pid);
  sqlite3_bind_int(insert_, 4, m.tid);
  sqlite3_bind_int(insert_, 5, m.level);
  // SQLITE_STATIC makes SQLite read these buffers without copying them, so name, title and
  // repaired must live until the step below is done.
  sqlite3_bind_text(insert_, 6, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  const std::string& stored = clean ? text : repaired;
  sqlite3_bind_text(insert_, 7, stored.data(), static_cast<int>(stored.size()), SQLITE_STATIC);
  if (clean) {
    sqlite3_bind_null(insert_, 8);
  } else {
    sqlite3_bind_blob(insert_, 8, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  if (!m.pid_claimed) {
    sqlite3_bind_null(insert_, 9);
  } else {
    sqlite3_bind_int(insert_, 9, m.claimed_pid);
  }
  if (title.empty()) {
    sqlite3_bind_null(insert_, 10);
  } else {
    sqlite3_bind_text(insert_, 10, title.data(), static_cast<int>(title.size()), SQLITE_STATIC);
  }
  int rc = sqlite3_step(insert_);
  sqlite3_reset(insert_);
  // A reset alone keeps the bindings, which would then point at strings destroyed on return.
  sqlite3_clear_bindings(insert_);
  // Counted even if the insert failed: the transaction is open either way, and commit() would skip
  // it with pending_ at 0.
  ++pending_;
  if (rc != SQLITE_DONE) {
    *error = describe(db_, "storing a message");
    return false;
  }
  return true;
}

bool Store::begin_batch(std::string* error) {
  if (!insert_) {
    *error = "database is read-only";
    return false;
  }
  if (pending_ == 0 && !exec("BEGIN IMMEDIATE", error)) return false;  // as add() does
  // Counts as a write without a row, so a following add() joins this transaction and commit() ends
  // it.
  ++pending_;
  return true;
}

bool Store::commit(std::string* error) {
  if (pending_ == 0) return true;
  // Cleared before the COMMIT, so that after a failure the next write begins a new transaction.
  // The rollback then drops the whole batch.
  pending_ = 0;
  if (!exec("COMMIT", error)) {
    std::string ignored;
    exec("ROLLBACK", &ignored);
    return false;
  }
  return true;
}

// A query without a row counts as a failure, and the SQL itself serves as the error's context.
bool Store::query_int(const char* sql, int64_t* out, std::string* error) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
    *error = describe(db_, sql);
    return false;
  }
  const bool ok = sqlite3_step(statement) == SQLITE_ROW;
  if (ok) *out = sqlite3_column_int64(statement, 0);
  else *error = describe(db_, sql);
  sqlite3_finalize(statement);
  return ok;
}

// Deleting moves pages to the free list without shrinking the file, so they are left out: 100
// pages of 4096 bytes with 20 free give 327680. This lets prune_by_size() see its progress before
// the commit.
bool Store::used_bytes(uint64_t* out, std::string* error) {
  int64_t pages = 0, free_pages = 0, page_size = 0;
  if (!query_int("PRAGMA page_count", &pages, error) || !query_int("PRAGMA freelist_count", &free_pages, error) ||
      !query_int("PRAGMA page_size", &page_size, error)) {
    return false;
  }
  *out = static_cast<uint64_t>(pages - free_pages) * static_cast<uint64_t>(page_size);
  return true;
}

bool Store::prune(const Retention& retention, uint64_t now_us, uint64_t* removed, std::string* error) {
  *removed = 0;
  if (!insert_) {
    *error = "database is read-only";
    return false;
  }
  // SQLite does not nest BEGIN, so an open batch is committed first; it stays stored even if the
  // pruning fails.
  if (!commit(error) || !exec("BEGIN IMMEDIATE", error)) return false;
  bool ok = true;
  // The comparison keeps the unsigned subtraction from wrapping around when now_us is smaller than
  // the age.
  if (retention.max_age_us > 0 && now_us > retention.max_age_us) {
    ok = prune_by_age(now_us - retention.max_age_us, removed, error);
  }
  if (ok && retention.max_bytes > 0) ok = prune_by_size(retention.max_bytes, removed, error);
  if (ok && !exec("COMMIT", error)) ok = false;
  if (!ok) {
    // The rollback brings every deleted row back, so the count returns to 0 with it.
    std::string ignored;
    exec("ROLLBACK", &ignored);
    *removed = 0;
  }
  return ok;
}

bool Store::prune_by_age(uint64_t before_us, uint64_t* removed, std::string* error) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "DELETE FROM messages WHERE received_us < ?1", -1, &statement, nullptr) != SQLITE_OK) {
    *error = describe(db_, "pruning old messages");
    return false;
  }
  sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(before_us));
  bool ok = sqlite3_step(statement) == SQLITE_DONE;
  if (ok) *removed += static_cast<uint64_t>(sqlite3_changes(db_));
  else *error = describe(db_, "pruning old messages");
  sqlite3_finalize(statement);
  if (!ok) return false;
  // Profiles by the time of their report; the first one young enough stays.
  int64_t first_kept = 0;
  // Gives the lowest id among the young reports, or one past the highest id when none is young. Of
  // reports 5, 6 and 7 with only 7 young it gives 7, so 5 and 6 go; with none young it gives 8 and
  // all go.
  const std::string first_young =
      "SELECT COALESCE(MIN(id), (SELECT COALESCE(MAX(id), 0) + 1 FROM reports)) FROM reports WHERE time_us >= " +
      std::to_string(before_us);
  return query_int(first_young.c_str(), &first_kept, error) && prune_profiles_below(first_kept, error);
}

bool Store::prune_profiles_below(int64_t first_kept, std::string* error) {
  const std::string below = std::to_string(first_kept);
  // Samples and reports go first, since the later steps look for stacks without samples and runs
  // without reports. All of it runs inside prune()'s transaction.
  const std::string steps[] = {
      "DELETE FROM stack_samples WHERE report_id < " + below,
      "DELETE FROM reports WHERE id < " + below,
      "DELETE FROM stacks WHERE id NOT IN (SELECT stack_id FROM stack_samples)",
      "DELETE FROM run_modules WHERE run_id NOT IN (SELECT run_id FROM reports)",
      "DELETE FROM runs WHERE id NOT IN (SELECT run_id FROM reports)",
  };
  for (const std::string& step : steps) {
    if (!exec(step.c_str(), error)) return false;
  }
  return true;
}

// The oldest `share` of the stored profiles (at least one when any is left).
bool Store::oldest_profiles_share(double share, std::string* error) {
  int64_t first = 0, last = 0;
  if (!query_int("SELECT COALESCE(MIN(id), 0) FROM reports", &first, error) ||
      !query_int("SELECT COALESCE(MAX(id), 0) FROM reports", &last, error)) {
    return false;
  }
  if (first == 0) return true;
  // The share is taken of the id range, so gaps make it approximate. Ids 11 to 20 with a share of
  // 0.25 give 2, and the reports below 13 go. The minimum of 1 removes the oldest report however
  // small the share is.
  const int64_t count = std::max<int64_t>(1, int64_t(double(last - first + 1) * share));
  return prune_profiles_below(first + count, error);
}

// Rows are of any size: delete the oldest share of them that the excess
// suggests, measure again, repeat. Ids only grow, so the oldest rows are
// the lowest ids.
bool Store::prune_by_size(uint64_t max_bytes, uint64_t* removed, std::string* error) {
  uint64_t used = 0;
  if (!used_bytes(&used, error)) return false;
  if (used <= max_bytes) return true;
  // Dividing first cannot overflow and rounds down: 1005 gives 900.
  const uint64_t target = max_bytes / 10 * 9;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "DELETE FROM messages WHERE id < ?1", -1, &statement, nullptr) != SQLITE_OK) {
    *error = describe(db_, "pruning messages");
    return false;
  }
  bool ok = true;
  // Each round deletes at least one message or report, so the loop ends at the target or with both
  // tables empty.
  while (ok && used > target) {
    int64_t first = 0, last = 0, profiles = 0;
    ok = query_int("SELECT COALESCE(MIN(id), 0) FROM messages", &first, error) &&
         query_int("SELECT COALESCE(MAX(id), 0) FROM messages", &last, error) &&
         query_int("SELECT count(*) FROM reports", &profiles, error);
    if (!ok || (first == 0 && profiles == 0)) break;  // nothing left to delete
    // With a target of 900 and 1200 bytes used the share is 0.25; message ids 1 to 200 then give a
    // count of 50, and ids below 51 go.
    const double share = double(used - target) / double(used);
    if (first != 0) {
      const int64_t count = std::max<int64_t>(1, int64_t(double(last - first + 1) * share));
      sqlite3_bind_int64(statement, 1, first + count);
      ok = sqlite3_step(statement) == SQLITE_DONE;
      // The statement must be reset before the next round can bind a new id to it.
      sqlite3_reset(statement);
      if (!ok) {
        *error = describe(db_, "pruning messages");
        break;
      }
      *removed += static_cast<uint64_t>(sqlite3_changes(db_));
    }
    // The same share of the profiles, so they cannot hold the space alone.
    ok = oldest_profiles_share(share, error) && used_bytes(&used, error);
  }
  sqlite3_finalize(statement);
  return ok;
}

// A filter that is off lets every row pass through its own parameter: pid 0, a NULL process or a
// negative level. A numbered parameter used twice is bound once.
bool Store::list(const MessageFilter& filter, std::vector<Message>* out, std::string* error) {
  // The last `limit` rows that pass the filter, oldest first.
  std::string sql = "SELECT " + columns(version_) +
                    " FROM messages WHERE id > ?1"
                    " AND (?2 = 0 OR pid = ?2)"
                    " AND (?3 IS NULL OR process = ?3)"
                    " AND (?4 < 0 OR level = ?4)"
                    " AND received_us >= ?6"
                    " ORDER BY id DESC LIMIT ?5";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    *error = describe(db_, "querying messages");
    return false;
  }
  sqlite3_bind_int64(statement, 1, filter.after_id);
  sqlite3_bind_int(statement, 2, filter.pid);
  if (filter.process.empty()) {
    sqlite3_bind_null(statement, 3);
  } else {
    sqlite3_bind_text(statement, 3, filter.process.data(), static_cast<int>(filter.process.size()),
                      SQLITE_STATIC);
  }
  sqlite3_bind_int(statement, 4, filter.level);
  // SQLite takes a negative LIMIT as no limit.
  sqlite3_bind_int64(statement, 5, filter.limit > 0 ? filter.limit : -1);
  sqlite3_bind_int64(statement, 6, static_cast<sqlite3_int64>(filter.since_us));
  std::vector<Message> rows;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) rows.push_back(row_of(statement));
  sqlite3_finalize(statement);
  // The loop ends on anything but a row, so this tells a failure midway from the end of the rows.
  // On failure *out is left as it was.
  if (rc != SQLITE_DONE) {
    *error = describe(db_, "querying messages");
    return false;
  }
  // Reading newest first lets LIMIT keep the last rows, and the reverse copy restores id order: of
  // ids 1 to 10 with a limit of 3, the query gives 10, 9, 8 and *out gets 8, 9, 10.
  out->assign(rows.rbegin(), rows.rend());
  return true;
}

bool Store::get(int64_t id, Message* out, std::string* error) {
  // A text left from an earlier call would make a missing row look like a failure.
  error->clear();
  std::string sql = "SELECT " + columns(version_) + " FROM messages WHERE id = ?1";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    *error = describe(db_, "reading a message");
    return false;
  }
  sqlite3_bind_int64(statement, 1, id);
  int rc = sqlite3_step(statement);
  bool found = rc == SQLITE_ROW;
  if (found) *out = row_of(statement);
  else if (rc != SQLITE_DONE) *error = describe(db_, "reading a message");
  sqlite3_finalize(statement);
  return found;
}

// An empty table gives 0 rather than NULL, and 0 is also the after_id with which list() starts at
// the first row.
bool Store::max_id(int64_t* out, std::string* error) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT COALESCE(MAX(id), 0) FROM messages", -1, &statement, nullptr) !=
      SQLITE_OK) {
    *error = describe(db_, "reading the last message id");
    return false;
  }
  bool ok = sqlite3_step(statement) == SQLITE_ROW;
  if (ok) *out = sqlite3_column_int64(statement, 0);
  else *error = describe(db_, "reading the last message id");
  sqlite3_finalize(statement);
  return ok;
}

// SQLite keeps this id per connection, not per table, so a row inserted elsewhere through handle()
// replaces it; read it right after add().
int64_t Store::last_added_id() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

}  // namespace ternix
