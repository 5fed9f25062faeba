#include "tools/ternix/checkpointer.h"

#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tools/ternix/store.h"

namespace ternix {
namespace {

// How long a truncating checkpoint waits for readers (and holds the writer
// back meanwhile) before it gives up for this round.
constexpr int kReaderWaitMs = 100;

// A connection for checkpoints. It reads the database once: a connection
// that has never read does not know the database is in WAL mode, and its
// checkpoints do nothing at all.
sqlite3* open_for_checkpoints(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = std::string("cannot open ") + path + " for checkpoints: " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kReaderWaitMs);
  return db;
}

uint64_t file_size(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
}

// A passive checkpoint, then a truncating one when the log's file is over
// the limit.
void checkpoint_round(sqlite3* db, const std::string& wal_path) {
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (file_size(wal_path) > kWalLimitBytes) {
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
}

}  // namespace

struct Checkpointer::Worker {
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  bool nudged = false;
  std::thread thread;
};

void Checkpointer::start(const std::string& path) {
  if (worker_) return;
  worker_ = new Worker;
  Worker* worker = worker_;
  // The thread takes no signal of the collector's (SIGINT, SIGTERM stop it).
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  worker->thread = std::thread([worker, path] {
    std::string error;
    sqlite3* db = open_for_checkpoints(path, &error);
    if (!db) return;
    const std::string wal_path = path + "-wal";
    std::unique_lock<std::mutex> hold(worker->lock);
    while (!worker->stopping) {
      worker->wake.wait_for(hold, std::chrono::seconds(1), [worker] { return worker->stopping || worker->nudged; });
      worker->nudged = false;
      hold.unlock();
      checkpoint_round(db, wal_path);
      hold.lock();
    }
    sqlite3_close(db);
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Checkpointer::nudge() {
  if (!worker_) return;
  {
    std::lock_guard<std::mutex> hold(worker_->lock);
    worker_->nudged = true;
  }
  worker_->wake.notify_all();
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

bool truncate_wal(const std::string& db_path, std::string* error) {
  sqlite3* db = open_for_checkpoints(db_path, error);
  if (!db) return false;
  sqlite3_busy_timeout(db, 5000);  // a command may wait longer than the collector's thread
  const bool ok = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
  if (!ok) *error = std::string("cannot checkpoint ") + db_path + ": " + sqlite3_errmsg(db);
  sqlite3_close(db);
  return ok;
}

}  // namespace ternix
