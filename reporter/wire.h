// The report channel's wire format, shared by the sender (ProcReporter in
// libternix) and the collector ("ternix collect").
//
// A connection carries a stream of frames. Each frame is a fixed header in
// the host's byte order (sender and collector run on the same machine),
// followed by the process name and then the text, neither NUL-terminated:
//
//   magic "TRNX" | version | header size | level | pid | tid | name size |
//   wall-clock time in microseconds since the epoch | text size
//
// The header size lets a later version append fields: a reader skips what
// it does not know. The first such field is the process's title (what `ps`
// shows: "nginx: worker process", a PostgreSQL backend's "postgres: ..."),
// read when the frame is sent:
//
//   title size | reserved (0) | the title, not NUL-terminated
//
// all inside the header size, so that a reader that predates it skips it.
// Limits protect the collector from a peer that announces more than it
// could ever hold.
#ifndef TERNIX_REPORTER_WIRE_H
#define TERNIX_REPORTER_WIRE_H

#include <stddef.h>
#include <stdint.h>

namespace ternix {

constexpr uint32_t kWireMagic = 0x584e5254;  // "TRNX" read as little-endian bytes
constexpr uint16_t kWireVersion = 1;
constexpr uint32_t kWireMaxName = 255;             // longer names are cut by the sender
constexpr uint32_t kWireMaxTitle = 255;            // longer titles are cut by the sender
constexpr uint64_t kWireMaxText = 16u << 20;       // 16 MiB; larger frames are refused
constexpr uint16_t kWireMaxHeader = 1024;

struct WireHeader {
  uint32_t magic;
  uint16_t version;
  uint16_t header_size;  // sizeof(WireHeader) for version 1
  int32_t level;
  int32_t pid;
  int32_t tid;
  uint32_t name_size;
  uint64_t time_us;
  uint64_t text_size;
};
static_assert(sizeof(WireHeader) == 40, "the version-1 header is 40 bytes");

// Follows WireHeader when the sender names its title.
struct WireTitle {
  uint32_t title_size;
  uint32_t reserved;
};
static_assert(sizeof(WireTitle) == 8, "the title field is 8 bytes before the title");

// Fills a version-1 header. No allocation; safe in a signal handler.
void wire_fill_header(WireHeader* header, int level, int pid, int tid, uint64_t time_us,
                      uint32_t name_size, uint64_t text_size);
// Announces a title of `title_size` bytes (at most kWireMaxTitle) after the
// header: fills `title` and grows the header's size. No allocation.
void wire_add_title(WireHeader* header, WireTitle* title, uint32_t title_size);

// One decoded frame; `name` and `text` point into the buffer given to
// wire_decode and are valid as long as it is.
struct WireFrame {
  int level;
  int pid;
  int tid;
  uint64_t time_us;
  const char* name;
  size_t name_size;
  const char* title;  // empty when the sender named none
  size_t title_size;
  const char* text;
  size_t text_size;
};

enum class WireStatus {
  kNeedMore,  // the buffer holds the start of a frame only
  kFrame,     // one frame decoded; `*consumed` bytes belong to it
  kBad,       // not a frame of ours, or beyond the limits: close the connection
};

// Decodes the first frame of `data`. A header that announces sizes beyond the
// limits is refused as soon as the header is complete, before its body
// arrives. On kBad, `*error` names the problem (static text).
WireStatus wire_decode(const void* data, size_t size, WireFrame* frame, size_t* consumed,
                       const char** error);

}  // namespace ternix

#endif  // TERNIX_REPORTER_WIRE_H
