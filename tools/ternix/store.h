// The message database: one SQLite file, one row per message.
//
// The schema is built by an ordered list of steps; PRAGMA user_version is
// the number of steps applied. Opening a database of an older version
// applies the missing steps in one transaction, every row kept.
//   messages(id INTEGER PRIMARY KEY, received_us, time_us, pid, tid, level,
//            process TEXT, text TEXT, raw BLOB, claimed_pid, title TEXT)
//   and the heap profile tables (store_profiles.h).
// `pid` is the kernel's pid of the sender's connection (SO_PEERCRED);
// `claimed_pid` is NULL unless the sender's frames named another pid (rows
// stored before version 3 hold the claimed pid in `pid` and NULL there).
// `title` is the sender's process title when the message went out (NULL
// when it named none, and in rows stored before version 4).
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

constexpr int kSchemaVersion = 4;  // the number of schema steps

// The write-ahead log is checkpointed and cut back to this size once it
// outgrows it (see checkpointer.h).
constexpr uint64_t kWalLimitBytes = 16u << 20;

struct Message {
  int64_t id = 0;
  uint64_t received_us = 0;
  uint64_t time_us = 0;
  int pid = 0;               // the kernel's pid of the sender
  bool pid_claimed = false;  // the sender's frames named another pid:
  int claimed_pid = 0;       // this one
  int tid = 0;
  int level = 0;
  std::string process;
  std::string title;  // the process's title then; empty when it named none
  std::string text;  // well-formed UTF-8
  bool repaired = false;  // the sender's bytes differ from `text` (kept in `raw`)
};

// What the collector keeps: the oldest messages go first when the database
// holds more than `max_bytes`, and messages older than `max_age_us`. 0: no
// bound.
struct Retention {
  uint64_t max_bytes = 0;
  uint64_t max_age_us = 0;
};

struct MessageFilter {
  int pid = 0;            // 0: any
  std::string process;    // empty: any
  int level = -1;         // -1: any
  int64_t after_id = 0;   // only rows with a larger id
  uint64_t since_us = 0;  // 0: any; else only rows received at or after it
  int64_t limit = 0;      // 0: all; else the last `limit` rows
};

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (and with `create`, makes: mode 0600, parent folders 0700) the
  // database at `path`; with `create`, brings an older schema up to date
  // (a reader reads an older one as it is).
  bool open(const std::string& path, bool create, std::string* error);
  // Opens an existing database for writing (ternix reports prune).
  bool open_for_writing(const std::string& path, std::string* error);

  // Adds one message inside the open batch (one is begun when needed).
  // `claimed_pid`: the pid the sender's frame named (kept when it is not
  // `pid`).
  bool add(uint64_t received_us, uint64_t time_us, int pid, int claimed_pid, int tid, int level,
           const std::string& process, const std::string& text, std::string* error);
  // The same from a whole message (its id and `repaired` are not read).
  bool add(const Message& message, std::string* error);
  // Makes sure a batch is open, for writes of others through handle().
  bool begin_batch(std::string* error);
  // Commits the open batch, if any.
  bool commit(std::string* error);
  size_t pending() const { return pending_; }
  bool writable() const { return insert_ != nullptr; }

  // Bytes the rows take in the database (pages in use, free pages left out).
  bool used_bytes(uint64_t* out, std::string* error);
  // Deletes, oldest first, what `retention` does not keep (by size: down
  // to nine tenths of the bound, so that pruning does not run on every
  // batch), in one transaction of its own; `*removed` counts the messages.
  bool prune(const Retention& retention, uint64_t now_us, uint64_t* removed, std::string* error);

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
  bool read_version(int* out, std::string* error);
  bool upgrade(int version, std::string* error);
  bool prepare_schema(bool create, std::string* error);
  bool prune_by_age(uint64_t before_us, uint64_t* removed, std::string* error);
  bool prune_by_size(uint64_t max_bytes, uint64_t* removed, std::string* error);
  // Heap profiles go with the messages: the reports below `first_kept`
  // (by id), their samples, the stacks no sample names, and the runs left
  // without a report.
  bool prune_profiles_below(int64_t first_kept, std::string* error);
  bool oldest_profiles_share(double share, std::string* error);
  bool query_int(const char* sql, int64_t* out, std::string* error);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  size_t pending_ = 0;
  int version_ = 0;  // of the schema
};

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_STORE_H
