// ProcReporter: the sending end of the report channel.
//
// Each reporter keeps one connection to the collector's Unix-domain socket
// (see destination.h for where it lives) and writes one frame per message
// (wire.h). It must never hurt the process it reports from:
//  - connect and every send are bounded by a 50 ms timeout (SO_SNDTIMEO; a
//    blocking Unix connect waits for backlog room with the same timeout), a
//    whole frame by one second (more for frames of megabytes); MSG_NOSIGNAL
//    keeps SIGPIPE away;
//  - a message that cannot be delivered is dropped and counted; after a
//    failure, statistics lines (levels below 6) are dropped at once for
//    200 ms before the next attempt, so a process without a collector pays
//    a clock read per message. Reports and crash dumps (6 and up) are rare
//    and always try;
//  - a broken connection is replaced on the spot, once per message, so a
//    restarted collector gets the next message;
//  - the collector must be our own user or root (SO_PEERCRED), else the
//    connection is dropped and the refusal logged once;
//  - a destination it cannot connect to, and a collector that closes our
//    connections with our messages unread (it does not admit our uid), are
//    each said once on the log;
//  - every frame names the process's current title (its command line as
//    the program has rewritten it), read from /proc/self/cmdline for each
//    report and at most every 100 ms for statistics lines;
//  - texts up to 4 KiB are formatted on the stack, the frame goes out with
//    one gathering sendmsg: no heap use, so heap hooks and signal handlers
//    may report. Longer formatted texts allocate.
//
// The send lock is a word holding the owner's thread id. A thread that finds
// it held by itself was interrupted inside a send by a signal handler that
// reports too: waiting would never end, so that message is dropped. Others
// wait at most 500 ms, then drop.
#pragma GCC visibility push(default)
#include "host/proc_reporter.h"
#pragma GCC visibility pop

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/android_log.h"
#include "platform/bionic.h"
#include "reporter/destination.h"
#include "reporter/pinned_channel.h"
#include "reporter/process_title.h"
#include "reporter/wire.h"

namespace {

constexpr int kIoTimeoutMs = 50;
constexpr uint64_t kMs = 1000000;
constexpr uint64_t kFrameBudgetNs = 1000 * kMs;
constexpr uint64_t kRetryDelayNs = 200 * kMs;
constexpr uint64_t kLockWaitNs = 500 * kMs;
constexpr size_t kStackText = 4096;
constexpr int kLevels = 16;
constexpr int kFirstUrgentLevel = 6;
constexpr size_t kNameCapacity = 256;

std::atomic<unsigned long> g_delivered[kLevels];

uint64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

uint64_t wall_clock_us() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

// ProcReporter::State stays an incomplete type; members cast to this.
struct ReporterState {
  std::atomic<int> owner{0};                  // send lock: tid of the holder, 0 when free
  std::atomic<int> fd{-1};                    // connection, -1 when none
  std::atomic<uint64_t> retry_after_ns{0};    // after a failure, levels < 6 wait until then
  std::atomic<unsigned long> dropped{0};
  std::atomic<unsigned long> missed{0};       // the drops for want of a working collector
  unsigned long missed_announced = 0;         // under the lock
  bool refusal_logged = false;                // under the lock
  bool unreachable_logged = false;            // under the lock
  bool unread_logged = false;                 // under the lock
  char name[kNameCapacity];                   // destination name, under the lock
  char title[ternix::kWireMaxTitle + 1];      // the process's title, under the lock
  size_t title_size = 0;
  uint64_t title_read_ns = 0;                 // when it was read; 0: never (or since fork)
  ReporterState* next = nullptr;              // every state ever made, for fork
};

using State = ReporterState;

// Reporters are few: a static pool, then pages. Never freed.
constexpr int kPoolStates = 32;
alignas(State) unsigned char g_pool[kPoolStates][sizeof(State)];
std::atomic<int> g_pool_used{0};
std::atomic<State*> g_states{nullptr};

// May run in a signal handler: no heap, no lock.
State* make_state() {
  void* memory = nullptr;
  int slot = g_pool_used.fetch_add(1);
  if (slot < kPoolStates) {
    memory = g_pool[slot];
  } else {
    memory = mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
  }
  State* state = new (memory) State;
  strcpy(state->name, ternix::kDefaultDestination);
  State* head = g_states.load();
  do {
    state->next = head;
  } while (!g_states.compare_exchange_weak(head, state));
  return state;
}

// The child of fork() has none of the parent's other threads, so no one
// else holds a lock there; the inherited connection is the parent's and
// must not be written to (frames would interleave with the parent's).
void after_fork_in_child() {
  for (State* state = g_states.load(); state; state = state->next) {
    int fd = state->fd.exchange(-1);
    if (fd >= 0) close(fd);
    state->retry_after_ns.store(0);
    state->owner.store(0);
    state->title_read_ns = 0;  // a forked server names its new role at once
  }
}

__attribute__((constructor)) void register_fork_handler() {
  pthread_atfork(nullptr, nullptr, after_fork_in_child);
}

bool lock(State* state) {
  const int me = gettid();
  int expected = 0;
  if (state->owner.compare_exchange_strong(expected, me, std::memory_order_acquire)) return true;
  if (expected == me) return false;  // a signal handler interrupted our own send
  const uint64_t deadline = monotonic_ns() + kLockWaitNs;
  for (unsigned tries = 0;; ++tries) {
    expected = 0;
    if (state->owner.load(std::memory_order_relaxed) == 0 &&
        state->owner.compare_exchange_weak(expected, me, std::memory_order_acquire)) {
      return true;
    }
    if (tries < 100) {
      sched_yield();
    } else {
      if (monotonic_ns() > deadline) return false;
      timespec pause = {0, 100000};
      nanosleep(&pause, nullptr);
    }
  }
}

void unlock(State* state) { state->owner.store(0, std::memory_order_release); }

bool backing_off(const State* state, int level, uint64_t now) {
  return level < kFirstUrgentLevel &&
         now < state->retry_after_ns.load(std::memory_order_relaxed);
}

void note_failure(State* state) {
  state->retry_after_ns.store(monotonic_ns() + kRetryDelayNs, std::memory_order_relaxed);
}

void close_connection(State* state) {
  int fd = state->fd.exchange(-1);
  if (fd >= 0) close(fd);
}

// strerror may translate and allocate; this may not.
const char* error_text(int error) {
  const char* text = strerrordesc_np(error);
  return text != nullptr ? text : "unknown error";
}

// Says once per destination, on the log, why reports cannot leave: a user
// who sees no report must not have to guess. Under the lock; heap-free.
void log_unreachable(State* state, const char* path, const char* reason) {
  if (state->unreachable_logged) return;
  state->unreachable_logged = true;
  __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_WARN, "TERNIX reporter",
                          "cannot reach a collector at %s: %s; reports are dropped until one listens "
                          "('ternix collect')",
                          path, reason);
}

// A collector that refuses us (it does not admit our uid) accepts the
// connection and closes it unread: before we sent anything (our first send
// on it fails with EPIPE), or with what we sent unread (the kernel reports
// ECONNRESET on our end). Says so once per destination, as the connects
// themselves succeed. `send_errno`: the errno of the failed send. Under the
// lock; heap-free.
void log_if_closed_unread(State* state, int fd, bool fresh, int send_errno) {
  if (state->unread_logged) return;
  int error = 0;
  socklen_t size = sizeof error;
  const bool unread = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == ECONNRESET;
  if (!unread && !(fresh && send_errno == EPIPE)) return;
  state->unread_logged = true;
  char dir[ternix::kMaxSocketPath + 1];
  char path[ternix::kMaxSocketPath + 1];
  if (!ternix::runtime_dir(dir, sizeof dir) || !ternix::socket_path_in(dir, state->name, path, sizeof path)) {
    strcpy(path, "(no socket path)");
  }
  const unsigned uid = static_cast<unsigned>(geteuid());
  __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_WARN, "TERNIX reporter",
                          "cannot reach a collector at %s: it closed the connection without reading our messages (a "
                          "collector does so when it does not admit uid %u: 'ternix collect --allow-uid %u'); "
                          "reports are lost until it admits us",
                          path, uid, uid);
}

// A collector of our own uid, of the uid we had when tracking started (a
// server that dropped its privileges), or root.
bool trusted_collector_uid(unsigned uid) {
  unsigned owner = 0;
  return uid == geteuid() || uid == 0 || (ternix::pinned_owner_uid(&owner) && uid == owner);
}

// Connects to the destination and checks who listens there. Under the lock.
int connect_locked(State* state) {
  char dir[ternix::kMaxSocketPath + 1];
  char path[ternix::kMaxSocketPath + 1];
  if (!ternix::runtime_dir(dir, sizeof dir) ||
      !ternix::socket_path_in(dir, state->name, path, sizeof path)) {
    log_unreachable(state, "(no socket path)", "the runtime directory's path is too long for a socket");
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_unreachable(state, path, error_text(errno));
    return -1;
  }
  timeval timeout = {0, kIoTimeoutMs * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path, strlen(path) + 1);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    log_unreachable(state, path, error_text(errno));
    close(fd);
    return -1;
  }
  ucred peer = {};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) < 0 || !trusted_collector_uid(peer.uid)) {
    if (!state->refusal_logged) {
      state->refusal_logged = true;
      __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_ERROR, "TERNIX reporter",
                              "refusing collector at %s: it runs as uid %u, not as us or root",
                              path, static_cast<unsigned>(peer.uid));
    }
    close(fd);
    return -1;
  }
  state->fd.store(fd);
  state->unreachable_logged = false;  // a later loss is news again
  return fd;
}

enum class SendResult { kSent, kNothingSent, kBroken };

const char* process_name(size_t* size) {
  const char* name = getprogname();
  if (!name) name = program_invocation_short_name;
  size_t length = strlen(name);
  *size = length > ternix::kWireMaxName ? ternix::kWireMaxName : length;
  return name;
}

// The title frames name: read anew for every report and dump (levels 6 and
// up, rare), at most every 100 ms for statistics lines, which may come in
// bursts (a read costs a few microseconds, as much as the send). Under the
// lock.
constexpr uint64_t kTitleTtlNs = 100 * kMs;

void refresh_title(State* state, int level) {
  const uint64_t now = monotonic_ns();
  if (level < kFirstUrgentLevel && state->title_read_ns != 0 && now - state->title_read_ns < kTitleTtlNs) return;
  state->title_size = ternix::read_process_title("/proc/self/cmdline", state->title, sizeof state->title);
  state->title_read_ns = now;
}

// Writes one frame. kNothingSent: not a byte went out (the stream is still
// whole); kBroken: the connection failed or holds a partial frame. Under
// the lock.
SendResult send_frame(State* state, int fd, int level, const char* text, size_t length) {
  // The collector refuses larger frames (and the connection with them):
  // the text is cut to what it takes.
  if (length > ternix::kWireMaxText) length = ternix::kWireMaxText;
  size_t name_size;
  const char* name = process_name(&name_size);
  ternix::WireHeader header;
  ternix::wire_fill_header(&header, level, getpid(), gettid(), wall_clock_us(),
                           static_cast<uint32_t>(name_size), length);
  // The title: a server names the role of each process in it.
  refresh_title(state, level);
  ternix::WireTitle title_field;
  ternix::wire_add_title(&header, &title_field, static_cast<uint32_t>(state->title_size));
  iovec parts[5] = {{&header, sizeof header},
                    {&title_field, sizeof title_field},
                    {state->title, state->title_size},
                    {const_cast<char*>(name), name_size},
                    {const_cast<char*>(text), length}};
  msghdr message = {};
  message.msg_iov = parts;
  message.msg_iovlen = 5;
  const size_t total = size_t{header.header_size} + name_size + length;
  size_t sent = 0;
  // A collector that reads but trickles may not hold a sender for ever:
  // one second, and a quarter more per MiB of frame.
  const uint64_t deadline = monotonic_ns() + kFrameBudgetNs + (total >> 20) * (kFrameBudgetNs / 4);
  while (sent < total) {
    ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR && monotonic_ns() < deadline) continue;
      return sent == 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? SendResult::kNothingSent
                                                                    : SendResult::kBroken;
    }
    sent += size_t(n);
    if (sent == total) break;
    if (monotonic_ns() > deadline) return SendResult::kBroken;
    // Skip what went out.
    while (message.msg_iovlen && size_t(n) >= message.msg_iov->iov_len) {
      n -= ssize_t(message.msg_iov->iov_len);
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen) {
      message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + n;
      message.msg_iov->iov_len -= size_t(n);
    }
  }
  return SendResult::kSent;
}

void count_delivered(int level) {
  if (level >= 0 && level < kLevels) g_delivered[level].fetch_add(1, std::memory_order_relaxed);
}

// Tells the collector, before the next message it gets, how many it
// missed. Level 4: a plain host notice. kSent when there is nothing to tell.
SendResult announce_drops(State* state, int fd) {
  unsigned long missed = state->missed.load(std::memory_order_relaxed);
  if (missed == state->missed_announced) return SendResult::kSent;
  char text[128];
  int length = snprintf(text, sizeof text,
                        "ternix reporter: %lu message(s) dropped while the collector was unreachable or not reading",
                        missed - state->missed_announced);
  SendResult result = send_frame(state, fd, 4, text, size_t(length));
  if (result == SendResult::kSent) {
    state->missed_announced = missed;
    count_delivered(4);
  }
  return result;
}

void count_drop(State* state, bool for_want_of_collector) {
  state->dropped.fetch_add(1, std::memory_order_relaxed);
  if (for_want_of_collector) state->missed.fetch_add(1, std::memory_order_relaxed);
}

// Under the lock.
bool deliver_locked(State* state, int level, const char* text, size_t length) {
  if (backing_off(state, level, monotonic_ns())) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = state->fd.load();
    bool fresh = false;
    if (fd < 0) {
      fd = connect_locked(state);
      if (fd < 0) {
        note_failure(state);
        return false;
      }
      fresh = true;
    }
    SendResult result = announce_drops(state, fd);
    if (result == SendResult::kSent) result = send_frame(state, fd, level, text, length);
    const int send_errno = errno;
    switch (result) {
      case SendResult::kSent:
        return true;
      case SendResult::kNothingSent:  // the collector does not read: keep the stream, back off
        note_failure(state);
        return false;
      case SendResult::kBroken:
        log_if_closed_unread(state, fd, fresh, send_errno);
        close_connection(state);
        if (fresh) {
          note_failure(state);
          return false;
        }
        break;  // an old connection died (collector restarted?): one fresh try
    }
  }
  note_failure(state);
  return false;
}

void transmit(State* state, int level, const char* text, size_t length) {
  if (!lock(state)) {
    count_drop(state, false);
    return;
  }
  bool ok = deliver_locked(state, level, text, length);
  unlock(state);
  if (ok) {
    count_delivered(level);
  } else {
    count_drop(state, true);
  }
}

}  // namespace

ProcReporter* ProcReporter::instance = nullptr;

// May run in a signal handler: no heap use (a static pool, then mmap).
ProcReporter::ProcReporter() : state_(reinterpret_cast<ProcReporter::State*>(make_state())) {}

// Allocates only for texts of 4 KiB and more; takes the reporter's send lock
// (bounded); callable from heap hooks and signal handlers.
void ProcReporter::report(int level, int, char*, const char* format, ...) {
  ReporterState* state = reinterpret_cast<ReporterState*>(state_);
  if (!state) return;
  if (!format) {
    count_drop(state, false);
    return;
  }
  if (backing_off(state, level, monotonic_ns())) {
    count_drop(state, true);
    return;
  }
  char text[kStackText];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < 0) {
    count_drop(state, false);
  } else if (size_t(length) < sizeof text) {
    transmit(state, level, text, size_t(length));
  } else {
    char* large = static_cast<char*>(malloc(size_t(length) + 1));
    if (large) {
      vsnprintf(large, size_t(length) + 1, format, again);
      transmit(state, level, large, size_t(length));
      free(large);
    } else {
      count_drop(state, false);
    }
  }
  va_end(again);
}

// No heap use; takes the send lock (bounded); callable from signal handlers.
void ProcReporter::send(int level, const char* text, unsigned long length) {
  ReporterState* state = reinterpret_cast<ReporterState*>(state_);
  if (!state) return;
  if (!text) length = 0;
  transmit(state, level, text ? text : "", length);
}

// No heap use; takes the send lock (bounded).
void ProcReporter::specifyName(char* name) {
  ReporterState* state = reinterpret_cast<ReporterState*>(state_);
  if (!state) return;
  const char* wanted = name && *name ? name : ternix::kDefaultDestination;
  if (!lock(state)) return;
  if (strncmp(state->name, wanted, kNameCapacity - 1) != 0) {
    strncpy(state->name, wanted, kNameCapacity - 1);
    state->name[kNameCapacity - 1] = '\0';
    close_connection(state);
    state->retry_after_ns.store(0);
  }
  unlock(state);
}

// Lock-free reads: safe anywhere, signal handlers included.
unsigned long ProcReporter::dropped() const {
  const auto* state = reinterpret_cast<const ReporterState*>(state_);
  return state ? state->dropped.load(std::memory_order_relaxed) : 0;
}

unsigned long ProcReporter::delivered(int level) {
  if (level < 0 || level >= kLevels) return 0;
  return g_delivered[level].load(std::memory_order_relaxed);
}
