// ProcReporter against an in-process listener: order and integrity under
// many threads, and the ways a collector can fail the sender.
#include "host/proc_reporter.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reporter/destination.h"
#include "reporter/tests/test_listener.h"

namespace {

// Milliseconds on the monotonic clock, so a change of the wall clock cannot stretch or shorten a
// wait.
uint64_t ternix_test_clock_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

using ternix_test::Frame;
using ternix_test::TestListener;

// A text that tells its own sender, sequence and length, and whose body
// shows any byte that went astray.
std::string patterned(int thread, int sequence, size_t length) {
  // Each body letter depends on its position in the whole text and on the thread. For thread 2,
  // message 5 the head "t2 m5 " takes 6 characters, so the body starts with 'a' + (6 + 2) % 26, an
  // 'i'. A length below that of the head yields the head alone.
  std::string head = "t" + std::to_string(thread) + " m" + std::to_string(sequence) + " ";
  std::string text = head;
  while (text.size() < length) text += char('a' + (text.size() + size_t(thread)) % 26);
  return text;
}

// Rebuilds the head from the parsed numbers to learn where the body starts, then recomputes each
// letter by the formula of patterned(). A byte lost or inserted in the body shifts the letters
// after it, and bytes from another thread have another offset.
bool intact(const std::string& text, int* thread, int* sequence) {
  if (sscanf(text.c_str(), "t%d m%d ", thread, sequence) != 2) return false;
  std::string head = "t" + std::to_string(*thread) + " m" + std::to_string(*sequence) + " ";
  for (size_t i = head.size(); i < text.size(); ++i) {
    if (text[i] != char('a' + (i + size_t(*thread)) % 26)) return false;
  }
  return true;
}

// Gives each test a fresh directory and names it in TERNIX_RUNTIME_DIR, where the reporter and the
// test's listener meet. SetUp does this before the test body creates either of them.
class ProcReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_DFL);  // a SIGPIPE must end the test, not hide
    dir_ = ternix_test_dir();
    setenv("TERNIX_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  static std::string ternix_test_dir() {
    // mkdtemp replaces the X's in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/ternix-reporter-XXXXXX";
    return mkdtemp(pattern);
  }
  // What a fresh reporter in a child process logs while `send` uses it
  // (the log goes to stderr: its file is chosen at load).
  std::string log_of_child(void (*send)(ProcReporter&)) {
    const std::string log = dir_ + "/log";
    pid_t child = fork();
    if (child == 0) {
      // stderr must point at the file before the reporter exists, so that its first line is caught
      // too. `send` is a plain function pointer, hence the lambdas passed here cannot capture
      // anything.
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(2);
      ProcReporter reporter;
      send(reporter);
      _exit(0);
    }
    int status = 0;
    // The log is read only after the child has exited, when it is complete.
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string dir_;
};

// With no collector, the sender says so once on the log (path and reason),
// however many reports it drops.
TEST_F(ProcReporterTest, AMissingCollectorIsLoggedOnce) {
  const std::string lines = log_of_child([](ProcReporter& reporter) {
    for (int i = 0; i < 20; ++i) {
      reporter.report(5, 0, nullptr, "line %d", i);
      reporter.report(6, 0, nullptr, "report %d", i);
    }
  });
  const std::string expected = "W TERNIX reporter: cannot reach a collector at " + dir_ +
                               "/data_localsocket_quorvendal_native_socket: No such file or directory";
  EXPECT_NE(lines.find(expected), std::string::npos) << lines;
  // Equal first and last positions mean a single occurrence, given that the line above found one.
  EXPECT_EQ(lines.find("cannot reach"), lines.rfind("cannot reach")) << lines;
}

// A collector that does not admit our uid accepts each connection and
// closes it unread, at once (before we send) or with our messages in it:
// the connects succeed, so the sender learns it from its sends (EPIPE on a
// fresh connection, ECONNRESET) and says so once, however many reports are
// lost.
class ClosingCollector : public ProcReporterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ClosingCollector, IsLoggedOnce) {
  const bool at_once = GetParam();
  char path[ternix::kMaxSocketPath + 1];
  ASSERT_TRUE(ternix::socket_path_in(dir_.c_str(), nullptr, path, sizeof path));
  int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, path);
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listening, 64), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread refusing([&] {
    while (!stop.load()) {
      pollfd waiting = {listening, POLLIN, 0};
      // The 20 ms limit lets the loop look at `stop` again when nobody connects; a blocking accept
      // would keep join() waiting.
      if (poll(&waiting, 1, 20) <= 0) continue;
      int peer = accept(listening, nullptr, nullptr);
      if (peer < 0) continue;
      if (!at_once) {  // wait for the sender's bytes, then close without reading them
        pollfd data = {peer, POLLIN, 0};
        // Bounded, so a sender that connects but sends nothing cannot hold this thread for good.
        poll(&data, 1, 5000);
      }
      close(peer);
      ++refused;
    }
  });
  // The child inherits no copy of the refusing thread, which goes on serving the socket from the
  // parent.
  const std::string lines = log_of_child([](ProcReporter& reporter) {
    for (int i = 0; i < 20; ++i) {
      reporter.report(6, 0, nullptr, "report %d", i);
      // The pause gives the refusing thread time to close the connection between reports, so later
      // sends meet a closed peer.
      timespec pause = {0, 20 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  });
  stop.store(true);
  // Join first, then close: the thread still polls and accepts on this descriptor until it ends.
  refusing.join();
  close(listening);
  // Two or more refusals show that the sender connected again after the first, so the single log
  // line checked below covers repeated failures.
  EXPECT_GE(refused.load(), 2);
  const std::string expected = "W TERNIX reporter: cannot reach a collector at " + std::string(path) +
                               ": it closed the connection without reading our messages (a collector does so when it "
                               "does not admit uid " + std::to_string(geteuid());
  EXPECT_NE(lines.find(expected), std::string::npos) << lines;
  EXPECT_EQ(lines.find("cannot reach"), lines.rfind("cannot reach")) << lines;
}

INSTANTIATE_TEST_SUITE_P(When, ClosingCollector, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AtOnce" : "WithOurMessagesUnread"; });

TEST_F(ProcReporterTest, ManyThreadsDeliverEveryMessageWholeAndInOrder) {
  TestListener listener(dir_);
  ASSERT_TRUE(listener.ok());
  ProcReporter reporter;
  constexpr int kThreads = 8, kMessages = 200;
  // delivered() is a static count per level that earlier tests in this process may have raised, so
  // only the difference counts.
  const unsigned long before = ProcReporter::delivered(5);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&reporter, t] {
      for (int m = 0; m < kMessages; ++m) {
        // Lengths on both sides of the 4 KiB stack buffer.
        std::string text = patterned(t, m, 20 + size_t(m * 37 % 9000));
        // Lengths grow by 37 from 20 (m = 0) to 7383 (m = 199) and first pass 4096 at m = 111,
        // with 4127. The text goes through "%s", so the formatter handles it at each of these
        // lengths.
        reporter.report(5, 0, nullptr, "%s", text.c_str());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(listener.wait_for(kThreads * kMessages));
  EXPECT_EQ(reporter.dropped(), 0u);
  EXPECT_GE(ProcReporter::delivered(5) - before, unsigned(kThreads * kMessages));
  // The sequence number expected next from each thread; a thread seen for the first time starts at
  // 0. Order is checked within a thread only, since frames of different threads may interleave
  // freely.
  std::map<int, int> next;
  for (const Frame& frame : listener.frames()) {
    int thread, sequence;
    ASSERT_TRUE(intact(frame.text, &thread, &sequence)) << frame.text.substr(0, 40);
    EXPECT_EQ(frame.level, 5);
    EXPECT_EQ(frame.pid, getpid());
    // A lost, repeated or swapped message breaks the equality, as the count goes up by one per
    // frame.
    EXPECT_EQ(sequence, next[thread]++) << "thread " << thread;
  }
  EXPECT_EQ(listener.bad_streams(), 0u);
}

TEST_F(ProcReporterTest, RawSendCarriesAnyTextUnchanged) {
  TestListener listener(dir_);
  ProcReporter reporter;
  std::string dump(200000, '\0');
  // 7 and 256 share no factor, so i * 7 runs through all 256 byte values, NUL included. A sender
  // that treated the dump as a C string would stop at the first byte.
  for (size_t i = 0; i < dump.size(); ++i) dump[i] = char(i * 7);
  const unsigned long before = ProcReporter::delivered(7);
  reporter.send(7, dump.data(), dump.size());
  // Unlike send(), report() formats its text: "%%" must arrive as a single percent sign.
  reporter.report(5, 0, nullptr, "%d%% of %s", 50, "it");
  ASSERT_TRUE(listener.wait_for(2));
  auto frames = listener.frames();
  EXPECT_EQ(frames[0].level, 7);
  EXPECT_EQ(frames[0].text, dump);
  EXPECT_EQ(frames[1].text, "50% of it");
  EXPECT_EQ(ProcReporter::delivered(7), before + 1);
}

TEST_F(ProcReporterTest, TextsBeyondTheCollectorsLimitAreCutNotRefused) {
  TestListener listener(dir_);
  ProcReporter reporter;
  // 100 bytes over 16 MiB: the frame must arrive with exactly 16777216 bytes. The short message
  // after it shows that the stream is still in step, which it would not be if the frame announced
  // the uncut length.
  std::string huge((16u << 20) + 100, 'z');
  reporter.send(7, huge.data(), huge.size());
  reporter.report(5, 0, nullptr, "after");
  ASSERT_TRUE(listener.wait_for(2, 60000));
  auto frames = listener.frames();
  EXPECT_EQ(frames[0].text.size(), size_t(16u << 20));
  EXPECT_EQ(frames[1].text, "after");
  EXPECT_EQ(listener.bad_streams(), 0u);
}

TEST_F(ProcReporterTest, WithoutCollectorMessagesAreDroppedAndCounted) {
  ProcReporter reporter;
  const unsigned long before = ProcReporter::delivered(5);
  for (int i = 0; i < 1000; ++i) reporter.report(5, 0, nullptr, "line %d", i);
  reporter.send(7, "dump", 4);
  reporter.report(6, 0, nullptr, "%s", "report");
  // 1000 lines, one raw send and one level-6 report: each is counted once, whichever call it came
  // through.
  EXPECT_EQ(reporter.dropped(), 1002u);
  EXPECT_EQ(ProcReporter::delivered(5), before);
}

TEST_F(ProcReporterTest, ADeadCollectorCostsDropsAndANewOneGetsTheNextMessages) {
  // The reporter outlives both listeners, because its count of drops has to carry over from the
  // first to the second.
  ProcReporter reporter;
  {
    TestListener first(dir_);
    reporter.report(5, 0, nullptr, "before");
    ASSERT_TRUE(first.wait_for(1));
    first.close_all();  // dies
    for (int i = 0; i < 50; ++i) reporter.report(5, 0, nullptr, "while dead %d", i);
  }
  // Exactly 50: "before" had arrived, and each report after close_all() is counted, including the
  // one that finds the connection dead.
  EXPECT_EQ(reporter.dropped(), 50u);
  TestListener second(dir_);
  // A report (level 6) does not wait for the retry delay of statistics lines.
  reporter.report(6, 0, nullptr, "after");
  // Two frames are due, though only one report was made: the notice of the drops goes out ahead of
  // it.
  ASSERT_TRUE(second.wait_for(2));
  auto frames = second.frames();
  EXPECT_EQ(frames[0].level, 4);  // what the collector missed
  EXPECT_NE(frames[0].text.find("50 message(s) dropped"), std::string::npos) << frames[0].text;
  EXPECT_EQ(frames[1].text, "after");
}

TEST_F(ProcReporterTest, ACollectorThatStopsReadingNeverHoldsTheSenderLong) {
  TestListener stuck(dir_, /*reading=*/false);
  ProcReporter reporter;
  std::string big(256 * 1024, 'x');
  const auto start = std::chrono::steady_clock::now();
  // 40 texts of 256 KiB make 10 MiB, far more than a socket normally buffers, so with nobody
  // reading some of them must be dropped.
  for (int i = 0; i < 40; ++i) reporter.report(5, 0, nullptr, "%s", big.c_str());
  reporter.send(7, big.data(), big.size());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(reporter.dropped(), 0u);
  // Not a timing test: only a hang (each send waiting without end) fails it.
  EXPECT_LT(seconds, 60.0);
}

TEST_F(ProcReporterTest, ACollectorThatCatchesUpHearsWhatItMissed) {
  ProcReporter reporter;
  {
    TestListener stuck(dir_, /*reading=*/false);
    std::string big(256 * 1024, 'x');
    for (int i = 0; i < 20; ++i) reporter.report(5, 0, nullptr, "%s", big.c_str());
    // Without a drop here there would be no notice to look for below, so the test stops if none
    // happened.
    ASSERT_GT(reporter.dropped(), 0u);
  }
  TestListener listener(dir_);
  // The stuck listener is gone by now, and this one takes over the same directory. The report
  // makes the sender connect again, and the notice must come first.
  reporter.report(6, 0, nullptr, "later");
  ASSERT_TRUE(listener.wait_for(2));
  auto frames = listener.frames();
  EXPECT_EQ(frames[0].level, 4);
  EXPECT_NE(frames[0].text.find("message(s) dropped"), std::string::npos) << frames[0].text;
  EXPECT_EQ(frames.back().text, "later");
}

TEST_F(ProcReporterTest, SignalHandlersReportingMidSendNeverDeadlock) {
  TestListener listener(dir_);
  // The handler is a lambda without captures and reaches the reporter only through static storage.
  // The object is set before the handler is installed and is not deleted, so a signal finds it
  // alive.
  static ProcReporter* shared;
  shared = new ProcReporter;
  // Zeroed flags leave SA_RESTART off, so a signal may also end a blocking system call early with
  // EINTR, which the sender has to cope with.
  struct sigaction action = {};
  action.sa_handler = [](int) { shared->report(5, 0, nullptr, "from the handler"); };
  sigaction(SIGUSR1, &action, nullptr);
  const pthread_t sender = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done.load()) {
      // Aimed at the sending thread, so the handler can run in the middle of that thread's own
      // report() call. A lock that the call already held would then never be released.
      pthread_kill(sender, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const unsigned long before = ProcReporter::delivered(5);
  std::string text(3000, 'y');
  for (int i = 0; i < 3000; ++i) shared->report(5, 0, nullptr, "%s", text.c_str());
  done.store(true);
  // The interrupter must be finished before the default action comes back, since a SIGUSR1 under
  // that action ends the process.
  interrupter.join();
  signal(SIGUSR1, SIG_DFL);
  const unsigned long delivered = ProcReporter::delivered(5) - before;
  // The target is what the reporter counted as delivered, not the number of calls: how often the
  // handler ran is not known.
  ASSERT_TRUE(listener.wait_for(delivered));
  EXPECT_EQ(listener.bad_streams(), 0u);
  for (const Frame& frame : listener.frames()) {
    EXPECT_TRUE(frame.text == text || frame.text == "from the handler") << frame.level << ": " << frame.text;
    EXPECT_EQ(frame.level, 5);  // no "dropped while unreachable" notice: the collector never was
  }
}

TEST_F(ProcReporterTest, SpecifyNameMovesLaterMessagesToThatDestination) {
  TestListener default_listener(dir_);
  ProcReporter reporter;
  char other[] = "@data/localsocket/other";
  // The file name that "@data/localsocket/other" maps to: the @ goes and the slashes become
  // underscores.
  std::string other_path = dir_ + "/data_localsocket_other";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, other_path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  reporter.report(5, 0, nullptr, "to the default");
  ASSERT_TRUE(default_listener.wait_for(1));
  reporter.specifyName(other);
  reporter.report(6, 0, nullptr, "to the other");
  // A connection waits in the listen backlog, so report() can connect and send before this same
  // thread accepts.
  int peer = accept(fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  char buffer[256];
  ssize_t n = read(peer, buffer, sizeof buffer);
  EXPECT_GT(n, 0);
  // The frame holds more than the text, so the text is searched for within the bytes read.
  EXPECT_NE(std::string(buffer, size_t(n)).find("to the other"), std::string::npos);
  close(peer);
  close(fd);
  char standard[] = "@data/localsocket/quorvendal_native_socket";
  reporter.specifyName(standard);
  reporter.report(6, 0, nullptr, "back");
  // The count includes "to the default", so two means that "back" reached the first listener
  // again.
  ASSERT_TRUE(default_listener.wait_for(2));
}

TEST_F(ProcReporterTest, ACollectorOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  // mkdtemp makes the directory for its owner only; uid 65534 must own it to create a socket
  // there.
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  int ready[2], result[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(result), 0);
  pid_t child = fork();
  if (child == 0) {
    // Groups and gid go before the uid, because once the uid is given up the process may no longer
    // change them.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    char path[ternix::kMaxSocketPath + 1];
    ternix::socket_path_in(dir_.c_str(), nullptr, path, sizeof path);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) _exit(4);
    // Written only after listen() has succeeded, so the parent cannot report before there is a
    // socket to connect to.
    if (write(ready[1], "r", 1) != 1) _exit(5);
    // Count what arrives on every connection for a while.
    long received = 0;
    // The listener stays up for 2 seconds, which covers both reports, and counts the bytes from
    // each connection it accepts.
    uint64_t end = ternix_test_clock_ms() + 2000;
    while (ternix_test_clock_ms() < end) {
      pollfd waiting = {fd, POLLIN, 0};
      if (poll(&waiting, 1, 50) > 0) {
        int peer = accept(fd, nullptr, nullptr);
        char buffer[4096];
        ssize_t n;
        pollfd data = {peer, POLLIN, 0};
        while (poll(&data, 1, 200) > 0 && (n = read(peer, buffer, sizeof buffer)) > 0) received += n;
        close(peer);
      }
    }
    if (write(result[1], &received, sizeof received) != sizeof received) _exit(6);
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ProcReporter reporter;
  const unsigned long before = ProcReporter::delivered(6);
  reporter.report(6, 0, nullptr, "secret report");
  reporter.report(6, 0, nullptr, "another");
  // Both reports count as dropped although a listener is there.
  EXPECT_EQ(reporter.dropped(), 2u);
  EXPECT_EQ(ProcReporter::delivered(6), before);
  // Starts at -1, so that a count which never came through the pipe cannot pass for zero bytes.
  long received = -1;
  ASSERT_EQ(read(result[0], &received, sizeof received), ssize_t(sizeof received));
  EXPECT_EQ(received, 0) << "the other user's listener got bytes";
  int status;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
