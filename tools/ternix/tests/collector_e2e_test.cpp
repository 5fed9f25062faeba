// The real collector ("ternix collect") against bad peers: broken frames,
// huge length fields, invalid text, floods of connections, other users.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <string>
#include <vector>

#include "reporter/wire.h"
#include "tools/ternix/tests/process_util.h"

namespace {

using namespace ternix_test;

// A frame as this process would send it, claiming `pid` (by default its own).
std::string frame(int level, const std::string& name, const std::string& text, uint64_t text_size_field = ~0ull,
                  int pid = getpid()) {
  // The default text_size_field of ~0 stands for the true size of the text. Another value puts a
  // false length into the header while the bytes sent stay the same. The default pid is evaluated
  // at each call, so a forked child claims its own.
  ternix::WireHeader header;
  ternix::wire_fill_header(&header, level, pid, 4243, 1766052000000000ull, uint32_t(name.size()),
                           text_size_field == ~0ull ? text.size() : text_size_field);
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + name + text;
}

// A file that doesn't exist counts as 0 bytes, which suits a write-ahead log that comes and goes.
uint64_t file_size(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
}

// The resident memory of process `pid` in bytes.
uint64_t resident_bytes(pid_t pid) {
  const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  // The number follows the six characters of "VmRSS:" and is in kB. stoull skips the blanks before
  // it and stops at the unit, so 2048 kB gives 2097152 bytes.
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

// Returns a connected blocking socket that the caller closes, or -1.
int connect_to(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// MSG_NOSIGNAL turns a connection the collector has closed into a failed send instead of a SIGPIPE
// that would end the test program. The socket blocks, so one call normally takes all the bytes,
// and a short count is treated as failure.
bool send_all(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// True when the collector closes `fd` within the timeout.
bool closed_by_peer(int fd, int timeout_ms = 20000) {
  pollfd wait = {fd, POLLIN, 0};
  char byte;
  // EOF, or ECONNRESET when the collector closed with our bytes unread.
  return poll(&wait, 1, timeout_ms) > 0 && read(fd, &byte, 1) <= 0;
}

// Each test gets a temporary folder of its own with the socket folder (run), the database (r.db)
// and the collector's output (out and err), so no test sees another's messages.
class CollectorEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    socket_ = dir_ + "/run/data_localsocket_quorvendal_native_socket";
  }
  void TearDown() override { remove_tree(dir_); }

  // Returns only once the socket's file has shown up, so a test can connect right away. Options in
  // extra come after the standard ones.
  pid_t start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {TERNIX_TOOL, "collect", "--socket-dir", dir_ + "/run", "--db", dir_ + "/r.db"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_t pid = spawn(args, {}, dir_ + "/out", dir_ + "/err");
    EXPECT_TRUE(wait_for_file(socket_)) << slurp(dir_ + "/err");
    return pid;
  }
  // Gives the exit status, or -1 when a signal killed the collector. Only an orderly shutdown can
  // therefore compare equal to 0.
  int stop(pid_t pid, int sig = SIGTERM) {
    kill(pid, sig);
    int status = wait_exit(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Opens a new connection at each call, so it can be polled while the collector is writing. If
  // the table isn't there yet, the prepare fails and leaves a null statement, the loop doesn't run
  // and the result is empty.
  std::vector<std::string> stored_texts() {
    std::vector<std::string> texts;
    sqlite3* db;
    if (sqlite3_open((dir_ + "/r.db").c_str(), &db) != SQLITE_OK) return texts;
    sqlite3_stmt* statement;
    sqlite3_prepare_v2(db, "SELECT text FROM messages ORDER BY id", -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                         size_t(sqlite3_column_bytes(statement, 0)));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return texts;
  }

  std::string dir_, socket_;
};

TEST_F(CollectorEndToEnd, BadPeersLoseTheirConnectionAndTheOthersAreServed) {
  pid_t collector = start();
  int good = connect_to(socket_);
  ASSERT_GE(good, 0);
  // This connection stays open through all the bad ones that follow and is used again at the end,
  // to show that they did it no harm.
  ASSERT_TRUE(send_all(good, frame(5, "good", "good 1")));

  int truncated = connect_to(socket_);
  std::string whole = frame(5, "cut", "this frame never ends");
  // The header promises five more bytes than arrive, so the close comes inside the frame.
  ASSERT_TRUE(send_all(truncated, whole.substr(0, whole.size() - 5)));
  close(truncated);

  int huge = connect_to(socket_);
  // The length field says 4294967296 bytes and no text follows. The collector must decide from the
  // header alone, without waiting for the text.
  ASSERT_TRUE(send_all(huge, frame(6, "huge", "", 4ull << 30)));
  EXPECT_TRUE(closed_by_peer(huge)) << "a 4 GiB length field must close the connection at once";
  close(huge);

  int stranger = connect_to(socket_);
  ASSERT_TRUE(send_all(stranger, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(closed_by_peer(stranger));
  close(stranger);

  int odd = connect_to(socket_);
  // The byte 0xFF can't occur in UTF-8, and the escape sequence would color a terminal. The first
  // is repaired for storage, the second only for display, as the checks below tell apart.
  ASSERT_TRUE(send_all(odd, frame(5, "odd", "caf\xFF \x1b[31mred")));
  close(odd);

  // A flood: many connections at once, each with one message.
  std::vector<int> flood;
  for (int i = 0; i < 300; ++i) {
    int fd = connect_to(socket_);
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(send_all(fd, frame(5, "flood", "flood " + std::to_string(i))));
    flood.push_back(fd);
  }
  // The sockets are closed only after all 300 were opened, so the collector has them at the same
  // time.
  for (int fd : flood) close(fd);

  ASSERT_TRUE(send_all(good, frame(5, "good", "good 2")));
  close(good);
  // No pause: what a peer has handed over is read before the collector goes.
  EXPECT_EQ(stop(collector), 0) << slurp(dir_ + "/err");

  std::vector<std::string> texts = stored_texts();
  // Two good messages, the odd one and 300 from the flood. The cut, the huge and the foreign input
  // leave nothing.
  EXPECT_EQ(texts.size(), 303u);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "good 1"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "good 2"), 1);
  // 0xFF is stored as EF BF BD, the UTF-8 form of the replacement character U+FFFD, while the
  // escape byte stays in the database as it was sent.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "caf\xEF\xBF\xBD \x1b[31mred"), 1);
  int floods = 0;
  for (const std::string& text : texts) floods += text.rfind("flood ", 0) == 0;
  EXPECT_EQ(floods, 300);

  const std::string log = slurp(dir_ + "/err");
  EXPECT_NE(log.find("ended inside a frame"), std::string::npos) << log;
  EXPECT_NE(log.find("larger than 16 MiB"), std::string::npos) << log;
  EXPECT_NE(log.find("bad magic"), std::string::npos) << log;
  const std::string shown = slurp(dir_ + "/out");
  EXPECT_NE(shown.find("good[" + std::to_string(getpid()) + "] good 1"), std::string::npos) << shown;
  // The terminal output shows the escape byte as the four characters \x1b.
  EXPECT_NE(shown.find("\\x1b[31mred"), std::string::npos);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << "an escape sequence reached the terminal";
}

TEST_F(CollectorEndToEnd, CommitsEverythingOnInterrupt) {
  pid_t collector = start({"--quiet"});
  int fd = connect_to(socket_);
  ASSERT_GE(fd, 0) << "the socket showed before the collector listened on it";
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(send_all(fd, frame(5, "p", "n" + std::to_string(i))));
  // The report is larger than a socket buffer usually holds, so the send blocks until the
  // collector has read most of it.
  ASSERT_TRUE(send_all(fd, frame(6, "p", std::string(3 << 20, 'r'))));  // a 3 MiB report
  close(fd);
  // Wait until the collector has read it all (it shows nothing: --quiet).
  for (int i = 0; i < 200 && stored_texts().size() < 501; ++i) usleep(50 * 1000);
  EXPECT_EQ(stop(collector, SIGINT), 0);
  std::vector<std::string> texts = stored_texts();
  ASSERT_EQ(texts.size(), 501u);
  // Texts are read in id order, so the 500 short messages take places 0 to 499 and the report
  // comes last at 500. One connection's order is kept.
  EXPECT_EQ(texts[499], "n499");
  EXPECT_EQ(texts[500].size(), size_t(3 << 20));
  EXPECT_TRUE(slurp(dir_ + "/out").empty());
}

TEST_F(CollectorEndToEnd, RefusesUnsafeSocketFoldersAndASecondCollector) {
  pid_t collector = start({"--quiet"});
  // The second collector has a database of its own, so the shared socket folder is the only thing
  // the two can clash over.
  Result second = run({TERNIX_TOOL, "collect", "--socket-dir", dir_ + "/run", "--db", dir_ + "/r2.db"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another collector already listens"), std::string::npos) << second.err;
  EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1) << "nothing but the reason: " << second.err;
  EXPECT_EQ(stop(collector), 0);

  ASSERT_EQ(mkdir((dir_ + "/open").c_str(), 0777), 0);
  // mkdir applies the umask, which would typically turn 0777 into 0755. chmod sets the bits
  // regardless, so that the folder really is writable by others.
  ASSERT_EQ(chmod((dir_ + "/open").c_str(), 0777), 0);
  Result open_dir = run({TERNIX_TOOL, "collect", "--socket-dir", dir_ + "/open", "--db", dir_ + "/r3.db"});
  EXPECT_EQ(open_dir.status, 1);
  EXPECT_NE(open_dir.err.find("writable by others"), std::string::npos) << open_dir.err;

  // The link leads to a folder the first collector accepted, and that collector has stopped by
  // now. What gets refused is the link itself.
  ASSERT_EQ(symlink((dir_ + "/run").c_str(), (dir_ + "/link").c_str()), 0);
  Result linked = run({TERNIX_TOOL, "collect", "--socket-dir", dir_ + "/link", "--db", dir_ + "/r4.db"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_NE(linked.err.find("not a directory"), std::string::npos) << linked.err;

  Result usage = run({TERNIX_TOOL, "collect", "--bogus"});
  // Wrong usage exits with 2, unlike the refusals above, which exit with 1.
  EXPECT_EQ(usage.status, 2);
  Result help = run({TERNIX_TOOL, "collect", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: ternix collect"), std::string::npos);
}

TEST_F(CollectorEndToEnd, RefusesPeersOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  pid_t collector = start();
  // Every folder on the way and the socket are opened up, so that the other user gets as far as
  // connecting. Otherwise file permissions would stop the child first and the credential check
  // would not be tested.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir_ + "/run").c_str(), 0755), 0);
  ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);  // as if someone loosened it: the credential check still holds
  pid_t child = fork();
  if (child == 0) {
    // Groups go first and the uid last: once the process has given up uid 0, it may no longer
    // change its groups.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    int fd = connect_to(socket_);
    if (fd < 0) _exit(4);
    // The result is ignored because the collector may close the connection before or after the
    // bytes arrive. What counts is the close, checked next.
    send_all(fd, frame(5, "intruder", "should not be stored"));
    // _exit skips the parent's exit handlers and buffered output, which the child inherited. The
    // codes tell what went wrong: 3 for giving up root, 4 for connecting, 5 for a connection that
    // stayed open.
    _exit(closed_by_peer(fd) ? 0 : 5);
  }
  int status = wait_exit(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(stop(collector), 0);
  EXPECT_TRUE(stored_texts().empty());
  EXPECT_NE(slurp(dir_ + "/err").find("refused a connection from pid"), std::string::npos) << slurp(dir_ + "/err");
}

TEST_F(CollectorEndToEnd, StoresTheKernelsPidAndKeepsAClaimOfAnotherBesideIt) {
  pid_t collector = start();
  int liar = connect_to(socket_);
  ASSERT_GE(liar, 0);
  // The explicit ~0ull keeps the true text size and is needed only to reach the pid parameter. Two
  // frames with the false claim go over one connection, which the check on the log below relies
  // on.
  ASSERT_TRUE(send_all(liar, frame(5, "liar", "posted as init", ~0ull, 1)));
  ASSERT_TRUE(send_all(liar, frame(5, "liar", "again", ~0ull, 1)));
  close(liar);
  int honest = connect_to(socket_);
  ASSERT_TRUE(send_all(honest, frame(5, "honest", "as myself")));
  close(honest);
  for (int i = 0; i < 400 && stored_texts().size() < 3; ++i) usleep(50 * 1000);
  EXPECT_EQ(stop(collector), 0);

  const std::string me = std::to_string(getpid());
  Result mine = run({TERNIX_TOOL, "reports", "list", "--db", dir_ + "/r.db", "--pid", me});
  EXPECT_EQ(mine.status, 0) << mine.err;
  EXPECT_NE(mine.out.find("posted as init [claimed pid 1]"), std::string::npos) << mine.out;
  EXPECT_NE(mine.out.find("as myself\n"), std::string::npos) << mine.out;
  // A frame whose claim is true gets no note, so the text must be followed by the line's end and
  // not by a bracket.
  EXPECT_EQ(mine.out.find("as myself ["), std::string::npos) << mine.out;
  Result init = run({TERNIX_TOOL, "reports", "list", "--db", dir_ + "/r.db", "--pid", "1"});
  EXPECT_EQ(init.status, 0);
  EXPECT_EQ(init.out, "") << "a claim files nothing under another process";
  // The first message stored has id 1, which is the first one from the liar.
  Result json = run({TERNIX_TOOL, "reports", "show", "--db", dir_ + "/r.db", "--json", "1"});
  EXPECT_NE(json.out.find("\"pid\": " + me + ", \"claimed_pid\": 1,"), std::string::npos) << json.out;

  const std::string log = slurp(dir_ + "/err");
  EXPECT_NE(log.find("pid " + me + " sends frames that claim pid 1"), std::string::npos) << log;
  // The second search starts one character after the first hit, so finding nothing means the line
  // occurs just once for the two frames.
  EXPECT_EQ(log.find("claim pid 1", log.find("claim pid 1") + 1), std::string::npos) << "logged once per connection";
  const std::string shown = slurp(dir_ + "/out");
  EXPECT_NE(shown.find("liar[" + me + "] (its frames claimed pid 1) posted as init"), std::string::npos) << shown;
}

TEST_F(CollectorEndToEnd, PartialFramesOfManyConnectionsShareOneBound) {
  pid_t collector = start({"--quiet"});
  // Let the collector settle, then see what it holds with nothing to do.
  int probe = connect_to(socket_);
  // One message goes all the way through first, so the idle figure already includes memory needed
  // to serve any message at all.
  ASSERT_TRUE(send_all(probe, frame(5, "probe", "before")));
  close(probe);
  for (int i = 0; i < 400 && stored_texts().size() < 1; ++i) usleep(50 * 1000);
  const uint64_t idle = resident_bytes(collector);

  // 200 connections, each 1 MiB into a frame of 2 MiB: 200 MiB if the
  // collector kept them all.
  constexpr int kConnections = 200;
  // Each header promises 2 MiB but only 1 MiB follows, so no frame is ever complete and the
  // collector has to hold what it has read or drop the connection.
  const std::string head = frame(6, "slow", "", 2u << 20);
  const std::string body(1u << 20, 'p');
  std::vector<int> fds;
  uint64_t most = 0;
  for (int i = 0; i < kConnections; ++i) {
    int fd = connect_to(socket_);
    ASSERT_GE(fd, 0) << i;
    // A send fails once the collector closed the connection: that is the bound at work.
    if (send_all(fd, head)) send_all(fd, body);
    fds.push_back(fd);
    // Measures after every twentieth connection, at i = 19, 39 and so on, and once more after the
    // loop.
    if (i % 20 == 19) most = std::max(most, resident_bytes(collector));
  }
  most = std::max(most, resident_bytes(collector));
  int fresh = connect_to(socket_);
  // A new peer must still be served while the connections that were kept hold their partial
  // frames.
  ASSERT_TRUE(send_all(fresh, frame(5, "fresh", "still served")));
  close(fresh);
  for (int i = 0; i < 400 && stored_texts().size() < 2; ++i) usleep(50 * 1000);
  int open_ones = 0;
  for (int fd : fds) {
    pollfd state = {fd, POLLIN, 0};
    // With a timeout of 0, poll returns 0 for a connection that is open and silent. One the
    // collector has closed is readable at once and returns 1.
    open_ones += poll(&state, 1, 0) == 0;
  }
  for (int fd : fds) close(fd);
  EXPECT_EQ(stop(collector), 0);

  printf("collector idle %.1f MiB, at most %.1f MiB; %d of %d connections kept\n", double(idle) / (1 << 20),
         double(most) / (1 << 20), open_ones, kConnections);
  // The 112 MiB are the bound of 64 and another 48 for what the process needs beside the buffered
  // frames. Keeping all 200 MiB would exceed this.
  EXPECT_LT(most, idle + (112u << 20));
  // At 1 MiB each, about 64 connections fit into the bound. Half of that is asked for, so the
  // collector may not simply drop nearly everyone.
  EXPECT_GE(open_ones, 32) << "the bound of 64 MiB holds dozens of these";
  EXPECT_LT(open_ones, kConnections);
  const std::string log = slurp(dir_ + "/err");
  EXPECT_NE(log.find("over their bound of 64 MiB"), std::string::npos) << log.substr(0, 2000);
  std::vector<std::string> texts = stored_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "still served"), 1);
}

// 50 reports of 100 KB a second: the log and the database stay within
// their bounds while the collector runs, and the newest messages are kept.
TEST_F(CollectorEndToEnd, TheLogAndTheDatabaseStayBoundedUnderASteadyFlood) {
#ifdef TERNIX_UNDER_EMULATOR
  constexpr int kSeconds = 10;  // the same rate, for less long under qemu
#else
  constexpr int kSeconds = 30;
#endif
  constexpr int kPerSecond = 50;
  constexpr size_t kReport = 100 * 1000;
  pid_t collector = start({"--quiet", "--max-size", "16M"});
  int fd = connect_to(socket_);
  ASSERT_GE(fd, 0);
  // The sender thread writes these two and the main thread reads them while it runs, so they have
  // to be atomic.
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    const uint64_t begin = now_ms();
    for (int n = 0; n < kSeconds * kPerSecond; ++n) {
      std::string text = "report " + std::to_string(n) + " ";
      // Pads or cuts the text to exactly 100000 bytes, with a letter that changes from report to
      // report.
      text.resize(kReport, char('a' + n % 26));
      if (!send_all(fd, frame(6, "flood", text))) break;
      sent.store(n + 1);
      // The due time counts from the start, not from the last send: report 49 is due 1000 ms after
      // begin. After a delay the next ones go out without a pause until the rate is made up.
      const uint64_t due = begin + uint64_t(n + 1) * 1000 / kPerSecond;  // keep the rate, never faster
      const uint64_t now = now_ms();
      if (due > now) usleep(useconds_t((due - now) * 1000));
    }
    done.store(true);
  });
  uint64_t most_wal = 0, most_db = 0;
  // Samples both file sizes about ten times a second during the flood, since a peak in between
  // would not show at the end.
  while (!done.load()) {
    most_wal = std::max(most_wal, file_size(dir_ + "/r.db-wal"));
    most_db = std::max(most_db, file_size(dir_ + "/r.db"));
    usleep(100 * 1000);
  }
  // The thread uses fd until it ends, so the join has to come before the close.
  sender.join();
  close(fd);
  EXPECT_EQ(sent.load(), kSeconds * kPerSecond);
  // The blank at the end makes the number complete, so the prefix fits this one report only.
  const std::string last = "report " + std::to_string(kSeconds * kPerSecond - 1) + " ";
  bool stored_last = false;
  // The collector may still have a backlog when the sender is done. The newest report arriving in
  // the database marks the end of it, and only then are the last sizes taken.
  for (int i = 0; i < 600 && !stored_last; ++i) {
    for (const std::string& text : stored_texts()) stored_last = stored_last || text.rfind(last, 0) == 0;
    if (!stored_last) usleep(100 * 1000);
  }
  most_wal = std::max(most_wal, file_size(dir_ + "/r.db-wal"));
  most_db = std::max(most_db, file_size(dir_ + "/r.db"));
  EXPECT_EQ(stop(collector), 0);
  printf("%d reports of %zu bytes in %d s: the log's file at most %.1f MiB, the database's %.1f MiB\n",
         sent.load(), kReport, kSeconds, double(most_wal) / (1 << 20), double(most_db) / (1 << 20));
  EXPECT_TRUE(stored_last);
  // 150 MB went in. Bounds: the log's 16 MiB and what comes during a
  // checkpoint round; the database's 16 MiB and what a batch adds.
  EXPECT_LT(most_wal, 48u << 20) << "the write-ahead log grew to " << (most_wal >> 20) << " MiB";
  EXPECT_LT(most_db, 40u << 20) << "the database grew to " << (most_db >> 20) << " MiB";
  std::vector<std::string> texts = stored_texts();
  // 16 MiB are 16777216 bytes, room for at most 167 texts of 100000 bytes. The range from 100 to
  // 200 leaves space for overhead and for what the latest batch added.
  EXPECT_LT(texts.size(), 200u);
  EXPECT_GT(texts.size(), 100u) << "pruning keeps what fits";
  EXPECT_NE(slurp(dir_ + "/err").find("old message(s) to keep the database within its bounds"), std::string::npos);
}

TEST_F(CollectorEndToEnd, ReportsPruneAndListSinceAsJson) {
  pid_t collector = start({"--quiet"});
  int fd = connect_to(socket_);
  // Thirty messages of about 100 KB make 3 MB, well over the 1 MiB used for pruning below. Ids
  // start at 1, so "m29" has id 30.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(send_all(fd, frame(5, "p", "m" + std::to_string(i) + std::string(100000, 'x'))));
  close(fd);
  for (int i = 0; i < 400 && stored_texts().size() < 30; ++i) usleep(50 * 1000);
  const std::string db = dir_ + "/r.db";

  Result recent = run({TERNIX_TOOL, "reports", "list", "--db", db, "--since", "1h", "--json", "--limit", "2"});
  EXPECT_EQ(recent.status, 0) << recent.err;
  // The limit picks the two newest messages, but they are listed with the older one first: id 29,
  // then 30.
  EXPECT_EQ(recent.out.rfind("[\n{\"id\": 29, ", 0), 0u) << recent.out;
  EXPECT_NE(recent.out.find(",\n{\"id\": 30, "), std::string::npos) << recent.out;
  EXPECT_NE(recent.out.find("\"summary\": \"m29xxx"), std::string::npos) << recent.out;
  EXPECT_EQ(recent.out.substr(recent.out.size() - 4), "}\n]\n");
  Result future = run({TERNIX_TOOL, "reports", "list", "--db", db, "--since", "2999-01-01", "--json"});
  EXPECT_EQ(future.status, 0);
  // No match still prints a valid JSON array.
  EXPECT_EQ(future.out, "[]\n");
  Result bad = run({TERNIX_TOOL, "reports", "list", "--db", db, "--since", "last tuesday"});
  EXPECT_EQ(bad.status, 2);
  Result help = run({TERNIX_TOOL, "reports", "--help"});
  EXPECT_NE(help.out.find("--since TIME"), std::string::npos);

  // Pruning while the collector runs.
  Result pruned = run({TERNIX_TOOL, "reports", "prune", "--db", db, "--max-size", "1M"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(pruned.out.find("pruned "), 0u) << pruned.out;
  std::vector<std::string> texts = stored_texts();
  // 1 MiB is 1048576 bytes, so at most ten texts of a little over 100000 bytes fit. The oldest go
  // first, and the last one must still be m29.
  EXPECT_LT(texts.size(), 11u);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back().substr(0, 4), "m29x");
  // The collector had the database open while another process pruned it, so it must still be able
  // to store.
  fd = connect_to(socket_);
  ASSERT_TRUE(send_all(fd, frame(5, "p", "after pruning")));
  close(fd);
  auto last_text = [&] {
    std::vector<std::string> now = stored_texts();
    return now.empty() ? std::string() : now.back();
  };
  for (int i = 0; i < 400 && last_text() != "after pruning"; ++i) usleep(50 * 1000);
  EXPECT_EQ(last_text(), "after pruning");
  // Nothing here is a day old, so pruning by age must remove nothing. The count is compared again
  // after the collector has stopped.
  const size_t kept = stored_texts().size();
  Result by_age = run({TERNIX_TOOL, "reports", "prune", "--db", db, "--max-age", "1d"});
  EXPECT_EQ(by_age.status, 0) << by_age.err;
  EXPECT_EQ(by_age.out.find("pruned 0 message(s)"), 0u) << by_age.out;
  EXPECT_EQ(stop(collector), 0);
  EXPECT_EQ(stored_texts().size(), kept);
  Result missing = run({TERNIX_TOOL, "reports", "prune", "--db", dir_ + "/none.db"});
  EXPECT_EQ(missing.status, 1);
  struct stat info;
  // stat has to fail: a mistyped path must give an error and not leave an empty database behind.
  EXPECT_NE(stat((dir_ + "/none.db").c_str(), &info), 0) << "pruning makes no database";
}

}  // namespace
