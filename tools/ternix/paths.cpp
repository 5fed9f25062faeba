/*
 * Works out where the tool keeps its socket, its database and its libraries, and prepares and
 * checks the directories for them. ensure_private_dir creates a directory and accepts it only when
 * nobody else can write to it; open_socket_dir then can let other users pass through it, and
 * closed_ancestors names the parents that would still stop them. Functions with an `error`
 * parameter return false with a message for the user in it.
 */
#include "tools/ternix/paths.h"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "reporter/destination.h"

namespace ternix {
namespace {

std::string errno_text(const std::string& what) { return what + ": " + strerror(errno); }

bool absolute(const char* path) { return path && path[0] == '/'; }

std::string home_dir() {
  const char* home = getenv("HOME");
  // A relative or unset HOME is passed over in favour of the user database.
  if (absolute(home)) return home;
  passwd* entry = getpwuid(getuid());
  return entry && absolute(entry->pw_dir) ? entry->pw_dir : "";
}

std::string self_dir() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  // readlink writes no terminating NUL, so the length has to come from its result.
  std::string path(buffer, static_cast<size_t>(n));
  return path.substr(0, path.find_last_of('/'));
}

}  // namespace

bool make_dirs(const std::string& path, std::string* error) {
  for (size_t slash = 1; slash != std::string::npos;) {
    // Each round takes one more component: "/run/x" makes "/run", then, when no slash is left, the
    // whole path, and npos ends the loop.
    slash = path.find('/', slash + 1);
    std::string prefix = path.substr(0, slash);
    if (prefix.empty()) continue;
    // An existing entry of any kind is accepted here; ensure_private_dir checks afterwards what
    // the last one is.
    if (mkdir(prefix.c_str(), 0700) < 0 && errno != EEXIST) {
      *error = errno_text("cannot create " + prefix);
      return false;
    }
  }
  return true;
}

bool ensure_private_dir(const std::string& path, std::string* error) {
  if (!make_dirs(path, error)) return false;
  struct stat info;
  // lstat does not follow a link in the last component, so a symbolic link fails the directory
  // test below instead of being judged by its target.
  if (lstat(path.c_str(), &info) < 0) {
    *error = errno_text("cannot use " + path);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    *error = path + " is not a directory (a symbolic link?); refusing to use it";
    return false;
  }
  if (info.st_uid != geteuid()) {
    *error = path + " belongs to uid " + std::to_string(info.st_uid) + ", not to us; refusing to use it";
    return false;
  }
  // Tests the write bits of group and others only: 0755 passes, 0775 does not.
  if (info.st_mode & 022) {
    *error = path + " is writable by others; refusing to use it (chmod go-w)";
    return false;
  }
  return true;
}

bool open_socket_dir(const std::string& path, mode_t search_bits, long group, std::string* error) {
  struct stat info;
  if (lstat(path.c_str(), &info) < 0) {
    *error = errno_text("cannot use " + path);
    return false;
  }
  mode_t mode = info.st_mode & 07777;
  // Whatever the caller asks for, only search permission can be added, never read or write.
  search_bits &= S_IXGRP | S_IXOTH;
  // The group stays when none is given (negative), when everyone may search already, or when it is
  // the right one.
  if (group >= 0 && !(mode & S_IXOTH) && info.st_gid != gid_t(group)) {
    if (chown(path.c_str(), uid_t(-1), gid_t(group)) < 0) {
      *error = errno_text("cannot give " + path + " to group " + std::to_string(group) +
                          " (only root and the group's members may)");
      return false;
    }
    // For example, 0750 with S_IXGRP asked for ends as 0710: the new group may pass through but
    // not list the directory.
    mode &= ~mode_t(S_IRWXG);  // what the former group had, the new one does not get
  }
  if ((mode | search_bits) != mode && chmod(path.c_str(), mode | search_bits) < 0) {
    *error = errno_text("cannot open " + path + " to the admitted users");
    return false;
  }
  return true;
}

std::vector<std::string> closed_ancestors(const std::string& path, long group) {
  std::vector<std::string> closed;
  // Goes from the nearest parent upwards and leaves out both the path itself and the root:
  // "/run/user/x" checks "/run/user", then "/run".
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
    const std::string ancestor = path.substr(0, slash);
    struct stat info;
    // A parent that cannot be examined is left out of the result, so an empty list does not prove
    // that the way is open.
    if (stat(ancestor.c_str(), &info) < 0) continue;
    const bool searchable = (info.st_mode & S_IXOTH) ||
                            (group >= 0 && info.st_gid == gid_t(group) && (info.st_mode & S_IXGRP));
    if (!searchable) closed.push_back(ancestor);
  }
  return closed;
}

bool default_runtime_dir(std::string* out, std::string* error) {
  const char* override_dir = getenv("TERNIX_RUNTIME_DIR");
  // An empty value passes this check just as an unset one does.
  if (override_dir && *override_dir && !absolute(override_dir)) {
    *error = "TERNIX_RUNTIME_DIR must be an absolute path";
    return false;
  }
  // One more than the longest socket path, for the NUL.
  char dir[kMaxSocketPath + 1];
  if (!runtime_dir(dir, sizeof dir)) {
    *error = "the runtime directory path is too long for a socket";
    return false;
  }
  *out = dir;
  return true;
}

bool socket_path_for_dir(const std::string& dir, std::string* out, std::string* error) {
  char path[kMaxSocketPath + 1];
  if (!socket_path_in(dir.c_str(), kDefaultDestination, path, sizeof path)) {
    *error = "socket path in " + dir + " is longer than " + std::to_string(kMaxSocketPath) +
             " characters";
    return false;
  }
  *out = path;
  return true;
}

bool default_db_path(std::string* out, std::string* error) {
  const char* data_home = getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as if it were unset.
  if (absolute(data_home)) {
    *out = std::string(data_home) + "/ternix/reports.db";
    return true;
  }
  std::string home = home_dir();
  if (home.empty()) {
    *error = "no home directory to keep the database in; give --db PATH";
    return false;
  }
  *out = home + "/.local/share/ternix/reports.db";
  return true;
}

std::string find_library(const std::string& file, std::vector<std::string>* searched) {
  std::vector<std::string> roots;
  const char* lib_dir = getenv("TERNIX_LIB_DIR");
  // Replaces the other roots instead of preceding them: a library missing there is not looked for
  // beside the program.
  if (lib_dir && *lib_dir) {
    roots.push_back(lib_dir);
  } else {
    std::string dir = self_dir();
    if (!dir.empty()) {
      // Installed (PREFIX/bin/ternix beside PREFIX/lib/ternix) first, then
      // the build tree (build/tools/ternix/ternix, build/libternix.so,
      // build/corvel/libcorvel.so).
      roots.push_back(dir + "/../lib/ternix");
      for (const char* up : {"", "/..", "/../.."}) roots.push_back(dir + up);
    }
  }
  // Ends up with the directories in the order they were tried, up to the one that held the file,
  // for the caller to name when nothing was found.
  searched->clear();
  for (const std::string& root : roots) {
    for (const char* sub : {"", "/corvel", "/fennick"}) {
      std::string candidate = root + sub;
      searched->push_back(candidate);
      std::string path = candidate + "/" + file;
      struct stat info;
      if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        char real[PATH_MAX];
        // Resolves links and the ".." parts of the roots, so the caller gets an absolute path.
        if (realpath(path.c_str(), real)) return real;
      }
    }
  }
  return "";
}

}  // namespace ternix
