/*
 * Walks /proc to find the processes below a given one and tells which of them are tracked.
 * descendants_of() repeats children_of() from process to process, and tracked_descendants()
 * filters its result with is_tracked(). Processes come and go during the walk, so the result is a
 * snapshot, and a /proc entry that cannot be read is skipped.
 */
#include "tools/ternix/descendants.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "reporter/pinned_channel.h"
#include "tools/ternix/printer.h"
#include "tools/ternix/procfs.h"
#include "tools/ternix/text.h"

namespace ternix {
namespace {

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string text;
    // Each thread has its own list of the children it started, so reading only the main thread's
    // would miss some.
    if (!read_file(tasks + "/" + entry->d_name + "/children", &text)) continue;
    std::istringstream in(text);
    for (long child; in >> child;) out.push_back(static_cast<pid_t>(child));
  }
  closedir(dir);
  return out;
}

}  // namespace

std::vector<pid_t> descendants_of(pid_t pid) {
  std::vector<pid_t> out;
  std::set<pid_t> seen = {pid};
  std::vector<pid_t> pending = {pid};
  // Depth first: if 10 has children 20 and 30, and 20 has child 40, the result is 20, 40, 30.
  while (!pending.empty()) {
    pid_t next = pending.back();
    pending.pop_back();
    if (next != pid) out.push_back(next);
    std::vector<pid_t> children = children_of(next);
    // Pushed highest first, so the lowest is taken (and listed) first.
    std::sort(children.rbegin(), children.rend());
    for (pid_t child : children) {
      if (seen.insert(child).second) pending.push_back(child);  // else a pid reused while we walked
    }
  }
  return out;
}

bool is_tracked(pid_t pid) {
  std::string maps;
  if (!read_file("/proc/" + std::to_string(pid) + "/maps", &maps)) return false;
  char path[256];
  return channel_record_in_maps(maps.c_str(), path, sizeof path);
}

std::vector<pid_t> tracked_descendants() {
  std::vector<pid_t> out;
  for (pid_t pid : descendants_of(getpid())) {
    if (is_tracked(pid)) out.push_back(pid);
  }
  return out;
}

void reap_ended_children() {
  int status;
  // Ends at 0 (children remain, none has ended) or -1 (no children). The statuses are thrown away,
  // so a caller that needs one must collect it before.
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
}

std::string describe_processes(const std::vector<pid_t>& pids) {
  constexpr size_t kTitle = 60;
  std::string text;
  for (pid_t pid : pids) {
    // The title tells a server's processes apart ("nginx: worker process");
    // the name stands in when there is none.
    std::string name = shortened_title(process_title(pid), kTitle);
    if (name.empty()) {
      name = terminal_safe(process_name(pid));
    }
    if (!text.empty()) text += ", ";
    text += std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
  }
  return text;
}

}  // namespace ternix
