// Test helper for corvel's end-to-end tests: runs the leaking demo program
// under the host with libcorvel (or the plug-ins given) preloaded, its own
// property file and log file, talks to it over stdin/stdout, and reads its
// reports from the log.
#ifndef TERNIX_CORVEL_TESTS_E2E_PROCESS_H
#define TERNIX_CORVEL_TESTS_E2E_PROCESS_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

class DemoProcess {
 public:
  // `tracked`: the program list names the demo (else another program).
  // `plugins`: the libraries preloaded after the host, in that order.
  DemoProcess(bool tracked, std::vector<std::string> args, std::vector<std::string> plugins = {CORVEL_LIB}) {
    std::string preload = TERNIX_HOST_LIB;
    for (const std::string& plugin : plugins) preload += ":" + plugin;
    char pattern[] = "/tmp/corvel-e2e-XXXXXX";
    dir_ = mkdtemp(pattern);
    log_ = dir_ + "/log";
    std::string props = dir_ + "/properties";
    std::ofstream(props) << "persist.track.malloc.program=" << (tracked ? "other,corvel_leak_demo" : "other_program")
                         << "\n";
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      setenv("LD_PRELOAD", preload.c_str(), 1);
      setenv("TERNIX_PROPERTY_FILE", props.c_str(), 1);
      setenv("TERNIX_LOG_FILE", log_.c_str(), 1);
      setenv("TERNIX_LOG_LEVEL", "I", 1);
      setenv("TERNIX_RUNTIME_DIR", dir_.c_str(), 1);  // no collector listens: reports go to the log
      std::vector<char*> argv{const_cast<char*>(CORVEL_DEMO)};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(CORVEL_DEMO, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~DemoProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(to_child_);
    close(from_child_);
    unlink(log_.c_str());
    unlink((dir_ + "/properties").c_str());
    rmdir(dir_.c_str());
  }

  pid_t pid() const { return pid_; }

  // The next line the program prints, waiting up to `seconds`.
  std::string readLine(int seconds = 120) {
    for (;;) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd p = {from_child_, POLLIN, 0};
      if (poll(&p, 1, seconds * 1000) <= 0) return "<timeout>";
      char buf[256];
      ssize_t n = read(from_child_, buf, sizeof buf);
      if (n <= 0) return "<eof>";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  void send(const std::string& command) {
    std::string line = command + "\n";
    EXPECT_EQ(write(to_child_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  int quit() {
    send("quit");
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  // True once the program has a thread of that name (waits up to a minute).
  bool waitForThread(const std::string& name) {
    for (int i = 0; i < 600; ++i) {
      if (hasThread(name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  bool hasThread(const std::string& name) const {
    std::string task = "/proc/" + std::to_string(pid_) + "/task";
    DIR* dir = opendir(task.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
      std::ifstream comm(task + "/" + e->d_name + "/comm");
      std::string line;
      if (std::getline(comm, line) && line == name) found = true;
    }
    closedir(dir);
    return found;
  }

  // The corvel log messages, without the line headers.
  std::string corvelLog() const { return taggedLog(" TERNIX corvel: "); }
  // The host's log messages ("dispatching heap events to ..." once a
  // plug-in's installation is complete).
  std::string hostLog() const { return taggedLog(" TERNIX host: "); }

  std::string taggedLog(const std::string& tag) const {
    std::ifstream in(log_);
    std::string line, out;
    while (std::getline(in, line)) {
      size_t at = line.find(tag);
      if (at != std::string::npos) out += line.substr(at + tag.size()) + "\n";
    }
    return out;
  }

  // Sends signal 51 and returns the report it produced (waits generously).
  std::string report() {
    size_t before = reports().size();
    kill(pid_, 51);
    for (int i = 0; i < 1200; ++i) {
      std::vector<std::string> all = reports();
      if (all.size() > before) return all.back();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "<no report>";
  }
  // Every complete report in the log so far.
  std::vector<std::string> reports() const {
    std::string log = corvelLog();
    std::vector<std::string> out;
    const std::string head = "reports the statistics of native heap:\n";
    const std::string end = "--------------- End of report ---------------\n";
    size_t at = 0;
    for (;;) {
      size_t h = log.find(head, at);
      if (h == std::string::npos) break;
      size_t e = log.find(end, h);
      if (e == std::string::npos) break;
      size_t start = log.rfind('\n', h);
      start = start == std::string::npos ? 0 : start + 1;
      out.push_back(log.substr(start, e + end.size() - start));
      at = e + end.size();
    }
    return out;
  }

 private:
  std::string dir_, log_, pending_;
  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
};

#endif  // TERNIX_CORVEL_TESTS_E2E_PROCESS_H
