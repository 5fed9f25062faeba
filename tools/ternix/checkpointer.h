// Folds the collector's write-ahead log back into the database while it
// runs, and keeps the log's file bounded.
//
// A checkpoint waits for the disk, and the collector must go on reading its
// peers meanwhile (a sender gives up after 50 ms of a full socket), so the
// checkpoints run on a connection and a thread of their own: once a second,
// and at once when the collector says the log has grown by much. A passive
// checkpoint copies the log's pages without stopping the writer; when the
// log's file is still larger than kWalLimitBytes (the writer never found
// the log fully copied, so it never started it over), a truncating
// checkpoint follows: it holds the writer back only while it copies what
// came since the passive one and cuts the file to nothing. Readers hold it
// back at most a short while; it tries again on the next round.
#ifndef TERNIX_TOOLS_TERNIX_CHECKPOINTER_H
#define TERNIX_TOOLS_TERNIX_CHECKPOINTER_H

#include <string>

namespace ternix {

class Checkpointer {
 public:
  Checkpointer() = default;
  ~Checkpointer() { stop(); }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Starts the thread (with every signal blocked) on the database at `path`.
  void start(const std::string& path);
  // Asks for a round now. Takes the worker's mutex briefly; not for signal
  // handlers.
  void nudge();
  // The last round runs, then the thread ends.
  void stop();

 private:
  struct Worker;
  Worker* worker_ = nullptr;
};

// Copies the whole log of the database at `db_path` into it and cuts the
// log's file to nothing, on a connection of its own (ternix reports prune).
bool truncate_wal(const std::string& db_path, std::string* error);

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_CHECKPOINTER_H
