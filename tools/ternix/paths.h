// Where the ternix command finds and keeps things.
#ifndef TERNIX_TOOLS_TERNIX_PATHS_H
#define TERNIX_TOOLS_TERNIX_PATHS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace ternix {

// Makes `path` and its missing parents (mode 0700).
bool make_dirs(const std::string& path, std::string* error);

// Makes `path` (mode 0700, parents too) unless it exists, then checks it is
// fit to hold our socket: a real directory (not a symbolic link), owned by
// us, writable by nobody else.
bool ensure_private_dir(const std::string& path, std::string* error);

// Lets others search our socket folder `path` (fit as ensure_private_dir
// says): adds `search_bits` (S_IXGRP, S_IXOTH) to its mode, first giving it
// group `group` (unless -1, or others may search it already). Only adds:
// what the folder allowed before stays; never read or write for others.
bool open_socket_dir(const std::string& path, mode_t search_bits, long group, std::string* error);
// The folders above `path` that others (with `group` >= 0: members of that
// group) cannot search, so that they cannot reach a socket in `path`.
std::vector<std::string> closed_ancestors(const std::string& path, long group);

// The collector's runtime directory from the environment (see
// reporter/destination.h); false when it is not an absolute path that fits.
bool default_runtime_dir(std::string* out, std::string* error);
// The socket of the default destination in `dir`.
bool socket_path_for_dir(const std::string& dir, std::string* out, std::string* error);

// $XDG_DATA_HOME/ternix/reports.db, else ~/.local/share/ternix/reports.db.
bool default_db_path(std::string* out, std::string* error);

// Finds `file` (e.g. "libternix.so"): in $TERNIX_LIB_DIR when set, else
// around this program (its folder and up to two above it, their lib/ and
// lib/ternix/, each also with corvel/ and fennick/ below). Returns the real
// absolute path, or empty with the folders searched in `searched`.
std::string find_library(const std::string& file, std::vector<std::string>* searched);

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_PATHS_H
