// /proc/self/maps without the heap, for visit_maps and for finding a
// thread's stack from inside a signal handler.
#include "unwind/maps_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace unwind {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads an unsigned number in `base` (16 or 10) at *p; at least one digit.
bool read_number(const char*& p, const char* end, int base, uint64_t* out) {
  uint64_t value = 0;
  const char* start = p;
  while (p < end) {
    int d = hex_digit(*p);
    if (d < 0 || d >= base) break;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    ++p;
  }
  *out = value;
  return p != start;
}

bool expect(const char*& p, const char* end, char c) {
  if (p >= end || *p != c) return false;
  ++p;
  return true;
}

}  // namespace

bool parse_maps_line(char* line, size_t length, MapsLine* out) {
  const char* p = line;
  const char* end = line + length;
  uint64_t dev_major = 0, dev_minor = 0;
  if (!read_number(p, end, 16, &out->start) || !expect(p, end, '-') ||
      !read_number(p, end, 16, &out->end) || !expect(p, end, ' ')) {
    return false;
  }
  if (end - p < 4) return false;
  memcpy(out->perms, p, 4);
  out->perms[4] = '\0';
  p += 4;
  if (!expect(p, end, ' ') || !read_number(p, end, 16, &out->offset) || !expect(p, end, ' ') ||
      !read_number(p, end, 16, &dev_major) || !expect(p, end, ':') ||
      !read_number(p, end, 16, &dev_minor) || !expect(p, end, ' ') ||
      !read_number(p, end, 10, &out->inode)) {
    return false;
  }
  while (p < end && *p == ' ') ++p;
  line[length] = '\0';  // the caller's buffer has room for the terminator
  out->name = p;
  out->name_length = static_cast<size_t>(end - p);
  out->name_cut = false;
  return true;
}

bool for_each_maps_line(bool (*fn)(const MapsLine& line, void* ctx), void* ctx) {
  const int saved_errno = errno;  // callable from signal handlers
  int fd;
  do {
    fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    errno = saved_errno;
    return false;
  }
  // Room for one line of any usual length; a longer one is cut. One byte
  // more for the terminator that parse_maps_line writes.
  constexpr size_t kBuffer = 4096;
  char buf[kBuffer + 1];
  size_t have = 0;
  bool skipping = false;  // inside the rest of a line that did not fit
  bool go_on = true;
  bool ok = true;
  auto deliver = [&](char* line, size_t length, bool cut) {
    MapsLine parsed;
    if (parse_maps_line(line, length, &parsed)) {
      parsed.name_cut = cut;
      go_on = fn(parsed, ctx);
    }
  };
  while (go_on) {
    ssize_t n = read(fd, buf + have, kBuffer - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) {
      if (have > 0 && !skipping) deliver(buf, have, false);
      break;
    }
    have += static_cast<size_t>(n);
    size_t pos = 0;
    while (go_on && pos < have) {
      char* nl = static_cast<char*>(memchr(buf + pos, '\n', have - pos));
      if (nl == nullptr) break;
      size_t length = static_cast<size_t>(nl - (buf + pos));
      if (skipping) {
        skipping = false;
      } else {
        deliver(buf + pos, length, false);
      }
      pos += length + 1;
    }
    if (!go_on) break;
    memmove(buf, buf + pos, have - pos);
    have -= pos;
    if (have == kBuffer) {
      // A line longer than the buffer: report what we have (its fields and
      // the start of its name), drop the rest up to its line end.
      if (!skipping) deliver(buf, have, true);
      skipping = true;
      have = 0;
    }
  }
  close(fd);
  errno = saved_errno;
  return ok;
}

}  // namespace unwind
