// The message database: one SQLite file, one row per message.
//
// Schema version 2 (PRAGMA user_version):
//   messages(id INTEGER PRIMARY KEY, received_us, time_us, pid, tid, level,
//            process TEXT, text TEXT, raw BLOB)
//   and the heap profile tables (store_profiles.h), added by the step
//   from version 1.
// `text` is always well-formed UTF-8; when a peer sent anything else (or NUL
// bytes), `text` holds the repaired form and `raw` the bytes as sent.
// Every statement binds its values; none is built from input.
#ifndef TERNIX_TOOLS_TERNIX_STORE_H
#define TERNIX_TOOLS_TERNIX_STORE_H

#include <stdint.h>

#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ternix {

constexpr int kSchemaVersion = 2;

struct Message {
  int64_t id = 0;
  uint64_t received_us = 0;
  uint64_t time_us = 0;
  int pid = 0;
  int tid = 0;
  int level = 0;
  std::string process;
  std::string text;  // well-formed UTF-8
  bool repaired = false;  // the sender's bytes differ from `text` (kept in `raw`)
};

struct MessageFilter {
  int pid = 0;            // 0: any
  std::string process;    // empty: any
  int level = -1;         // -1: any
  int64_t after_id = 0;   // only rows with a larger id
  int64_t limit = 0;      // 0: all; else the last `limit` rows
};

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (and with `create`, makes: mode 0600, parent folders 0700) the
  // database at `path`.
  bool open(const std::string& path, bool create, std::string* error);

  // Adds one message inside the open batch (one is begun when needed).
  bool add(uint64_t received_us, uint64_t time_us, int pid, int tid, int level,
           const std::string& process, const std::string& text, std::string* error);
  // Makes sure a batch is open, for writes of others through handle().
  bool begin_batch(std::string* error);
  // Commits the open batch, if any.
  bool commit(std::string* error);
  size_t pending() const { return pending_; }

  bool list(const MessageFilter& filter, std::vector<Message>* out, std::string* error);
  // False with an empty error when there is no such row.
  bool get(int64_t id, Message* out, std::string* error);
  bool max_id(int64_t* out, std::string* error);
  // The row id of the latest add().
  int64_t last_added_id() const;
  // The connection, for the profile tables (store_profiles.h).
  sqlite3* handle() const { return db_; }

 private:
  bool exec(const char* sql, std::string* error);
  bool prepare_schema(bool create, std::string* error);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  size_t pending_ = 0;
};

// Folds the write-ahead log back into the database once a second, on a
// connection and thread of its own: a checkpoint waits for the disk, and the
// collector must go on reading its peers meanwhile (a sender gives up after
// 50 ms of a full socket). The last checkpoint runs at stop().
class Checkpointer {
 public:
  Checkpointer() = default;
  ~Checkpointer() { stop(); }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  void start(const std::string& path);
  void stop();

 private:
  struct Worker;
  Worker* worker_ = nullptr;
};

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_STORE_H
