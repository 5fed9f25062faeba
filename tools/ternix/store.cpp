#include "tools/ternix/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tools/ternix/paths.h"
#include "tools/ternix/store_profiles.h"
#include "tools/ternix/text.h"

namespace ternix {
namespace {

constexpr char kCreate[] =
    "CREATE TABLE IF NOT EXISTS messages("
    " id INTEGER PRIMARY KEY,"
    " received_us INTEGER NOT NULL,"
    " time_us INTEGER NOT NULL,"
    " pid INTEGER NOT NULL,"
    " tid INTEGER NOT NULL,"
    " level INTEGER NOT NULL,"
    " process TEXT NOT NULL,"
    " text TEXT NOT NULL,"
    " raw BLOB);"
    "CREATE INDEX IF NOT EXISTS messages_by_pid ON messages(pid, id);"
    "CREATE INDEX IF NOT EXISTS messages_by_process ON messages(process, id);";

std::string describe(sqlite3* db, const char* what) {
  return std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

// Column order of every query below.
constexpr char kColumns[] = "id, received_us, time_us, pid, tid, level, process, text, raw IS NOT NULL";

Message row_of(sqlite3_stmt* statement) {
  Message m;
  m.id = sqlite3_column_int64(statement, 0);
  m.received_us = static_cast<uint64_t>(sqlite3_column_int64(statement, 1));
  m.time_us = static_cast<uint64_t>(sqlite3_column_int64(statement, 2));
  m.pid = sqlite3_column_int(statement, 3);
  m.tid = sqlite3_column_int(statement, 4);
  m.level = sqlite3_column_int(statement, 5);
  const auto* process = sqlite3_column_text(statement, 6);
  m.process.assign(process ? reinterpret_cast<const char*>(process) : "",
                   static_cast<size_t>(sqlite3_column_bytes(statement, 6)));
  const auto* text = sqlite3_column_text(statement, 7);
  m.text.assign(text ? reinterpret_cast<const char*>(text) : "",
                static_cast<size_t>(sqlite3_column_bytes(statement, 7)));
  m.repaired = sqlite3_column_int(statement, 8) != 0;
  return m;
}

}  // namespace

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
    std::string parent = path.substr(0, path.find_last_of('/'));
    if (!parent.empty() && parent != path && !make_dirs(parent, error)) return false;
  }
  struct stat info;
  if (!create && stat(path.c_str(), &info) < 0) {
    *error = "no database at " + path + " (nothing collected yet, or the collector uses another --db)";
    return false;
  }
  // The database holds what the tracked programs said: the owner's only.
  mode_t old_mask = umask(077);
  int flags = create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  umask(old_mask);
  if (rc != SQLITE_OK) {
    *error = "cannot open database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  if (!prepare_schema(create, error)) {
    *error = "database " + path + ": " + *error;
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  return true;
}

bool Store::prepare_schema(bool create, std::string* error) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &statement, nullptr) != SQLITE_OK) {
    *error = describe(db_, "reading the schema version");
    return false;
  }
  int version = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
  sqlite3_finalize(statement);
  if (version < 0) {
    *error = describe(db_, "reading the schema version");
    return false;
  }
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
  // Checkpoints (which wait for the disk) are the Checkpointer's.
  if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;", error)) return false;
  if (version < kSchemaVersion) {
    if (!exec("BEGIN IMMEDIATE", error)) return false;
    // Version 0 -> 1: the messages; 1 -> 2: the heap profile tables.
    std::string sql = std::string(version < 1 ? kCreate : "") + "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
    if (!add_profile_tables(db_, error) || !exec(sql.c_str(), error)) {
      std::string ignored;
      exec("ROLLBACK", &ignored);
      return false;
    }
    if (!exec("COMMIT", error)) return false;
  }
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO messages(received_us, time_us, pid, tid, level, process, text, raw)"
                         " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                         -1, &insert_, nullptr) != SQLITE_OK) {
    *error = describe(db_, "preparing the insert");
    return false;
  }
  return true;
}

bool Store::add(uint64_t received_us, uint64_t time_us, int pid, int tid, int level,
                const std::string& process, const std::string& text, std::string* error) {
  if (!insert_) {
    *error = "database is read-only";
    return false;
  }
  if (pending_ == 0 && !exec("BEGIN", error)) return false;
  const bool clean = clean_utf8(text);
  const std::string repaired = clean ? std::string() : repair_utf8(text);
  const std::string name = clean_utf8(process) ? process : repair_utf8(process);
  sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(received_us));
  sqlite3_bind_int64(insert_, 2, static_cast<sqlite3_int64>(time_us));
  sqlite3_bind_int(insert_, 3, pid);
  sqlite3_bind_int(insert_, 4, tid);
  sqlite3_bind_int(insert_, 5, level);
  sqlite3_bind_text(insert_, 6, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  const std::string& stored = clean ? text : repaired;
  sqlite3_bind_text(insert_, 7, stored.data(), static_cast<int>(stored.size()), SQLITE_STATIC);
  if (clean) {
    sqlite3_bind_null(insert_, 8);
  } else {
    sqlite3_bind_blob(insert_, 8, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  int rc = sqlite3_step(insert_);
  sqlite3_reset(insert_);
  sqlite3_clear_bindings(insert_);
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
  if (pending_ == 0 && !exec("BEGIN", error)) return false;
  ++pending_;
  return true;
}

bool Store::commit(std::string* error) {
  if (pending_ == 0) return true;
  pending_ = 0;
  if (!exec("COMMIT", error)) {
    std::string ignored;
    exec("ROLLBACK", &ignored);
    return false;
  }
  return true;
}

bool Store::list(const MessageFilter& filter, std::vector<Message>* out, std::string* error) {
  // The last `limit` rows that pass the filter, oldest first.
  std::string sql = std::string("SELECT ") + kColumns +
                    " FROM messages WHERE id > ?1"
                    " AND (?2 = 0 OR pid = ?2)"
                    " AND (?3 IS NULL OR process = ?3)"
                    " AND (?4 < 0 OR level = ?4)"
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
  sqlite3_bind_int64(statement, 5, filter.limit > 0 ? filter.limit : -1);
  std::vector<Message> rows;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) rows.push_back(row_of(statement));
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE) {
    *error = describe(db_, "querying messages");
    return false;
  }
  out->assign(rows.rbegin(), rows.rend());
  return true;
}

bool Store::get(int64_t id, Message* out, std::string* error) {
  error->clear();
  std::string sql = std::string("SELECT ") + kColumns + " FROM messages WHERE id = ?1";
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

int64_t Store::last_added_id() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

struct Checkpointer::Worker {
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;
};

void Checkpointer::start(const std::string& path) {
  if (worker_) return;
  worker_ = new Worker;
  Worker* worker = worker_;
  worker->thread = std::thread([worker, path] {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return;
    }
    sqlite3_busy_timeout(db, 1000);
    std::unique_lock<std::mutex> hold(worker->lock);
    while (!worker->stopping) {
      worker->wake.wait_for(hold, std::chrono::seconds(1));
      hold.unlock();
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      hold.lock();
    }
    sqlite3_close(db);
  });
}

void Checkpointer::stop() {
  if (!worker_) return;
  {
    std::lock_guard<std::mutex> hold(worker_->lock);
    worker_->stopping = true;
  }
  worker_->wake.notify_all();
  worker_->thread.join();
  delete worker_;
  worker_ = nullptr;
}

}  // namespace ternix
