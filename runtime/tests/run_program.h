// Test helpers: run a program under the host through /bin/sh (so the exit
// status is what a shell reports) and read what it left behind.
#ifndef TERNIX_RUNTIME_TESTS_RUN_PROGRAM_H
#define TERNIX_RUNTIME_TESTS_RUN_PROGRAM_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace runtime_test {

// A fresh directory for one test's files, removed at the end.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/ternix-runtime-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { (void)system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs `command` with /bin/sh -c; returns the shell's exit status.
inline int shell(const std::string& command) {
  int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The GNU build ID of the ELF file at `path` as readelf shows it, in hex;
// empty when readelf is missing or the file has none.
inline std::string readelf_build_id(const std::string& path) {
  FILE* p = popen(("readelf -n '" + path + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return "";
  char line[512];
  std::string id;
  while (fgets(line, sizeof line, p)) {
    const char* at = strstr(line, "Build ID: ");
    if (at == nullptr) continue;
    id = at + 10;
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  }
  pclose(p);
  return id;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "key value" lines; "error: ..." lines are collected under "error".
inline std::map<std::string, std::string> read_summary(const std::string& path) {
  std::map<std::string, std::string> out;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("error: ", 0) == 0) {
      out["error"] += line + "\n";
      continue;
    }
    size_t space = line.find(' ');
    if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

inline unsigned long number(const std::map<std::string, std::string>& summary, const std::string& key) {
  auto it = summary.find(key);
  return it == summary.end() ? ~0ul : std::stoul(it->second);
}

// True when both files are ELF objects for the same machine (a host
// library can only be preloaded into programs of its own architecture; an
// emulated test run finds the build machine's /bin/ls).
inline bool same_machine(const std::string& a, const std::string& b) {
  auto machine = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char header[20] = {};
    in.read(header, sizeof header);
    return in ? (unsigned(uint8_t(header[18])) | unsigned(uint8_t(header[19])) << 8) : 0u;
  };
  unsigned ma = machine(a);
  return ma != 0 && ma == machine(b);
}

inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace runtime_test

#endif  // TERNIX_RUNTIME_TESTS_RUN_PROGRAM_H
