/*
 * Writes a heap profile as pprof protobuf, folded stacks or JSON, taking function names and lines
 * from the caller's ProfileSymbols. The protobuf is built from the inside out: a nested message is
 * finished first and then copied into its parent as a length-prefixed field. Strings are replaced
 * by table indexes as they are met, so the table is written after the last one is known.
 * Compression is a separate step on the finished bytes.
 */
#include "tools/ternix/profile_export.h"

#include <inttypes.h>
#include <stdio.h>
#include <zlib.h>

#include <map>
#include <unordered_map>

#include "tools/ternix/text.h"

namespace ternix {
namespace {

// Protobuf wire format: varint fields (type 0) and length-delimited ones
// (type 2) are all the profile needs.
class Message {
 public:
  void varint(int field, uint64_t value) {
    if (value == 0) return;  // proto3: zero is the default, not written
    key(field, 0);
    raw_varint(value);
  }
  // Unlike varint(), this writes empty values too. The string table depends on it: leaving out the
  // empty entry 0 would shift every later index by one.
  void bytes(int field, const std::string& value) {
    key(field, 2);
    raw_varint(value.size());
    out_ += value;
  }
  // Zeros inside the list are kept, since values are told apart by position; only an empty list is
  // left out.
  void packed(int field, const std::vector<uint64_t>& values) {
    if (values.empty()) return;
    Message body;
    for (uint64_t v : values) body.raw_varint(v);
    bytes(field, body.out_);
  }
  void message(int field, const Message& m) { bytes(field, m.out_); }
  const std::string& str() const { return out_; }

 private:
  // The low three bits hold the wire type: field 2 with type 2 becomes 0x12.
  void key(int field, int type) { raw_varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(type)); }
  // Seven bits per byte, lowest first, with the high bit set on all but the last: 300 becomes 0xAC
  // 0x02.
  void raw_varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  std::string out_;
};

// Gives each distinct string one index, its position in the list. Index 0 is taken by the empty
// string at construction, which agrees with varint() leaving out zeros: a missing index reads as
// empty.
class StringTable {
 public:
  StringTable() { index(""); }
  uint64_t index(const std::string& s) {
    auto found = ids_.find(s);
    if (found != ids_.end()) return found->second;
    const uint64_t id = list_.size();
    ids_.emplace(s, id);
    list_.push_back(s);
    return id;
  }
  const std::vector<std::string>& list() const { return list_; }

 private:
  std::unordered_map<std::string, uint64_t> ids_;
  std::vector<std::string> list_;
};

// Field numbers of pprof's profile.proto.
enum ProfileField { kSampleType = 1, kSample = 2, kMapping = 3, kLocation = 4, kFunction = 5, kStringTable = 6,
                    kTimeNanos = 9, kComment = 13, kDefaultSampleType = 14 };

Message value_type(StringTable& strings, const char* type, const char* unit) {
  Message m;
  m.varint(1, strings.index(type));
  m.varint(2, strings.index(unit));
  return m;
}

std::string frame_name(const ProfileSymbols::Frame& f) {
  if (f.function != "??") return f.function;
  const LocationSymbols& l = *f.location;
  char text[64];
  snprintf(text, sizeof text, "0x%" PRIx64, l.offset);
  return l.module.empty() ? std::string(text) : l.module + "+" + text;
}

std::string hex64(uint64_t v) {
  char text[24];
  snprintf(text, sizeof text, "%" PRIx64, v);
  return text;
}

}  // namespace

std::string pprof_message(const heapprof::Profile& profile, ProfileSymbols& symbols) {
  StringTable strings;
  Message out;
  // The order of these two types fixes the order of the two values in each sample below.
  out.message(kSampleType, value_type(strings, "inuse_space", "bytes"));
  out.message(kSampleType, value_type(strings, "inuse_objects", "count"));

  for (size_t i = 0; i < profile.modules.size(); ++i) {
    const heapprof::Module& module = profile.modules[i];
    Message m;
    // Ids start at 1 because pprof reserves 0 for "none". Locations refer to a mapping by the same
    // index plus 1.
    m.varint(1, i + 1);
    m.varint(2, module.start);
    m.varint(3, module.end);
    m.varint(5, strings.index(module.path));
    m.varint(6, strings.index(heapprof::hex_of(module.build_id)));
    // Fields 7 to 10 tell pprof that functions, file names, lines and inlined frames are already
    // resolved for this mapping.
    m.varint(7, 1);
    m.varint(8, 1);
    m.varint(9, 1);
    m.varint(10, 1);
    out.message(kMapping, m);
  }

  // Functions by (name, file); locations one per profile location used.
  std::map<std::pair<std::string, std::string>, uint64_t> functions;
  std::vector<Message> function_messages;
  // Returns the id of a (name, file) pair, creating it on first use. The finished messages wait in
  // `function_messages`, as this runs while a location is still being built.
  const auto function_id = [&](const std::string& name, const std::string& file, int line) {
    auto found = functions.find({name, file});
    if (found != functions.end()) return found->second;
    const uint64_t id = functions.size() + 1;
    functions.emplace(std::make_pair(name, file), id);
    Message f;
    f.varint(1, id);
    f.varint(2, strings.index(name));
    f.varint(3, strings.index(name));
    f.varint(4, strings.index(file));
    f.varint(5, static_cast<uint64_t>(line > 0 ? line : 0));
    function_messages.push_back(f);
    return id;
  };
  std::vector<bool> location_written(profile.locations.size(), false);
  for (const heapprof::Stack& stack : profile.stacks) {
    Message sample;
    std::vector<uint64_t> ids;
    for (uint32_t index : stack.frames) {
      // The id is added before the check, so a location shared by stacks or repeated by recursion
      // appears in each sample although its own message is written once.
      ids.push_back(index + 1);
      if (location_written[index]) continue;
      location_written[index] = true;
      const heapprof::Location& l = profile.locations[index];
      Message location;
      location.varint(1, index + 1);
      const bool in_module = l.module != heapprof::kNoModule;
      location.varint(2, in_module ? l.module + 1 : 0);
      // Adding the bias turns the module offset into the address in the process, comparable with
      // the mapping's start and end. A frame outside all modules keeps its offset as the address,
      // and its mapping id 0 is left out by varint().
      location.varint(3, in_module ? l.offset + profile.modules[l.module].bias : l.offset);
      // A stack of this one frame makes frames_of() return just the frames of this location, with
      // functions inlined there as extra lines.
      heapprof::Stack one;
      one.frames = {index};
      for (const ProfileSymbols::Frame& f : symbols.frames_of(one)) {
        Message line;
        line.varint(1, function_id(frame_name(f), f.file, 0));
        line.varint(2, static_cast<uint64_t>(f.line > 0 ? f.line : 0));
        location.message(4, line);
      }
      out.message(kLocation, location);
    }
    sample.packed(1, ids);
    sample.packed(2, {stack.bytes, stack.blocks});
    out.message(kSample, sample);
  }
  for (const Message& f : function_messages) out.message(kFunction, f);
  // Microseconds to the nanoseconds pprof expects.
  out.varint(kTimeNanos, profile.time_us * 1000);
  const uint64_t comment = strings.index("ternix heap profile of \"" + profile.progname + "\" pid " +
                                         std::to_string(profile.pid));
  out.packed(kComment, {comment});
  out.varint(kDefaultSampleType, strings.index("inuse_space"));
  // Must come after the last strings.index() call; a string added later would have an index but no
  // entry.
  for (const std::string& s : strings.list()) out.bytes(kStringTable, s);
  return out.str();
}

bool gzip(const std::string& bytes, std::string* out) {
  z_stream z = {};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // With room for the worst case, one deflate() call can finish the stream. Anything but
  // Z_STREAM_END then counts as failure, with `out` holding whatever was written.
  out->resize(deflateBound(&z, bytes.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(&(*out)[0]);
  z.avail_out = static_cast<uInt>(out->size());
  const int rc = deflate(&z, Z_FINISH);
  out->resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

std::string folded_text(const heapprof::Profile& profile, ProfileSymbols& symbols) {
  std::string out;
  for (const heapprof::Stack& stack : profile.stacks) {
    std::vector<ProfileSymbols::Frame> frames = symbols.frames_of(stack);
    std::string line;
    // Frames come innermost first and the folded format wants the outermost first, hence the
    // reverse walk.
    for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
      std::string name = frame_name(*f);
      for (char& c : name) {
        // Both characters are separators in this format: a name "a;b" would otherwise read as two
        // frames, so it becomes "a:b".
        if (c == ';' || c == '\n') c = ':';
      }
      if (!line.empty()) line.push_back(';');
      line += name;
    }
    // A stack without frames still gets a line, so the sum over all lines matches the sum over the
    // stacks.
    if (line.empty()) line = "(no frames)";
    out += repair_utf8(line) + " " + std::to_string(stack.bytes) + "\n";
  }
  return out;
}

std::string json_string(const std::string& raw) {
  const std::string text = repair_utf8(raw);
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;  // safe inside an HTML script element too
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::string json_text(const heapprof::Profile& profile, ProfileSymbols& symbols) {
  std::string out = "{\"pid\": " + std::to_string(profile.pid) + ", \"process\": " + json_string(profile.progname) +
                    ", \"executable\": " + json_string(profile.executable) + ", \"argv\": [";
  for (size_t i = 0; i < profile.argv.size(); ++i) out += (i ? ", " : "") + json_string(profile.argv[i]);
  out += "], \"process_start_us\": " + std::to_string(profile.process_start_us) +
         ", \"time_us\": " + std::to_string(profile.time_us) + ", \"total_bytes\": " +
         std::to_string(profile.total_bytes) + ", \"total_blocks\": " + std::to_string(profile.total_blocks) +
         ", \"stacks_total\": " + std::to_string(profile.stacks_total) + ",\n \"modules\": [";
  for (size_t i = 0; i < profile.modules.size(); ++i) {
    const heapprof::Module& m = profile.modules[i];
    // Addresses are hexadecimal strings because readers that hold JSON numbers as doubles would
    // round values above 2^53.
    out += std::string(i ? ",\n  " : "\n  ") + "{\"path\": " + json_string(m.path) + ", \"build_id\": \"" +
           heapprof::hex_of(m.build_id) + "\", \"start\": \"0x" + hex64(m.start) + "\", \"end\": \"0x" + hex64(m.end) +
           "\", \"bias\": \"0x" + hex64(m.bias) + "\"}";
  }
  out += "],\n \"stacks\": [";
  for (size_t i = 0; i < profile.stacks.size(); ++i) {
    const heapprof::Stack& s = profile.stacks[i];
    // The age is subtracted as signed numbers: a stamp of 103 with the profile's clock at 100
    // gives -3 instead of a huge unsigned value.
    out += std::string(i ? ",\n  " : "\n  ") + "{\"key\": \"" + hex64(s.key) + "\", \"bytes\": " +
           std::to_string(s.bytes) + ", \"blocks\": " + std::to_string(s.blocks) + ", \"age_s\": " +
           std::to_string(static_cast<int64_t>(profile.now_seconds) - static_cast<int64_t>(s.stamp)) +
           ", \"frames\": [";
    bool first = true;
    for (const ProfileSymbols::Frame& f : symbols.frames_of(s)) {
      out += std::string(first ? "" : ", ") + "{\"function\": " + json_string(f.function) + ", \"file\": " +
             json_string(f.file) + ", \"line\": " + std::to_string(f.line) + ", \"inlined\": " +
             (f.inlined ? "true" : "false") + ", \"module\": " + json_string(f.location->module) +
             ", \"offset\": \"0x" + hex64(f.location->offset) + "\"}";
      first = false;
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
}

}  // namespace ternix
