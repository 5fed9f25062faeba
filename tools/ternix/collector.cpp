/*
 * Serves a Unix stream socket from a poll loop and puts the frames that peers send into a
 * database. start() takes the lock, opens the database and then shows the socket; run() sleeps in
 * poll, serves readable peers, accepts new ones and commits before sleeping again. Bytes go from
 * read_peer() through decode() to store(), or to take_profile() for heap profiles. Between reads,
 * partial_bytes_ equals the sum of the buffer sizes in peers_. A served peer's descriptor is
 * closed first, then forget() drops its entry. stop() and finish() set atomics and write to a pipe
 * that wakes the loop.
 */
#include "tools/ternix/collector.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "profile/heap_profile.h"
#include "reporter/wire.h"
#include "tools/ternix/paths.h"
#include "tools/ternix/dump_symbols.h"
#include "tools/ternix/printer.h"
#include "tools/ternix/text.h"

namespace ternix {
namespace {

constexpr size_t kMaxPeers = 4096;
// read_peer() reads up to four chunks per turn, so one busy peer gets at most 4 * 64 KiB = 256 KiB
// before the others are served.
constexpr size_t kReadChunk = 64 * 1024;
// Lets store() commit in the middle of a wake-up, so a burst does not pile up in one transaction
// until the loop comes round.
constexpr size_t kCommitEvery = 2000;
// The checkpointer is asked for a round after this much text, besides its
// round every second.
constexpr uint64_t kCheckpointEvery = 4u << 20;
// Retention is kept after this much text or this long.
constexpr uint64_t kRetentionEvery = 1u << 20;
constexpr uint64_t kRetentionEveryMs = 60 * 1000;
// What was pruned is logged at most this often.
constexpr uint64_t kPruneLogEveryMs = 60 * 1000;

// Deadlines and intervals use this clock because a change of the system time does not move it; its
// values mean nothing as dates. Stored and logged times come from wall_us().
uint64_t now_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

uint64_t wall_us() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
}

// False when the path and its terminating zero do not fit sun_path. That array has 108 bytes on
// Linux, so 107 characters are the longest path that passes.
bool fill_address(const std::string& path, sockaddr_un* address) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when something accepts connections at `path`.
bool listening(const std::string& path) {
  sockaddr_un address;
  if (!fill_address(path, &address)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A socket file whose owner has died still exists but refuses the connection, which is how
  // start() tells a leftover from a live collector. Who listens does not matter here, unlike in
  // collector_listening_at().
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

Retention default_retention() {
  Retention retention;
  retention.max_bytes = 256u << 20;
  return retention;
}

bool collector_listening_at(const std::string& socket_path) {
  sockaddr_un address;
  if (!fill_address(socket_path, &address)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // On a Unix socket the send timeout also bounds connect(), which would otherwise block while the
  // listener's backlog is full. After one second the answer is false.
  timeval timeout = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ucred peer = {};
  socklen_t size = sizeof peer;
  // For the connecting side these are the credentials of the process that called listen(), so a
  // listener of another user, root aside, does not count as ours.
  ok = ok && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
       (peer.uid == geteuid() || peer.uid == 0);
  close(fd);
  return ok;
}

namespace {

// The supplementary groups of a connected peer (SO_PEERGROUPS).
std::vector<unsigned> peer_groups(int fd) {
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 4; ++tries) {
    socklen_t size = socklen_t(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      return std::vector<unsigned>(groups.begin(), groups.begin() + size / sizeof(gid_t));
    }
    // On ERANGE the kernel has written the needed byte count to `size`. With 100 groups the first
    // try fails with size 400, the vector grows to 101 entries and the next try succeeds. The set
    // may grow between calls, hence a few tries; any other error gives an empty list.
    if (errno != ERANGE) break;
    groups.resize(size / sizeof(gid_t) + 1);
  }
  return {};
}

// Each peer costs a descriptor, and the soft limit is often below kMaxPeers. A failure is ignored:
// accept_peers() copes with running out by pausing.
void raise_file_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

// The last commit may still nudge the checkpointer, so that is stopped afterwards. The socket file
// is removed while the lock is held; with the lock gone first, a new collector could already have
// put its own socket at that path. A start() that failed before the rename leaves listen_fd_ at
// -1, so another collector's socket is not unlinked here.
Collector::~Collector() {
  commit();
  checkpointer_.stop();
  for (auto& entry : peers_) close(entry.first);
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) close(lock_fd_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

void Collector::log(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fprintf(stderr, "%s: %s %s\n", options_.log_name.c_str(), format_time_us(wall_us()).c_str(), text);
}

bool Collector::start(const CollectorOptions& options, std::string* error) {
  // Set before anything else because log() takes its prefix from options_.
  options_ = options;
  if (!ensure_private_dir(options.socket_dir, error)) return false;
  const SocketAccess access = socket_access(options.admission, unsigned(geteuid()));
  if (access.opened) {
    if (!open_socket_dir(options.socket_dir, access.dir_search, access.group, error)) return false;
    for (const std::string& closed : closed_ancestors(options.socket_dir, access.group)) {
      log("warning: %s cannot be searched by the admitted users, who cannot reach the socket below it; "
          "choose another --socket-dir (or TERNIX_RUNTIME_DIR)", closed.c_str());
    }
  }
  if (!socket_path_for_dir(options.socket_dir, &socket_path_, error)) return false;
  // One collector per socket: the lock settles a race of two starting at once.
  lock_path_ = socket_path_ + ".lock";
  // The database before the socket: once the socket shows, readers of the
  // database (ternix report PID) find it.
  lock_fd_ = open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) {
    *error = "cannot open " + lock_path_ + ": " + strerror(errno);
    return false;
  }
  // The kernel drops this lock when the process ends, however it ends, so a lock file left on disk
  // blocks nobody. LOCK_NB makes a second collector fail at once instead of waiting.
  if (flock(lock_fd_, LOCK_EX | LOCK_NB) < 0) {
    *error = "another collector already listens on " + socket_path_;
    return false;
  }
  if (!store_.open(options.db_path, true, error)) return false;
  checkpointer_.start(options.db_path);
  struct stat info;
  // lstat() does not follow a symbolic link, so a link at this path is refused like any other file
  // that is not a socket.
  if (lstat(socket_path_.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      *error = socket_path_ + " exists and is not a socket; refusing to replace it";
      return false;
    }
    if (listening(socket_path_)) {
      *error = "another collector already listens on " + socket_path_;
      return false;
    }
    unlink(socket_path_.c_str());  // left behind by a collector that died
  }
  // Bound and listening under a side name first, then renamed into place:
  // a peer that sees the socket can always connect (between bind and listen
  // it would be refused). The lock keeps the side name ours alone.
  const std::string side_path = socket_path_ + ".new";
  sockaddr_un address;
  // The side name is four characters longer than the final one, so it sets the limit: with 108
  // bytes in sun_path, socket_path_ may have at most 103 characters.
  if (!fill_address(side_path, &address)) {
    *error = "socket path too long: " + socket_path_;
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot make a socket: ") + strerror(errno);
    return false;
  }
  unlink(side_path.c_str());  // left behind by a collector that died while starting
  // The mask turns 0777 into 0600 at the moment bind() creates the file, leaving no time with
  // wider access. It belongs to the whole process, so it is put back straight after.
  mode_t old_mask = umask(0177);  // the socket: 0600
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  umask(old_mask);
  // Opened for the admitted before it shows under its name.
  if (rc == 0 && access.opened) {
    if ((access.group >= 0 && chown(side_path.c_str(), uid_t(-1), gid_t(access.group)) < 0) ||
        chmod(side_path.c_str(), access.socket_mode) < 0) {
      *error = "cannot open " + side_path + " to the admitted users: " + strerror(errno);
      unlink(side_path.c_str());
      close(fd);
      return false;
    }
  }
  if (rc < 0 || listen(fd, SOMAXCONN) < 0 || rename(side_path.c_str(), socket_path_.c_str()) < 0) {
    *error = "cannot listen on " + socket_path_ + ": " + strerror(errno);
    // Only a successful bind() has created the side file; rename() is the last step tried, so on
    // failure the file is still under this name.
    if (rc == 0) unlink(side_path.c_str());
    close(fd);
    return false;
  }
  listen_fd_ = fd;
  // Non-blocking at both ends: a full pipe must not block stop() in a signal handler, and run()
  // empties the pipe by reading until nothing is left.
  if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) < 0) {
    *error = std::string("cannot make a pipe: ") + strerror(errno);
    return false;
  }
  raise_file_limit();
  return true;
}

void Collector::stop() {
  // The flag is set before the byte is written, so the loop that the byte wakes sees it. The
  // byte's value is not looked at.
  stopping_.store(true);
  if (wake_[1] >= 0) {
    ssize_t ignored = write(wake_[1], "s", 1);
    (void)ignored;
  }
}

void Collector::finish(int timeout_ms) {
  // The deadline is stored before the flag: run() reads it once it sees finishing_, and would
  // otherwise find 0 and end at once.
  finish_deadline_ms_.store(now_ms() + uint64_t(timeout_ms));
  finishing_.store(true);
  if (wake_[1] >= 0) {
    ssize_t ignored = write(wake_[1], "f", 1);
    (void)ignored;
  }
}

void Collector::commit() {
  std::string error;
  if (!store_.commit(&error)) log("cannot commit to %s: %s", options_.db_path.c_str(), error.c_str());
  // Text is counted as it is stored and the counter starts over with each nudge; a large message
  // can carry it well past the bound first.
  if (committed_bytes_ >= kCheckpointEvery) {
    committed_bytes_ = 0;
    checkpointer_.nudge();
  }
  const uint64_t now = now_ms();
  // retention_due_ms_ starts at 0, so the first commit keeps retention whatever was stored. No
  // timer wakes the loop for it: an idle collector checks again at its next wake-up.
  if (retention_bytes_ >= kRetentionEvery || now >= retention_due_ms_) keep_retention();
  if (now - pruned_logged_ms_ >= kPruneLogEveryMs) log_pruned();
}

void Collector::log_pruned() {
  // Returns without touching the time of the last line, so the first pruning after a quiet spell
  // is logged without a further wait.
  if (!pruned_) return;
  log("pruned %llu old message(s) to keep the database within its bounds", (unsigned long long)pruned_);
  pruned_ = 0;
  pruned_logged_ms_ = now_ms();
}

void Collector::keep_retention() {
  // Both triggers are reset before the early return and before a prune that may fail, so neither
  // case is tried again on every commit. A bound of 0 means no bound; with both at 0 there is
  // nothing to prune.
  retention_bytes_ = 0;
  retention_due_ms_ = now_ms() + kRetentionEveryMs;
  if (!store_.writable() || (!options_.retention.max_bytes && !options_.retention.max_age_us)) return;
  uint64_t removed = 0;
  std::string error;
  if (!store_.prune(options_.retention, wall_us(), &removed, &error)) {
    log("cannot prune %s: %s", options_.db_path.c_str(), error.c_str());
  }
  pruned_ += removed;
}

void Collector::run() {
  std::vector<pollfd> fds;
  while (!stopping_.load()) {
    const uint64_t now = now_ms();
    const bool accepting = now >= accept_paused_until_ms_;
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    // poll() skips a negative descriptor, so a pause in accepting keeps the slots fixed: 0 is the
    // pipe, 1 the listener, and peers start at 2.
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    for (auto& entry : peers_) fds.push_back({entry.first, POLLIN, 0});
    int timeout = -1;
    // Sleeps no longer than the pause lasts: paused until 1100 with now at 1040 gives 60 ms. While
    // finishing, the loop instead wakes every 50 ms to check the deadline.
    if (!accepting) timeout = int(accept_paused_until_ms_ - now);
    if (finishing_.load()) timeout = 50;
    int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      log("poll failed: %s", strerror(errno));
      break;
    }
    if (ready > 0) {
      if (fds[0].revents) {
        char drain[64];
        while (read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      // Peers are served before new ones are accepted. Accepting first could hand a number closed
      // in this pass to a new connection, and an old poll result would then be applied to it.
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents) serve(fds[i].fd);
      }
      if (fds[1].revents) accept_peers();
    }
    commit();
    if (finishing_.load()) {
      if (peers_.empty()) {
        accept_peers();  // a peer may still wait in the backlog
        if (peers_.empty()) break;
      }
      if (now_ms() >= finish_deadline_ms_.load()) break;
    }
  }
  if (stopping_.load()) drain();
  commit();
  log_pruned();
  log_refusals();
}

void Collector::drain() {
  // What the senders have already handed over counts as delivered for
  // them: read it before going, for a bounded time.
  const uint64_t deadline = now_ms() + 2000;
  std::vector<pollfd> fds;
  while (now_ms() < deadline) {
    accept_peers();
    fds.clear();
    for (auto& entry : peers_) fds.push_back({entry.first, POLLIN, 0});
    // A zero timeout means only what is already there is read; the first pass that finds nothing
    // ready ends the drain before its two seconds are up.
    if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0) break;
    for (const pollfd& ready : fds) {
      if (ready.revents) serve(ready.fd);
    }
    commit();
  }
}

// A peer closed while serving another is gone from the map: its fd is not
// found (fds are not reused before the next accept).
void Collector::serve(int fd) {
  auto found = peers_.find(fd);
  // When read_peer() returns false the descriptor is already closed, so only the map entry is left
  // to drop.
  if (found != peers_.end() && !read_peer(found->second)) forget(found);
}

void Collector::forget(PeerMap::iterator peer) {
  // Takes off the whole buffer, decoded bytes included, as read_peer() counted it. The entry must
  // still exist, and references to the peer are dead afterwards.
  partial_bytes_ -= peer->second.buffer.size();
  peers_.erase(peer);
}

void Collector::accept_peers() {
  // Bounded so that a flood of connections cannot keep the loop from its peers; the rest wait in
  // the backlog for the next poll.
  for (int i = 0; i < 256; ++i) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        log("cannot accept more connections (%s); pausing for 100 ms", strerror(errno));
        // The connection stays in the backlog and keeps the listener readable, so without a pause
        // the loop would spin on the same error.
        accept_paused_until_ms_ = now_ms() + 100;
        return;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: nothing more waits
    }
    int pid = 0;
    unsigned uid = 0;
    if (!admit(fd, &pid, &uid)) {
      close(fd);
      continue;
    }
    if (peers_.size() >= kMaxPeers) {
      log("refused a connection from pid %d: %zu connections already open", pid, peers_.size());
      close(fd);
      continue;
    }
    Peer& entry = peers_[fd];
    entry.fd = fd;
    entry.pid = pid;
    entry.uid = uid;
  }
}

bool Collector::admit(int fd, int* pid, unsigned* uid) {
  ucred peer = {};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) < 0) {
    log("refused a connection: cannot read its credentials: %s", strerror(errno));
    return false;
  }
  *pid = int(peer.pid);
  *uid = unsigned(peer.uid);
  PeerCredentials credentials;
  credentials.uid = unsigned(peer.uid);
  credentials.gid = unsigned(peer.gid);
  // The groups are fetched only when the admission names some group.
  if (!options_.admission.gids.empty()) credentials.groups = peer_groups(fd);
  if (admitted(options_.admission, unsigned(geteuid()), credentials)) return true;
  // The old count is tested: a uid refused three times gets a line the first time, and
  // log_refusals() reports 3 at the end. A single refusal is not repeated there.
  if (refused_[credentials.uid]++ == 0) {
    log("refused a connection from pid %d: it runs as uid %s, gid %s, which this collector does not admit "
        "(it admits %s; see --allow-uid, --allow-group); further refusals of this uid are counted, not logged",
        int(peer.pid), describe_uid(credentials.uid).c_str(), describe_gid(credentials.gid).c_str(),
        describe_admitted(options_.admission, unsigned(geteuid())).c_str());
  }
  return false;
}

void Collector::log_refusals() {
  for (const auto& [uid, count] : refused_) {
    if (count > 1) log("refused %llu connection(s) of uid %u in all", (unsigned long long)count, uid);
  }
}

bool Collector::read_peer(Peer& peer) {
  char chunk[kReadChunk];
  for (int round = 0; round < 4; ++round) {  // then give the others a turn
    ssize_t n = read(peer.fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The socket is empty for now. Leaving after the fourth round loses nothing either, since
      // poll() reports unread bytes again.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      close_peer(peer.fd, strerror(errno));
      return false;
    }
    if (n == 0) {
      size_t left = peer.buffer.size() - peer.offset;
      if (left) {
        log("connection from pid %d ended inside a frame; %zu byte(s) discarded", peer.pid, left);
      }
      close(peer.fd);
      return false;
    }
    const size_t held = peer.buffer.size();
    peer.buffer.append(chunk, size_t(n));
    const bool keep = decode(peer);
    // Replaces the size before the read by the size after decoding: 1000 bytes held and a frame
    // completed by 500 more give an empty buffer, so the total falls by 1000. This runs even when
    // decode() fails, because forget() will subtract the buffer as it is now.
    partial_bytes_ += peer.buffer.size();
    partial_bytes_ -= held;
    if (!keep || !bound_partial_frames(peer)) return false;
  }
  return true;
}

bool Collector::bound_partial_frames(const Peer& reader) {
  while (partial_bytes_ > options_.max_partial_bytes) {
    // The reader is still in peers_, so the map is not empty. Erasing another entry leaves the
    // reference to the reader valid, as std::map does not move its elements.
    auto largest = peers_.begin();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (it->second.buffer.size() > largest->second.buffer.size()) largest = it;
    }
    if (largest->second.buffer.empty()) return true;
    char why[200];
    snprintf(why, sizeof why,
             "its partial frame of %zu bytes was the largest when the partial frames of all connections went"
             " over their bound of %zu MiB",
             largest->second.buffer.size() - largest->second.offset, options_.max_partial_bytes >> 20);
    close_peer(largest->first, why);
    const bool was_reader = &largest->second == &reader;
    if (was_reader) return false;  // the caller forgets it
    forget(largest);
  }
  return true;
}

bool Collector::decode(Peer& peer) {
  for (;;) {
    WireFrame frame;
    size_t consumed;
    const char* problem;
    WireStatus status = wire_decode(peer.buffer.data() + peer.offset, peer.buffer.size() - peer.offset,
                                    &frame, &consumed, &problem);
    if (status == WireStatus::kBad) {
      close_peer(peer.fd, problem);
      return false;
    }
    if (status == WireStatus::kNeedMore) break;
    // Handled before `offset` moves on and without the pid check below, as take_profile() files
    // the profile under the connection's pid itself.
    if (frame.level == heapprof::kProfileLevel) {
      take_profile(peer, frame.text, frame.text_size);
      committed_bytes_ += frame.text_size;
      peer.offset += consumed;
      continue;
    }
    peer.offset += consumed;
    if (frame.pid != peer.pid && !peer.claim_logged) {
      log("pid %d sends frames that claim pid %d; its messages are stored under pid %d, the claim kept beside it",
          peer.pid, frame.pid, peer.pid);
      peer.claim_logged = true;
    }
    store(peer, frame);
  }
  if (peer.offset == peer.buffer.size()) {
    // An idle connection holds no memory (and counts nothing against the
    // bound of partial frames).
    std::string().swap(peer.buffer);
    peer.offset = 0;
  } else if (peer.offset > (1u << 20)) {
    // Decoded bytes stay in front until they exceed 1 MiB, so a partial frame is not shifted down
    // after every small read.
    peer.buffer.erase(0, peer.offset);
    peer.offset = 0;
  }
  return true;
}

void Collector::store(Peer& peer, const WireFrame& frame) {
  Message m;
  m.received_us = wall_us();
  m.time_us = frame.time_us;
  m.pid = peer.pid;
  m.pid_claimed = frame.pid != peer.pid;
  m.claimed_pid = frame.pid;
  m.tid = frame.tid;
  m.level = frame.level;
  m.process.assign(frame.name, frame.name_size);
  m.title.assign(frame.title, frame.title_size);
  m.text.assign(frame.text, frame.text_size);
  // Stored with its frames' names while the crashed program's modules
  // are still the ones on disk.
  if (frame.level == 7) m.text = symbolize_crash_dump(m.text);
  std::string error;
  if (store_.add(m, &error)) {
    stored_.fetch_add(1);
    committed_bytes_ += m.text.size();
    retention_bytes_ += m.text.size();
    // tie_report_text() links the id the store added last, so it must run before another message
    // is added.
    if (frame.level == 6) tie_report_text(peer);
  } else {
    log("cannot store a message of pid %d: %s", peer.pid, error.c_str());
  }
  // Checked per message, since one decode() call can store many small frames.
  if (store_.pending() >= kCommitEvery) commit();
  if (options_.quiet && !options_.before_show) return;
  if (options_.before_show) options_.before_show(m);
  if (options_.quiet) return;
  std::string line = format_message(m);
  fwrite(line.data(), 1, line.size(), options_.out);
  fflush(options_.out);
}

void Collector::close_peer(int fd, const char* why) {
  // The pid is looked up in the map, so this must come before forget(). The entry is left for the
  // caller to remove.
  auto found = peers_.find(fd);
  int pid = found != peers_.end() ? found->second.pid : 0;
  log("closed the connection from pid %d: %s", pid, why);
  close(fd);
}

}  // namespace ternix
