// Helpers shared by the platform tests.
#ifndef TERNIX_PLATFORM_TESTS_TEST_UTIL_H
#define TERNIX_PLATFORM_TESTS_TEST_UTIL_H

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ternix::test {

// A fresh directory under TMPDIR, removed with its files at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X characters in
    // place, so the template has to be writable storage.
    path_ = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/ternix-platform-XXXXXX";
    // An empty path_ marks a failed creation, and the destructor then has nothing to remove.
    if (mkdtemp(path_.data()) == nullptr) path_.clear();
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::string command = "rm -rf '" + path_ + "'";
      int ignored = system(command.c_str());
      (void)ignored;
    }
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Newlines are dropped and a final one adds no extra entry: "a\n\nb\n" gives "a", "" and "b".
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace ternix::test

#endif  // TERNIX_PLATFORM_TESTS_TEST_UTIL_H
