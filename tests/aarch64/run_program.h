// Starting real programs for the end-to-end tests: fork, execve with an
// explicit environment (LD_PRELOAD reaches only the program itself, never a
// shell in between), output into files, a generous time limit.
#ifndef TERNIX_TESTS_AARCH64_RUN_PROGRAM_H
#define TERNIX_TESTS_AARCH64_RUN_PROGRAM_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace ternix::test {

struct ProgramRun {
  pid_t pid = -1;
  int status = -1;  // as waitpid reports it; -1 when the program could not run
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// A fresh directory under TMPDIR (or /tmp), removed with its files by the
// destructor.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs argv[0] with the current environment plus `env` ("NAME=value"
// entries replace inherited ones) and waits at most `timeout_s` seconds
// (then kills it).
ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       int timeout_s = 300);

// A program started in the background; stop() sends SIGTERM and waits.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& out_file);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;
  pid_t pid() const { return pid_; }
  int stop(int timeout_s = 60);

 private:
  pid_t pid_ = -1;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// The text of a wait status, e.g. "killed by signal 11", for failure messages.
std::string describe_status(int status);

}  // namespace ternix::test

#endif  // TERNIX_TESTS_AARCH64_RUN_PROGRAM_H
