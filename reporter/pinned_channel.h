// The report channel of a tracked process, fixed when tracking starts.
//
// A server may change its uid (nginx workers run as nobody, PostgreSQL
// backends as postgres) or rebuild its environment after start; reports
// must still reach the collector that was chosen at start. So the first
// malloc_dispatch_install() fixes the runtime directory (from the
// environment and the real uid of that moment) and the uid a collector may
// run as besides root, and publishes the socket path of the default
// destination as a mapping named "ternix-channel:PATH" (a one-page memfd),
// which `ternix report|restart|stats` read from /proc/PID/maps instead of
// guessing from the caller's uid or the target's (rewritable) environment.
// Forked children inherit all of it.
#ifndef TERNIX_REPORTER_PINNED_CHANNEL_H
#define TERNIX_REPORTER_PINNED_CHANNEL_H

#include <stddef.h>

namespace ternix {

// The mapping name's prefix, as /proc/PID/maps shows it after "/memfd:".
constexpr char kChannelRecordPrefix[] = "ternix-channel:";

// Fixes the channel once; later calls do nothing. Not in a signal handler:
// it makes one system-call sequence (memfd_create, ftruncate, mmap), no heap.
void pin_report_channel();

// The fixed runtime directory, when pinned. Heap-free, lock-free,
// async-signal-safe.
bool pinned_runtime_dir(char* out, size_t capacity);
// The effective uid at pin time, when pinned (a collector of that uid is
// still ours after the process changed its own). Async-signal-safe.
bool pinned_owner_uid(unsigned* uid);

// The socket path a process published, read from its maps text; empty when
// it published none. For `ternix`.
bool channel_record_in_maps(const char* maps_text, char* out, size_t capacity);

}  // namespace ternix

#endif  // TERNIX_REPORTER_PINNED_CHANNEL_H
