// The collector: listens on the report channel's socket, takes frames from
// many processes at once, stores every message and shows it.
//
// Peers must run as our user or as root (SO_PEERCRED), or be admitted by
// the operator (admission.h); others are refused, logged once per uid. A message is stored under the kernel's pid of its connection;
// a frame that claims another pid keeps the claim beside it (logged once per
// connection). A peer that sends something that is not a frame, or a frame
// beyond the limits (16 MiB of text), loses its connection with a log line;
// the others go on. The partial frames of all connections together hold at
// most `max_partial_bytes`: past it the connection with the largest partial
// frame is closed, with a log line. Messages are committed to the database
// in batches, one per wake-up of the loop, before it sleeps again, and on
// stop; the retention bounds are kept after the batches.
#ifndef TERNIX_TOOLS_TERNIX_COLLECTOR_H
#define TERNIX_TOOLS_TERNIX_COLLECTOR_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "reporter/wire.h"
#include "tools/ternix/admission.h"
#include "tools/ternix/checkpointer.h"
#include "tools/ternix/store.h"

namespace ternix {

// 256 MiB, any age.
Retention default_retention();

struct CollectorOptions {
  std::string socket_dir;   // made private (0700) when missing
  Admission admission;      // who may send besides us and root
  std::string db_path;
  FILE* out = stdout;       // messages, unless quiet
  bool quiet = false;
  std::string log_name = "ternix collect";  // prefix of log lines on stderr
  Retention retention = default_retention();
  size_t max_partial_bytes = 64u << 20;  // all partial frames together
  // Called on the collector's thread for every message stored, before it
  // is shown (ternix run shows the program's log beside the messages).
  std::function<void(const Message&)> before_show;
};

// True when a collector of our own user (or root) accepts connections at
// `socket_path`.
bool collector_listening_at(const std::string& socket_path);

class Collector {
 public:
  Collector() = default;
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Checks the directory, binds the socket (0600), opens the database.
  bool start(const CollectorOptions& options, std::string* error);
  // Serves until stop() or, after finish(), until every peer has gone.
  void run();
  // Async-signal-safe: ends run() soon, after reading what the peers have
  // already sent and committing it.
  void stop();
  // Ends run() once no peer is connected or waiting, at the latest after
  // `timeout_ms` (a descendant of the tracked program may keep its
  // connection). Callable from another thread.
  void finish(int timeout_ms);

  const std::string& socket_path() const { return socket_path_; }
  uint64_t stored() const { return stored_.load(); }

 private:
  struct Peer {
    int fd = -1;
    int pid = 0;  // the kernel's
    unsigned uid = 0;
    bool claim_logged = false;  // a frame claimed another pid
    std::string buffer;
    size_t offset = 0;  // bytes of `buffer` already decoded
    int64_t profile_report = 0;  // the stored profile that waits for its report text
  };
  using PeerMap = std::map<int, Peer>;

  void accept_peers();
  // False, with the refusal logged (once per uid), when `fd`'s peer may not send.
  bool admit(int fd, int* pid, unsigned* uid);
  void log_refusals();
  void drain();
  void serve(int fd);
  // False when the peer is to be closed.
  bool read_peer(Peer& peer);
  bool decode(Peer& peer);
  void store(Peer& peer, const WireFrame& frame);
  // Closes connections, largest partial frame first, until the partial
  // frames fit the bound again; false when `reader` was one of them.
  bool bound_partial_frames(const Peer& reader);
  void close_peer(int fd, const char* why);
  // Closes the connection (when `why`, with a log line) and forgets it.
  void forget(PeerMap::iterator peer);
  // Heap profiles (collector_profiles.cpp): a profile is stored at once;
  // the report text that follows it on the same connection is tied to it.
  void take_profile(Peer& peer, const char* data, size_t size);
  void tie_report_text(Peer& peer);
  void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void commit();
  void keep_retention();
  void log_pruned();

  CollectorOptions options_;
  std::string socket_path_;
  std::string lock_path_;
  int listen_fd_ = -1;
  int lock_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finishing_{false};
  std::atomic<uint64_t> finish_deadline_ms_{0};
  std::atomic<uint64_t> stored_{0};
  uint64_t accept_paused_until_ms_ = 0;
  PeerMap peers_;
  std::map<unsigned, uint64_t> refused_;  // connections refused per uid
  size_t partial_bytes_ = 0;  // bytes in the buffers of all peers (each holds at most twice its bytes)
  uint64_t committed_bytes_ = 0;  // text stored since the last checkpoint nudge
  uint64_t retention_bytes_ = 0;  // text stored since retention was last kept
  uint64_t retention_due_ms_ = 0;
  uint64_t pruned_ = 0;  // messages pruned, not yet logged
  uint64_t pruned_logged_ms_ = 0;
  Store store_;
  Checkpointer checkpointer_;
};

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_COLLECTOR_H
