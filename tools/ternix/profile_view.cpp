/*
 * Turns heap profiles into text by resolving addresses on demand and joining two profiles on their
 * stack keys. top_stacks_text and diff_text write the headings and pass each stack to
 * stack_frames_text, which gets its frames from ProfileSymbols::frames_of and so from the cache
 * behind at(). Frames point into that cache, and StackChange points into the profiles it was made
 * from. Both profiles must therefore stay alive and unchanged while symbols or changes are in use.
 */
#include "tools/ternix/profile_view.h"

#include <inttypes.h>
#include <stdio.h>

#include <algorithm>
#include <unordered_map>

#include "tools/ternix/text.h"

namespace ternix {
namespace {

// Points into the buffer of `path`, so the result lasts no longer than that string. For
// "/usr/lib/libx.so" the last slash is at 8 and the result starts at 9, "libx.so".
const char* base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1;
}

// Sixteen digits and the terminator fit in 24 bytes. No "0x" is added: callers write it where they
// want it.
std::string hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "%" PRIx64, value);
  return text;
}

std::string plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 || n == -1 ? one : many);
}

// Zero gets no sign: 5 gives "+5", 0 gives "0" and -5 gives "-5".
std::string signed_text(int64_t n) { return (n > 0 ? "+" : "") + std::to_string(n); }

}  // namespace

// The cache gets one empty slot per location here and is not resized later, so `profile` must
// already hold all its locations.
ProfileSymbols::ProfileSymbols(const heapprof::Profile& profile, symbolize::ModuleSymbolizer* symbolizer)
    : profile_(profile), symbolizer_(symbolizer), cache_(profile.locations.size()) {}

// `index` is not checked and must be below the profile's location count. Each slot owns its entry
// through a pointer and is filled once, so the returned reference holds as long as this object.
const LocationSymbols& ProfileSymbols::at(uint32_t index) {
  std::unique_ptr<LocationSymbols>& slot = cache_[index];
  if (slot) return *slot;
  // The slot is filled before the lookup, so a location that yields no frames is remembered too
  // and not looked up again.
  slot = std::make_unique<LocationSymbols>();
  const heapprof::Location& location = profile_.locations[index];
  slot->offset = location.offset;
  // kNoModule is no index into `modules`, so this test has to come first. `module` stays empty,
  // which makes stack_frames_text print a bare address.
  if (location.module == heapprof::kNoModule) {
    slot->note = "in no module";
    return *slot;
  }
  const heapprof::Module& module = profile_.modules[location.module];
  slot->module = base_name(module.path);
  symbolize::Symbolized s = symbolizer_->symbolize(module.path, module.build_id, location.offset);
  slot->frames = std::move(s.frames);
  slot->note = std::move(s.note);
  return *slot;
}

std::vector<ProfileSymbols::Frame> ProfileSymbols::frames_of(const heapprof::Stack& stack) {
  std::vector<Frame> out;
  for (uint32_t index : stack.frames) {
    const LocationSymbols& location = at(index);
    if (location.frames.empty()) {
      Frame frame;
      frame.function = "??";
      frame.location = &location;
      out.push_back(frame);
      continue;
    }
    for (const symbolize::SourceFrame& f : location.frames) {
      Frame frame;
      frame.function = f.function.empty() ? "??" : f.function;
      frame.file = f.file;
      frame.line = f.line;
      frame.inlined = f.inlined;
      frame.location = &location;
      out.push_back(frame);
    }
  }
  return out;
}

// Numbers count printed frames, not addresses: if the first address expands to two frames, they
// are #0 and #1 with the same module offset, and the next address starts at #2.
std::string stack_frames_text(ProfileSymbols& symbols, const heapprof::Stack& stack, const std::string& indent) {
  std::string out;
  int number = 0;
  for (const ProfileSymbols::Frame& f : symbols.frames_of(stack)) {
    std::string line = indent + "#" + std::to_string(number++) + " " + f.function;
    if (!f.file.empty()) line += " at " + f.file + ":" + std::to_string(f.line);
    if (f.inlined) line += " (inlined)";
    const LocationSymbols& l = *f.location;
    line += l.module.empty() ? " (0x" + hex(l.offset) + ")" : " (" + l.module + "+0x" + hex(l.offset) + ")";
    // The note explains missing frames; when there are frames it is left out.
    if (!l.note.empty() && l.frames.empty()) line += " [" + l.note + "]";
    // The line break is added after terminal_safe, so it is ours and not part of the text being
    // filtered.
    out += terminal_safe(line) + "\n";
  }
  if (stack.frames.empty()) out += indent + "(no return addresses recorded)\n";
  return out;
}

// Nothing is sorted here: the first `n` entries are taken, so "top" rests on the order of
// profile.stacks. With n = 10, 3 stacks stored and stacks_total 50, the heading says "Top 3 of
// 50".
std::string top_stacks_text(const heapprof::Profile& profile, ProfileSymbols& symbols, size_t n) {
  const size_t shown = std::min(n, profile.stacks.size());
  std::string out = "Top " + std::to_string(shown) + " of " + std::to_string(profile.stacks_total) +
                    " stacks by live bytes (" + std::to_string(profile.total_bytes) + " bytes in " +
                    plural(static_cast<int64_t>(profile.total_blocks), "block", "blocks") + "):\n";
  for (size_t i = 0; i < shown; ++i) {
    const heapprof::Stack& s = profile.stacks[i];
    // Both sides become signed before the subtraction, so a stamp later than now_seconds gives a
    // negative age and not a huge one.
    const int64_t age = static_cast<int64_t>(profile.now_seconds) - static_cast<int64_t>(s.stamp);
    out += "-> " + std::to_string(s.bytes) + " bytes in " + plural(static_cast<int64_t>(s.blocks), "block", "blocks") +
           ", " + std::to_string(age) + " s old (stack " + hex(s.key) + ")\n";
    out += stack_frames_text(symbols, s, "     ");
  }
  return out;
}

// Each profile fills its own half of an entry; for a stack found in one profile only, the other
// half keeps its zeros and null pointer.
std::vector<StackChange> profile_changes(const heapprof::Profile& before, const heapprof::Profile& after) {
  std::unordered_map<uint64_t, StackChange> by_key;
  // Pointers to members let one loop body fill either the "before" or the "after" fields.
  struct Side {
    const heapprof::Profile& profile;
    const heapprof::Stack* StackChange::*stack;
    int64_t StackChange::*bytes;
    int64_t StackChange::*blocks;
  };
  for (const Side& side : {Side{before, &StackChange::before, &StackChange::bytes_before, &StackChange::blocks_before},
                           Side{after, &StackChange::after, &StackChange::bytes_after, &StackChange::blocks_after}}) {
    for (const heapprof::Stack& s : side.profile.stacks) {
      StackChange& c = by_key[s.key];
      c.key = s.key;
      c.*side.stack = &s;
      c.*side.bytes = static_cast<int64_t>(s.bytes);
      c.*side.blocks = static_cast<int64_t>(s.blocks);
    }
  }
  std::vector<StackChange> changes;
  for (auto& entry : by_key) {
    const StackChange& c = entry.second;
    // Blocks count as well as bytes: 4096 bytes going from 1 block to 2 is a change with a growth
    // of 0.
    if (c.bytes_before != c.bytes_after || c.blocks_before != c.blocks_after) changes.push_back(c);
  }
  // Keys are unique in `changes`, so the last comparison settles every tie and the output does not
  // depend on the hash map's order.
  std::sort(changes.begin(), changes.end(), [](const StackChange& a, const StackChange& b) {
    if (a.growth() != b.growth()) return a.growth() > b.growth();
    if (a.blocks_after - a.blocks_before != b.blocks_after - b.blocks_before) {
      return a.blocks_after - a.blocks_before > b.blocks_after - b.blocks_before;
    }
    return a.key < b.key;
  });
  return changes;
}

std::string diff_text(const heapprof::Profile& before, const heapprof::Profile& after, size_t limit,
                      symbolize::ModuleSymbolizer* symbolizer) {
  const std::vector<StackChange> changes = profile_changes(before, after);
  size_t fresh = 0, vanished = 0;
  for (const StackChange& c : changes) {
    fresh += c.before == nullptr;
    vanished += c.after == nullptr;
  }
  // Each time is cut to whole seconds first: 1900000 and 2100000 us become 1 and 2, which prints
  // as 1 s.
  const int64_t seconds = static_cast<int64_t>(after.time_us / 1000000) - static_cast<int64_t>(before.time_us / 1000000);
  std::string out = "Heap growth of \"" + before.progname + "\" (pid " + std::to_string(before.pid) + ") from " +
                    format_time_us(before.time_us) + " to " + format_time_us(after.time_us) + " (" +
                    std::to_string(seconds) + " s):\n";
  const auto total_line = [](const char* what, uint64_t a, uint64_t b) {
    return std::string("  ") + what + std::to_string(a) + " -> " + std::to_string(b) + " (" +
           signed_text(static_cast<int64_t>(b) - static_cast<int64_t>(a)) + ")\n";
  };
  out += total_line("bytes:  ", before.total_bytes, after.total_bytes);
  out += total_line("blocks: ", before.total_blocks, after.total_blocks);
  out += total_line("stacks: ", before.stacks_total, after.stacks_total);
  out += "  " + plural(static_cast<int64_t>(changes.size()), "stack changed", "stacks changed") + ": " +
         std::to_string(fresh) + " new, " + std::to_string(vanished) + " vanished\n";
  if (before.stacks.size() < before.stacks_total || after.stacks.size() < after.stacks_total) {
    out += "  (a profile left its smallest stacks out; those may show as new or vanished)\n";
  }
  // Location indexes count within one profile, so each profile needs its own symbols and a stack
  // must be printed with those of the profile it came from.
  ProfileSymbols symbols_before(before, symbolizer);
  ProfileSymbols symbols_after(after, symbolizer);
  const size_t shown = limit == 0 ? changes.size() : std::min(limit, changes.size());
  for (size_t i = 0; i < shown; ++i) {
    const StackChange& c = changes[i];
    // The null tests come first because new and vanished stacks have a growth too and would
    // otherwise read as grown or shrunk.
    const char* kind = c.before == nullptr ? "new" : c.after == nullptr ? "vanished" : c.growth() >= 0 ? "grew" : "shrank";
    out += "\n" + signed_text(c.growth()) + " bytes, " + signed_text(c.blocks_after - c.blocks_before) + " blocks (" +
           kind + ": " + std::to_string(c.bytes_before) + " -> " + std::to_string(c.bytes_after) + " bytes, " +
           std::to_string(c.blocks_before) + " -> " + std::to_string(c.blocks_after) + " blocks; stack " + hex(c.key) +
           ")\n";
    // Entries are made only from a stack in one of the profiles, so when `after` is null `before`
    // is not.
    out += c.after != nullptr ? stack_frames_text(symbols_after, *c.after, "    ")
                              : stack_frames_text(symbols_before, *c.before, "    ");
  }
  if (shown < changes.size()) out += "\n(" + std::to_string(changes.size() - shown) + " more changed stacks)\n";
  return out;
}

}  // namespace ternix
