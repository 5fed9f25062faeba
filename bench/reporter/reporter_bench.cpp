// Cost of ProcReporter::report() at level 5 with the real collector
// listening and with none (after the first failure), and the collector's
// throughput in stored messages per second.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/proc_reporter.h"

namespace {

// mkdtemp writes the unique suffix over the X's in place, so the pattern has to be a writable
// array; the returned string is a copy of it.
std::string make_dir() {
  char pattern[] = "/tmp/ternix-bench-XXXXXX";
  return mkdtemp(pattern);
}

// The real collector in a folder of its own, quiet.
struct Collector {
  // Initialised before the constructor body runs, so the forked child already has the path when it
  // builds its arguments.
  std::string dir = make_dir();
  pid_t pid = -1;
  Collector() {
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(TERNIX_TOOL, TERNIX_TOOL, "collect", "--quiet", "--socket-dir", (dir + "/run").c_str(), "--db",
            (dir + "/r.db").c_str(), nullptr);
      // Reached only when execl fails. _exit skips the exit handlers and stdio buffers that the
      // child inherited from the benchmark process.
      _exit(127);
    }
    struct stat info;
    std::string socket = dir + "/run/data_localsocket_quorvendal_native_socket";
    // The socket file's appearance is the sign that the collector is up. The poll is bounded: 3000
    // tries of 10 ms, about 30 s.
    for (int i = 0; i < 3000 && stat(socket.c_str(), &info) != 0; ++i) usleep(10000);
  }
  ~Collector() {
    kill(pid, SIGTERM);
    // Reaps the collector before its folder is deleted, so it is no longer writing there when rm
    // runs.
    waitpid(pid, nullptr, 0);
    std::string command = "rm -rf '" + dir + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
  }
  // Counts the stored rows over a fresh read-only connection, which never creates the database.
  // Returns -1 while the file or its table is not there yet, so a caller polling for a minimum
  // simply keeps waiting.
  long stored() {
    sqlite3* db;
    long count = -1;
    if (sqlite3_open_v2((dir + "/r.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement;
      if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM messages", -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        count = sqlite3_column_int64(statement, 0);
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
  }
};

void BM_Report5_CollectorListening(benchmark::State& state) {
  Collector collector;
  setenv("TERNIX_RUNTIME_DIR", (collector.dir + "/run").c_str(), 1);
  ProcReporter reporter;
  // The delivered count is static and so shared by all reporters; only the difference from this
  // baseline belongs to this benchmark.
  const unsigned long before = ProcReporter::delivered(5);
  long i = 0;
  for (auto _ : state) {
    reporter.report(5, 0, nullptr, "[concurrent %s] map \"%s\" inserts key %lx\n", "stat", "memref_map", i++);
  }
  state.counters["delivered"] = double(ProcReporter::delivered(5) - before);
  state.counters["dropped"] = double(reporter.dropped());
}
BENCHMARK(BM_Report5_CollectorListening)->Iterations(100000)->Unit(benchmark::kMicrosecond);

void BM_Report5_NoCollector(benchmark::State& state) {
  std::string dir = make_dir();
  setenv("TERNIX_RUNTIME_DIR", dir.c_str(), 1);
  ProcReporter reporter;
  // Spends the first failed report outside the timed loop, which then measures only the reports
  // that follow it.
  reporter.report(5, 0, nullptr, "first failure");
  long i = 0;
  for (auto _ : state) {
    reporter.report(5, 0, nullptr, "[concurrent %s] map \"%s\" inserts key %lx\n", "stat", "memref_map", i++);
  }
  state.counters["dropped"] = double(reporter.dropped());
  rmdir(dir.c_str());
}
BENCHMARK(BM_Report5_NoCollector)->Unit(benchmark::kMicrosecond);

// Four senders (their own connections) flood the collector; the time runs
// until every delivered message is in the database.
void BM_CollectorThroughput(benchmark::State& state) {
  constexpr int kSenders = 4, kMessages = 50000;
  for (auto _ : state) {
    Collector collector;
    setenv("TERNIX_RUNTIME_DIR", (collector.dir + "/run").c_str(), 1);
    std::vector<ProcReporter*> reporters;
    for (int s = 0; s < kSenders; ++s) reporters.push_back(new ProcReporter);
    const unsigned long before = ProcReporter::delivered(5);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      // The index is captured by value because the loop variable changes while the threads run;
      // the rest is captured by reference and outlives them thanks to the joins below.
      senders.emplace_back([&, s] {
        for (int m = 0; m < kMessages; ++m) {
          reporters[size_t(s)]->report(5, 0, nullptr, "sender %d message %d: some statistics line", s, m);
        }
      });
    }
    for (auto& sender : senders) sender.join();
    // Read after the joins, when no sender can raise it any more: at most 4 * 50000 = 200000.
    const long delivered = long(ProcReporter::delivered(5) - before);
    while (collector.stored() < delivered) usleep(2000);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // With manual timing only this span counts, so starting and stopping the collector stays out
    // of the result.
    state.SetIterationTime(seconds);
    state.counters["messages_per_s"] = double(delivered) / seconds;
    state.counters["delivered"] = double(delivered);
    unsigned long dropped = 0;
    for (ProcReporter* reporter : reporters) dropped += reporter->dropped();
    state.counters["dropped"] = double(dropped);
  }
}
BENCHMARK(BM_CollectorThroughput)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
