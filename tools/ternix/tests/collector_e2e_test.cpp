// The real collector ("ternix collect") against bad peers: broken frames,
// huge length fields, invalid text, floods of connections, other users.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include "reporter/wire.h"
#include "tools/ternix/tests/process_util.h"

namespace {

using namespace ternix_test;

std::string frame(int level, const std::string& name, const std::string& text, uint64_t text_size_field = ~0ull) {
  ternix::WireHeader header;
  ternix::wire_fill_header(&header, level, 4242, 4243, 1766052000000000ull, uint32_t(name.size()),
                           text_size_field == ~0ull ? text.size() : text_size_field);
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + name + text;
}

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

class CollectorEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    socket_ = dir_ + "/run/data_localsocket_quorvendal_native_socket";
  }
  void TearDown() override { remove_tree(dir_); }

  pid_t start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {TERNIX_TOOL, "collect", "--socket-dir", dir_ + "/run", "--db", dir_ + "/r.db"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_t pid = spawn(args, {}, dir_ + "/out", dir_ + "/err");
    EXPECT_TRUE(wait_for_file(socket_)) << slurp(dir_ + "/err");
    return pid;
  }
  int stop(pid_t pid, int sig = SIGTERM) {
    kill(pid, sig);
    int status = wait_exit(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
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
  ASSERT_TRUE(send_all(good, frame(5, "good", "good 1")));

  int truncated = connect_to(socket_);
  std::string whole = frame(5, "cut", "this frame never ends");
  ASSERT_TRUE(send_all(truncated, whole.substr(0, whole.size() - 5)));
  close(truncated);

  int huge = connect_to(socket_);
  ASSERT_TRUE(send_all(huge, frame(6, "huge", "", 4ull << 30)));
  EXPECT_TRUE(closed_by_peer(huge)) << "a 4 GiB length field must close the connection at once";
  close(huge);

  int stranger = connect_to(socket_);
  ASSERT_TRUE(send_all(stranger, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(closed_by_peer(stranger));
  close(stranger);

  int odd = connect_to(socket_);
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
  for (int fd : flood) close(fd);

  ASSERT_TRUE(send_all(good, frame(5, "good", "good 2")));
  close(good);
  // No pause: what a peer has handed over is read before the collector goes.
  EXPECT_EQ(stop(collector), 0) << slurp(dir_ + "/err");

  std::vector<std::string> texts = stored_texts();
  EXPECT_EQ(texts.size(), 303u);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "good 1"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "good 2"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "caf\xEF\xBF\xBD \x1b[31mred"), 1);
  int floods = 0;
  for (const std::string& text : texts) floods += text.rfind("flood ", 0) == 0;
  EXPECT_EQ(floods, 300);

  const std::string log = slurp(dir_ + "/err");
  EXPECT_NE(log.find("ended inside a frame"), std::string::npos) << log;
  EXPECT_NE(log.find("larger than 16 MiB"), std::string::npos) << log;
  EXPECT_NE(log.find("bad magic"), std::string::npos) << log;
  const std::string shown = slurp(dir_ + "/out");
  EXPECT_NE(shown.find("good[4242] good 1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\\x1b[31mred"), std::string::npos);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << "an escape sequence reached the terminal";
}

TEST_F(CollectorEndToEnd, CommitsEverythingOnInterrupt) {
  pid_t collector = start({"--quiet"});
  int fd = connect_to(socket_);
  ASSERT_GE(fd, 0) << "the socket showed before the collector listened on it";
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(send_all(fd, frame(5, "p", "n" + std::to_string(i))));
  ASSERT_TRUE(send_all(fd, frame(6, "p", std::string(3 << 20, 'r'))));  // a 3 MiB report
  close(fd);
  // Wait until the collector has read it all (it shows nothing: --quiet).
  for (int i = 0; i < 200 && stored_texts().size() < 501; ++i) usleep(50 * 1000);
  EXPECT_EQ(stop(collector, SIGINT), 0);
  std::vector<std::string> texts = stored_texts();
  ASSERT_EQ(texts.size(), 501u);
  EXPECT_EQ(texts[499], "n499");
  EXPECT_EQ(texts[500].size(), size_t(3 << 20));
  EXPECT_TRUE(slurp(dir_ + "/out").empty());
}

TEST_F(CollectorEndToEnd, RefusesUnsafeSocketFoldersAndASecondCollector) {
  pid_t collector = start({"--quiet"});
  Result second = run({TERNIX_TOOL, "collect", "--socket-dir", dir_ + "/run", "--db", dir_ + "/r2.db"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another collector already listens"), std::string::npos) << second.err;
  EXPECT_EQ(stop(collector), 0);

  ASSERT_EQ(mkdir((dir_ + "/open").c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir_ + "/open").c_str(), 0777), 0);
  Result open_dir = run({TERNIX_TOOL, "collect", "--socket-dir", dir_ + "/open", "--db", dir_ + "/r3.db"});
  EXPECT_EQ(open_dir.status, 1);
  EXPECT_NE(open_dir.err.find("writable by others"), std::string::npos) << open_dir.err;

  ASSERT_EQ(symlink((dir_ + "/run").c_str(), (dir_ + "/link").c_str()), 0);
  Result linked = run({TERNIX_TOOL, "collect", "--socket-dir", dir_ + "/link", "--db", dir_ + "/r4.db"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_NE(linked.err.find("not a directory"), std::string::npos) << linked.err;

  Result usage = run({TERNIX_TOOL, "collect", "--bogus"});
  EXPECT_EQ(usage.status, 2);
  Result help = run({TERNIX_TOOL, "collect", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: ternix collect"), std::string::npos);
}

TEST_F(CollectorEndToEnd, RefusesPeersOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  pid_t collector = start();
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir_ + "/run").c_str(), 0755), 0);
  ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);  // as if someone loosened it: the credential check still holds
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    int fd = connect_to(socket_);
    if (fd < 0) _exit(4);
    send_all(fd, frame(5, "intruder", "should not be stored"));
    _exit(closed_by_peer(fd) ? 0 : 5);
  }
  int status = wait_exit(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(stop(collector), 0);
  EXPECT_TRUE(stored_texts().empty());
  EXPECT_NE(slurp(dir_ + "/err").find("refused a connection from pid"), std::string::npos) << slurp(dir_ + "/err");
}

}  // namespace
