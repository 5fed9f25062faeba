#include "corvel/stack_lists.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iomanip>
#include <vector>

#include "corvel/corvel_core.h"
#include "corvel/front.h"
#include "corvel/stack_samples.h"
#include "corvel/thresholds.h"
#include "platform/export.h"

namespace {

int64_t age_of(uint32_t stamp) { return static_cast<int64_t>(corvel_now_seconds()) - static_cast<int64_t>(stamp); }

// A record as it was under its slot's lock, with its own copy of the frames.
struct StackCopy {
  unsigned long key = 0;
  track_stackref rec{};

  StackCopy() = default;
  StackCopy(unsigned long k, const track_stackref* live) : key(k), rec(*live) {
    rec.frames = nullptr;
    if (live->frames != nullptr) {
      rec.frames = static_cast<track_frames*>(malloc(sizeof(track_frames)));
      if (rec.frames != nullptr) memcpy(rec.frames, live->frames, sizeof(track_frames));
    }
  }
  StackCopy(StackCopy&& other) noexcept : key(other.key), rec(other.rec) { other.rec.frames = nullptr; }
  StackCopy& operator=(StackCopy&& other) noexcept {
    std::swap(key, other.key);
    std::swap(rec, other.rec);
    return *this;
  }
  ~StackCopy() { free(rec.frames); }
};

bool dump_if_qualified(unsigned long, unsigned long key, void* value, void* ctx) {
  const track_stackref* rec = static_cast<const track_stackref*>(value);
  if (rec->size >= kListedSize && age_of(rec->stamp) >= kListedAge) {
    stackref_dump(*static_cast<std::ostringstream*>(ctx), key, rec, false);
  }
  return true;
}

struct TopList {
  size_t n;
  StackSamples* samples = nullptr;
  uint64_t total = 0;
  std::vector<StackCopy> list;  // front = most recently placed
};

bool offer_to_top(unsigned long, unsigned long key, void* value, void* ctx) {
  TopList* top = static_cast<TopList*>(ctx);
  const track_stackref* rec = static_cast<const track_stackref*>(value);
  top->total += rec->size;
  if (top->samples != nullptr) top->samples->add(key, rec);
  if (top->n == 0) return true;
  if (top->list.size() < top->n) {
    top->list.insert(top->list.begin(), StackCopy(key, rec));
    return true;
  }
  // Displace the smallest listed stack (the first of equals) when it holds
  // fewer bytes than this one.
  size_t smallest = 0;
  for (size_t i = 1; i < top->list.size(); ++i) {
    if (top->list[i].rec.size < top->list[smallest].rec.size) smallest = i;
  }
  if (top->list[smallest].rec.size >= rec->size) return true;
  top->list.erase(top->list.begin() + static_cast<long>(smallest));
  top->list.insert(top->list.begin(), StackCopy(key, rec));
  return true;
}

bool stacksz_compare(const StackCopy& a, const StackCopy& b) { return a.rec.size > b.rec.size; }

// A frame text, never read past its field.
std::string field_text(const char* text, size_t width) { return std::string(text, strnlen(text, width)); }

}  // namespace

void stackref_dump(std::ostringstream& os, unsigned long key, const track_stackref* rec, bool with_frames) {
  os << "-> stack key \"" << std::hex << std::setw(16) << key << std::dec << "\" "
     << (rec->frames != nullptr ? "(*)" : "   ") << ": ref. " << std::setw(6) << rec->refcnt << ", size " << rec->size
     << ", " << age_of(rec->stamp) << "s\n";
  if (!with_frames || rec->frames == nullptr) return;
  int count = std::min<int>(rec->frames->count, CORVEL_FRAME_CAPACITY);
  for (int i = 0; i < count; ++i) {
    const callstack_frame& f = rec->frames->frames[i];
    os << "\t #" << std::setw(2) << i << " " << std::hex << std::setw(8) << f.pc << std::dec << ": "
       << field_text(f.function, sizeof(f.function)) << ", " << field_text(f.module, sizeof(f.module)) << "\n";
  }
}

// Before tracking starts (a program not on the list) the tables do not
// exist yet: the lists are empty and there are no table statistics. While
// each list reads the tables the threads' fronts are paused (they hand
// their pending changes over first), so the stack records are exact.
TERNIX_EXPORT void corvel_verbose_core(std::ostringstream& os, bool verbose) {
  if (memref_pool == nullptr || stackref_map == nullptr) return;
  FrontPause pause;
  memref_pool->stats(os, verbose);
  memref_map->stats(os, verbose);
  os << "\n";
  stackref_pool->stats(os, verbose);
  stackref_map->stats(os, verbose);
}

TERNIX_EXPORT void corvel_verbose_stacks(std::ostringstream& os) {
  os << "List all stacks qualified by threshold (" << kListedSize << " bytes, " << kListedAge << " seconds):\n";
  if (stackref_map == nullptr) return;
  FrontPause pause;
  stackref_map->iterate(dump_if_qualified, &os);
}

TERNIX_EXPORT void corvel_report_stacks(std::ostringstream& os, int n) { corvel_report_stacks_sampled(os, n, nullptr); }

void corvel_report_stacks_sampled(std::ostringstream& os, int n, StackSamples* samples) {
  TopList top;
  top.n = n > 0 ? static_cast<size_t>(n) : 0;
  top.samples = samples;
  top.list.reserve(top.n + 1);
  if (stackref_map != nullptr) {
    FrontPause pause;
    stackref_map->iterate(offer_to_top, &top);
  }
  std::stable_sort(top.list.begin(), top.list.end(), stacksz_compare);
  os << "Total size is " << top.total << " bytes, and here gives Top-" << n << " stacks:\n";
  for (const StackCopy& s : top.list) stackref_dump(os, s.key, &s.rec, true);
}
