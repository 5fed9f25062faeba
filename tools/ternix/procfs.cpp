/*
 * Answers questions about another process by reading files under /proc and searching their text.
 * Nothing is kept between calls, so two answers about one pid can describe different moments.
 * Threads can end while the task folder is being walked; those whose files can no longer be read
 * are skipped and the walk goes on.
 */
#include "tools/ternix/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <utility>

#include "reporter/process_title.h"
#include "reporter/wire.h"

namespace ternix {

// When the file cannot be opened, `out` is left as it was; when reading fails midway, it holds the
// part read so far.
bool read_file(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = read_all(fd, out);
  close(fd);
  return ok;
}

// Reads until read() returns 0 instead of asking for the size first, because /proc files commonly
// report a size of 0.
bool read_all(int fd, std::string* out) {
  out->clear();
  char chunk[8192];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) out->append(chunk, size_t(n));
  return n == 0;
}

bool maps_have_library(const std::string& maps_text, const std::string& library) {
  size_t start = 0;
  while (start < maps_text.size()) {
    size_t end = maps_text.find('\n', start);
    if (end == std::string::npos) end = maps_text.size();
    std::string line = maps_text.substr(start, end - start);
    start = end + 1;
    // The columns before the path hold no slash, so the first one starts the path. Anonymous
    // mappings and names such as "[heap]" have none and are skipped.
    size_t path = line.find('/');
    if (path == std::string::npos) continue;
    std::string file = line.substr(path);
    // The kernel adds this suffix when the mapped file has been unlinked, for example replaced by
    // an upgrade; the process still uses the old copy, so it counts.
    const std::string deleted = " (deleted)";
    if (file.size() > deleted.size() && file.compare(file.size() - deleted.size(), deleted.size(), deleted) == 0) {
      file.resize(file.size() - deleted.size());
    }
    size_t slash = file.find_last_of('/');
    // Compares the whole last path component: "libcorvel.so.1" does not match "libcorvel.so".
    if (file.compare(slash + 1, std::string::npos, library) == 0) return true;
  }
  return false;
}

bool status_mask(const std::string& status_text, const char* field, uint64_t* mask) {
  // The newline ties the field to the start of a line, and the one put before the text lets the
  // first line match too.
  std::string key = std::string("\n") + field + ":";
  size_t at = ("\n" + status_text).find(key);
  if (at == std::string::npos) return false;
  // `at` counts the added newline, hence the minus 1. For "A:\t1" the key is 3 bytes found at 0,
  // so the value starts at index 2, and strtoull skips the tab.
  const char* value = status_text.c_str() + at + key.size() - 1;
  char* end = nullptr;
  *mask = strtoull(value, &end, 16);
  return end != value;
}

namespace {

// The name in the comm file at `path`, without its newline; false when it
// cannot be read (what was read stays in `name`).
bool read_name(const std::string& path, std::string* name) {
  const bool ok = read_file(path, name);
  while (!name->empty() && name->back() == '\n') name->pop_back();
  return ok;
}

struct ThreadName {
  int tid;
  std::string name;
};

// The threads of `pid` with their names (comm), in /proc's order; a thread
// that ends while they are read is left out.
std::vector<ThreadName> named_threads(int pid) {
  std::vector<ThreadName> threads;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (!tasks) return threads;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string comm;
    if (!read_name(dir + "/" + entry->d_name + "/comm", &comm)) continue;
    threads.push_back({atoi(entry->d_name), comm});
  }
  closedir(tasks);
  return threads;
}

}  // namespace

std::string process_name(int pid) {
  std::string name;
  read_name("/proc/" + std::to_string(pid) + "/comm", &name);
  return name;
}

std::vector<std::string> thread_names(int pid) {
  std::vector<std::string> names;
  for (ThreadName& thread : named_threads(pid)) names.push_back(std::move(thread.name));
  return names;
}

int thread_named(int pid, const std::string& name) {
  for (const ThreadName& thread : named_threads(pid)) {
    if (thread.name == name) return thread.tid;
  }
  return 0;
}

SignalReach signal_reach(int pid, int signal) {
  // Signal n is bit n - 1 in these masks: 10 gives 0x200. `signal` must be 1 to 64, or the shift
  // is undefined.
  const uint64_t bit = uint64_t{1} << (signal - 1);
  std::string status;
  uint64_t caught = 0, ignored = 0;
  std::string base = "/proc/" + std::to_string(pid);
  if (!read_file(base + "/status", &status) || !status_mask(status, "SigCgt", &caught) ||
      !status_mask(status, "SigIgn", &ignored)) {
    return SignalReach::kUnknown;
  }
  DIR* tasks = opendir((base + "/task").c_str());
  if (!tasks) return SignalReach::kUnknown;
  bool all_block = true;
  bool known = true;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    uint64_t blocked = 0;
    if (!read_file(base + "/task/" + entry->d_name + "/status", &status)) continue;  // thread ended
    if (!status_mask(status, "SigBlk", &blocked)) {
      known = false;
      break;
    }
    if (!(blocked & bit)) {
      all_block = false;
      break;
    }
  }
  closedir(tasks);
  if (!known) return SignalReach::kUnknown;
  // Blocking is decided before the disposition, because a signal that every thread blocks stays
  // pending whatever its handler. One thread that lets it through is enough to end the walk above.
  if (all_block) return SignalReach::kBlocked;
  if (caught & bit) return SignalReach::kHandler;
  if (ignored & bit) return SignalReach::kIgnored;
  return SignalReach::kFatal;
}

std::string process_title(int pid) {
  char title[kWireMaxTitle + 1];
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  return std::string(title, read_process_title(path.c_str(), title, sizeof title));
}

bool environment_value(int pid, const std::string& name, std::string* value) {
  std::string environment;
  if (!read_file("/proc/" + std::to_string(pid) + "/environ", &environment)) return false;
  // The "=" keeps "PATH" from matching "PATH_X=1", and comparing only at entry starts keeps it
  // from matching "MYPATH=1". An entry "PATH=" is found, with an empty value.
  const std::string prefix = name + "=";
  size_t start = 0;
  while (start < environment.size()) {
    size_t end = environment.find('\0', start);
    if (end == std::string::npos) end = environment.size();
    if (environment.compare(start, prefix.size(), prefix) == 0) {
      *value = environment.substr(start + prefix.size(), end - start - prefix.size());
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace ternix
