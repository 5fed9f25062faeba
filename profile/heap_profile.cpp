/*
 * Turns a process's live stacks into one compact byte string and back. encode_profile sorts the
 * stacks by size and writes the head, the totals and the module table. It then builds the stacks
 * in a separate buffer while Locations gives each distinct address an index, because the location
 * table has to precede the stacks that refer to it. decode_profile reads the same fields through
 * Reader, which checks the remaining bytes before it touches them. The form carries no field tags,
 * so both functions must keep the fields in the same order.
 */
#include "profile/heap_profile.h"

#include <string.h>

#include <algorithm>
#include <unordered_map>

namespace heapprof {
namespace {

// Separate characters, so there is no terminating zero and sizeof gives exactly the bytes to
// write.
constexpr char kMagic[4] = {'T', 'X', 'H', 'P'};
constexpr uint8_t kVersion = 1;

// Writes seven bits at a time, lowest first, with the top bit set on every byte but the last. 300
// becomes 0xac 0x02, and 0 still takes one byte.
void put_varint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void put_string(std::string& out, const std::string& text) {
  put_varint(out, text.size());
  out.append(text);
}

void put_fixed64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Maps return addresses to locations, one per distinct address.
class Locations {
 public:
  explicit Locations(const std::vector<Module>& modules) : modules_(modules) {
    for (uint32_t i = 0; i < modules.size(); ++i) {
      // An empty module holds no address, but it could hide a real one from module_of, which looks
      // at a single candidate.
      if (modules[i].end > modules[i].start) order_.push_back(i);
    }
    // Sorts indices and not the modules, because the numbers written to the profile refer to the
    // caller's order.
    std::sort(order_.begin(), order_.end(),
              [&](uint32_t a, uint32_t b) { return modules[a].start < modules[b].start; });
  }

  // Indices follow first use and equal the position in list_, so the table can be written out in
  // list order.
  uint32_t index_of(uint64_t address) {
    auto found = index_.find(address);
    if (found != index_.end()) return found->second;
    Location location;
    location.module = module_of(address);
    // With a bias of 0x555500000000, address 0x555500001234 gets the offset 0x1234.
    location.offset = location.module == kNoModule ? address : address - modules_[location.module].bias;
    const uint32_t index = static_cast<uint32_t>(list_.size());
    list_.push_back(location);
    index_.emplace(address, index);
    return index;
  }

  const std::vector<Location>& list() const { return list_; }

 private:
  // upper_bound finds the first module that starts after the address, so the one before it is the
  // only candidate, provided modules do not overlap. An address equal to a start belongs to that
  // module; one in a gap fails the end check.
  uint32_t module_of(uint64_t address) const {
    auto after = std::upper_bound(order_.begin(), order_.end(), address,
                                  [&](uint64_t a, uint32_t m) { return a < modules_[m].start; });
    if (after == order_.begin()) return kNoModule;
    const uint32_t m = *(after - 1);
    return address < modules_[m].end ? m : kNoModule;
  }

  // A reference, so the caller's vector must outlive this object and stay unchanged.
  const std::vector<Module>& modules_;
  std::vector<uint32_t> order_;  // modules by start address
  std::unordered_map<uint64_t, uint32_t> index_;
  std::vector<Location> list_;
};

// A cursor over borrowed bytes, with p_ never beyond end_. A failed read may already have moved
// the cursor, so the caller has to stop at the first failure.
class Reader {
 public:
  Reader(const void* data, size_t size) : p_(static_cast<const uint8_t*>(data)), end_(p_ + size) {}

  bool varint(uint64_t* value) {
    uint64_t result = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return false;
      const uint8_t byte = *p_++;
      result |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        *value = result;
        return true;
      }
    }
    return false;  // more than ten bytes
  }
  bool u32(uint32_t* value) {
    uint64_t wide;
    // A value too wide is refused, not cut down to its low 32 bits.
    if (!varint(&wide) || wide > 0xffffffffu) return false;
    *value = static_cast<uint32_t>(wide);
    return true;
  }
  // A count of items that take at least `min_size` bytes each.
  bool count(uint64_t* value, size_t min_size) {
    // varint has already moved p_ past the count, so only the bytes behind it are measured.
    // Dividing avoids the overflow that count times min_size could cause: with 100 bytes left and
    // 13 per item, at most 7 pass. This also bounds the caller's resize.
    return varint(value) && *value <= static_cast<uint64_t>(end_ - p_) / min_size;
  }
  bool string(std::string* text) {
    uint64_t size;
    if (!count(&size, 1)) return false;
    text->assign(reinterpret_cast<const char*>(p_), size);
    p_ += size;
    return true;
  }
  bool fixed64(uint64_t* value) {
    // Compares the distance, so no pointer beyond the end of the input is ever formed.
    if (end_ - p_ < 8) return false;
    uint64_t result = 0;
    // The cast comes first because a byte would otherwise be shifted as an int, too narrow for
    // shifts of 32 and more.
    for (int i = 0; i < 8; ++i) result |= static_cast<uint64_t>(p_[i]) << (8 * i);
    p_ += 8;
    *value = result;
    return true;
  }
  bool raw(void* out, size_t size) {
    if (static_cast<size_t>(end_ - p_) < size) return false;
    memcpy(out, p_, size);
    p_ += size;
    return true;
  }
  bool at_end() const { return p_ == end_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Returns false so that callers can set the message and leave in one statement.
bool fail(std::string* error, const char* what) {
  *error = std::string("malformed heap profile: ") + what;
  return false;
}

}  // namespace

std::string hex_of(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char matters: a byte such as 0xab could be negative as a plain char and index outside
  // kDigits.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string encode_profile(const ProfileHead& head, const std::vector<Module>& modules,
                           const std::vector<RawStack>& stacks, size_t budget) {
  // Sorts pointers, which leaves the caller's vector as it is and copies no stacks.
  std::vector<const RawStack*> order;
  order.reserve(stacks.size());
  uint64_t total_bytes = 0, total_blocks = 0;
  for (const RawStack& s : stacks) {
    order.push_back(&s);
    // Summed over all stacks before any is dropped, in 64 bits because the fields are 32 bits
    // wide.
    total_bytes += s.bytes;
    total_blocks += s.blocks;
  }
  // Equal sizes are ordered by key, so the result does not hang on the input order as long as the
  // keys differ.
  std::stable_sort(order.begin(), order.end(), [](const RawStack* a, const RawStack* b) {
    return a->bytes != b->bytes ? a->bytes > b->bytes : a->key < b->key;
  });

  std::string out(kMagic, sizeof kMagic);
  out.push_back(static_cast<char>(kVersion));
  put_varint(out, head.time_us);
  put_varint(out, static_cast<uint64_t>(head.pid));
  put_varint(out, head.process_start_us);
  put_varint(out, head.now_seconds);
  put_string(out, head.progname);
  put_string(out, head.executable);
  put_varint(out, head.argv.size());
  for (const std::string& arg : head.argv) put_string(out, arg);
  put_varint(out, total_bytes);
  put_varint(out, total_blocks);
  put_varint(out, stacks.size());
  put_varint(out, modules.size());
  for (const Module& m : modules) {
    put_string(out, m.path);
    put_string(out, m.build_id);
    put_varint(out, m.bias);
    put_varint(out, m.start);
    put_varint(out, m.end);
  }

  // The stacks go first into a section of their own: the locations they
  // use are known only once they are written. Each location costs at most
  // 15 bytes; a stack stops the profile when it would take it over budget.
  Locations locations(modules);
  std::string section;
  size_t written = 0;
  std::vector<uint32_t> frames;
  for (const RawStack* s : order) {
    const size_t before_section = section.size();
    put_fixed64(section, s->key);
    put_varint(section, s->bytes);
    put_varint(section, s->blocks);
    put_varint(section, s->stamp);
    put_varint(section, s->depth);
    for (uint32_t i = 0; i < s->depth; ++i) put_varint(section, locations.index_of(s->ret[i]));
    // Assumes the worst for what is not written yet: ten bytes, the longest varint, for each of
    // the two counts, and 15 for each location.
    const size_t estimate = out.size() + 10 + locations.list().size() * 15 + 10 + section.size() + 4;
    if (estimate > budget && written > 0) {
      // Takes back the stack just appended. Ending here instead of trying smaller ones keeps the
      // written stacks an unbroken run from the largest down.
      section.resize(before_section);
      break;  // the locations it added stay unused: harmless
    }
    ++written;
  }
  put_varint(out, locations.list().size());
  for (const Location& l : locations.list()) {
    // Shifted by one so that 0 can mean no module; the decoder takes the one off again.
    put_varint(out, l.module == kNoModule ? 0 : static_cast<uint64_t>(l.module) + 1);
    put_varint(out, l.offset);
  }
  put_varint(out, written);
  out.append(section);
  return out;
}

bool decode_profile(const void* data, size_t size, Profile* out, std::string* error) {
  Reader in(data, size);
  char magic[4];
  uint8_t version = 0;
  if (!in.raw(magic, 4) || memcmp(magic, kMagic, 4) != 0) return fail(error, "no TXHP magic");
  if (!in.raw(&version, 1) || version != kVersion) return fail(error, "unknown version");
  // Filled locally and moved to the caller at the very end, so *out is untouched on failure.
  Profile p;
  uint64_t pid, argc;
  // The limit on pid keeps the cast to int below from changing its value. argc is checked against
  // the bytes left before it sizes a vector.
  if (!in.varint(&p.time_us) || !in.varint(&pid) || pid > 0x7fffffff || !in.varint(&p.process_start_us) ||
      !in.u32(&p.now_seconds) || !in.string(&p.progname) || !in.string(&p.executable) || !in.count(&argc, 1)) {
    return fail(error, "header");
  }
  p.pid = static_cast<int>(pid);
  p.argv.resize(argc);
  for (std::string& arg : p.argv) {
    if (!in.string(&arg)) return fail(error, "arguments");
  }
  uint64_t modules, locations, stacks;
  // A module takes at least five bytes: two string lengths and three numbers.
  if (!in.varint(&p.total_bytes) || !in.varint(&p.total_blocks) || !in.varint(&p.stacks_total) ||
      !in.count(&modules, 5)) {
    return fail(error, "totals");
  }
  p.modules.resize(modules);
  for (Module& m : p.modules) {
    if (!in.string(&m.path) || !in.string(&m.build_id) || !in.varint(&m.bias) || !in.varint(&m.start) ||
        !in.varint(&m.end)) {
      return fail(error, "module table");
    }
  }
  if (!in.count(&locations, 2)) return fail(error, "location count");
  p.locations.resize(locations);
  for (Location& l : p.locations) {
    uint64_t module;
    // module may equal the module count, because the stored number is the index plus one.
    if (!in.varint(&module) || module > modules || !in.varint(&l.offset)) return fail(error, "locations");
    l.module = module == 0 ? kNoModule : static_cast<uint32_t>(module - 1);
  }
  if (!in.count(&stacks, 13)) return fail(error, "stack count");
  p.stacks.resize(stacks);
  for (Stack& s : p.stacks) {
    uint64_t depth;
    if (!in.fixed64(&s.key) || !in.varint(&s.bytes) || !in.varint(&s.blocks) || !in.u32(&s.stamp) ||
        !in.count(&depth, 1)) {
      return fail(error, "stacks");
    }
    s.frames.resize(depth);
    for (uint32_t& f : s.frames) {
      // Checked here so that users of the profile can index locations by any frame directly.
      if (!in.u32(&f) || f >= locations) return fail(error, "stack frames");
    }
  }
  // Leftover bytes mean that the counts do not describe this input, so it is refused although
  // every field could be read.
  if (!in.at_end()) return fail(error, "bytes after the stacks");
  *out = std::move(p);
  return true;
}

}  // namespace heapprof
