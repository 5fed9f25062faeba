/*
 * Writes and reads the report channel's frames. The sender fills a header, optionally announces a
 * title, and sends the title, name and text after it; wire_decode works on whatever bytes have
 * arrived so far and keeps no state between calls. It checks each size against its limit before
 * using it, so a caller can add bytes and call again until it gets a frame or a refusal.
 */
#include "reporter/wire.h"

#include <string.h>

namespace ternix {

void wire_fill_header(WireHeader* header, int level, int pid, int tid, uint64_t time_us,
                      uint32_t name_size, uint64_t text_size) {
  header->magic = kWireMagic;
  header->version = kWireVersion;
  header->header_size = sizeof(WireHeader);
  header->level = level;
  header->pid = pid;
  header->tid = tid;
  header->name_size = name_size;
  header->time_us = time_us;
  header->text_size = text_size;
}

void wire_add_title(WireHeader* header, WireTitle* title, uint32_t title_size) {
  title->title_size = title_size;
  title->reserved = 0;
  // Replaces the size set by wire_fill_header, so that call must come first. With the longest
  // title the sum is 48 + 255 = 303, which fits the 16-bit field.
  header->header_size = static_cast<uint16_t>(sizeof(WireHeader) + sizeof(WireTitle) + title_size);
}

namespace {

// The title field, when the header holds one; false when it claims more
// than the header holds.
bool decode_title(const unsigned char* bytes, const WireHeader& header, WireFrame* frame) {
  frame->title = "";
  frame->title_size = 0;
  constexpr size_t kTitleAt = sizeof(WireHeader) + sizeof(WireTitle);
  // A header shorter than 48 bytes has no room for the title field; that is a valid frame without
  // a title, not an error.
  if (header.header_size < kTitleAt) return true;
  WireTitle title;
  memcpy(&title, bytes + sizeof(WireHeader), sizeof title);
  // The title must end inside the header, or it would run into the name. Header bytes after the
  // title are allowed and skipped.
  if (title.title_size > kWireMaxTitle || kTitleAt + title.title_size > header.header_size) return false;
  frame->title = reinterpret_cast<const char*>(bytes) + kTitleAt;
  frame->title_size = title.title_size;
  return true;
}

}  // namespace

WireStatus wire_decode(const void* data, size_t size, WireFrame* frame, size_t* consumed,
                       const char** error) {
  *consumed = 0;
  *error = nullptr;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // The fixed part up to header_size tells whether this is a frame at all.
  if (size >= 4) {
    uint32_t magic;
    // Copied rather than read through a cast pointer, because a frame may start at any alignment
    // in the caller's buffer.
    memcpy(&magic, bytes, sizeof magic);
    if (magic != kWireMagic) {
      *error = "not a ternix frame (bad magic)";
      return WireStatus::kBad;
    }
  }
  if (size < sizeof(WireHeader)) return WireStatus::kNeedMore;
  WireHeader header;
  memcpy(&header, bytes, sizeof header);
  if (header.version != kWireVersion) {
    *error = "unsupported frame version";
    return WireStatus::kBad;
  }
  if (header.header_size < sizeof(WireHeader) || header.header_size > kWireMaxHeader) {
    *error = "bad frame header size";
    return WireStatus::kBad;
  }
  if (header.name_size > kWireMaxName) {
    *error = "process name too long";
    return WireStatus::kBad;
  }
  if (header.text_size > kWireMaxText) {
    *error = "frame text larger than 16 MiB";
    return WireStatus::kBad;
  }
  // The title lies beyond the fixed 40 bytes, so the whole announced header must be there before
  // decode_title reads it.
  if (size < header.header_size) return WireStatus::kNeedMore;
  if (!decode_title(bytes, header, frame)) {
    *error = "process title beyond its limit or its header";
    return WireStatus::kBad;
  }
  // The limits checked above keep this sum at 1024 + 255 + 16 MiB at most, so it cannot wrap.
  const uint64_t total = uint64_t{header.header_size} + header.name_size + header.text_size;
  // The title fields of `frame` may already be set here, so its contents count only when the
  // result is kFrame.
  if (size < total) return WireStatus::kNeedMore;
  const char* body = reinterpret_cast<const char*>(bytes) + header.header_size;
  frame->level = header.level;
  frame->pid = header.pid;
  frame->tid = header.tid;
  frame->time_us = header.time_us;
  frame->name = body;
  frame->name_size = header.name_size;
  frame->text = body + header.name_size;
  frame->text_size = header.text_size;
  *consumed = total;
  return WireStatus::kFrame;
}

}  // namespace ternix
