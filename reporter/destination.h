// Where a report-channel destination name lives on this machine.
//
// A destination name such as "@data/localsocket/quorvendal_native_socket"
// becomes a socket file in the user's runtime directory:
//   $TERNIX_RUNTIME_DIR, else $XDG_RUNTIME_DIR/ternix, else /tmp/ternix-<uid>
// (only absolute paths count; an empty variable counts as unset). The name is
// reduced to one safe file name: leading '@' dropped, every character other
// than letters, digits, '.', '_' and '-' (the '/' included) replaced by '_',
// a leading '.' guarded by '_', and names longer than 64 characters cut and
// completed by a hash of the whole name. No name can leave the directory.
//
// Everything here is free of heap use and locks: the sender resolves its
// path inside heap hooks and signal handlers.
#ifndef TERNIX_REPORTER_DESTINATION_H
#define TERNIX_REPORTER_DESTINATION_H

#include <stddef.h>

namespace ternix {

// The destination of a reporter that has not been given a name.
constexpr char kDefaultDestination[] = "@data/localsocket/quorvendal_native_socket";
// Longest socket path (sockaddr_un's sun_path without its NUL).
constexpr size_t kMaxSocketPath = 107;
constexpr size_t kMaxSocketFileName = 64;

// The runtime directory for the given variable values and uid. False when
// the result does not fit in `capacity` bytes (NUL included).
bool runtime_dir_for(const char* ternix_runtime_dir, const char* xdg_runtime_dir, unsigned uid,
                     char* out, size_t capacity);
// The same, from this process's environment and real uid, unless the
// channel was fixed at the start of tracking (reporter/pinned_channel.h).
bool runtime_dir(char* out, size_t capacity);

// The safe file name of destination `name` (null or empty: the default).
// `out` holds at least kMaxSocketFileName + 1 bytes.
void socket_file_name(const char* name, char* out);

// dir + "/" + socket_file_name(name). False when longer than kMaxSocketPath.
bool socket_path_in(const char* dir, const char* name, char* out, size_t capacity);

}  // namespace ternix

#endif  // TERNIX_REPORTER_DESTINATION_H
