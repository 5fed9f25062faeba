// The module list, its refresh from the loader, and the rule look-up.
#include "unwind/modules.h"

#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>

#include "runtime/build_id.h"
#include "unwind/cfi_table.h"

namespace unwind {

std::atomic<uint64_t> g_modules_sequence{0};

namespace rule_cache {
alignas(64) std::atomic<uint64_t> g_slots[kSlots];
}  // namespace rule_cache

namespace {

constexpr int kMaxModules = 2048;
// Tables ever built; kept for reuse when their module is loaded again.
constexpr int kMaxTables = 4096;
// maintain_modules: a thread checks the loader's counts after this many
// events; once a refresh was asked for, at its next event, or, when its last
// check found nothing new (code outside every module, such as generated
// code, asks again and again), after kQuietEvents.
constexpr uint32_t kCheckEvents = 256;
constexpr uint32_t kQuietEvents = 64;

struct ModuleSlot {
  std::atomic<uint64_t> lo;    // executable code [lo, hi)
  std::atomic<uint64_t> hi;
  std::atomic<uint64_t> bias;  // load bias: table offsets are from here
  std::atomic<const CfiTable*> table;  // null: no call-frame information
};
ModuleSlot g_slots[kMaxModules];
std::atomic<int> g_count{0};

// What identifies a module's code for reuse of its table: its build id,
// where its header lies and how long its code is.
struct TableKey {
  uint8_t build_id[20];
  uint32_t build_id_size;
  uint64_t hdr_offset;
  uint64_t text_size;
  bool operator==(const TableKey& o) const {
    return build_id_size == o.build_id_size && hdr_offset == o.hdr_offset && text_size == o.text_size &&
           memcmp(build_id, o.build_id, build_id_size) == 0;
  }
};
struct KnownTable {
  TableKey key;
  const CfiTable* table;
};

// All below: guarded by g_build_lock.
pthread_mutex_t g_build_lock = PTHREAD_MUTEX_INITIALIZER;
KnownTable g_known[kMaxTables];
int g_known_count = 0;
struct Found {
  uint64_t lo, hi, bias;
  const CfiTable* table;
};
Found g_found[kMaxModules];
int g_found_count = 0;
unsigned long long g_adds = 0, g_subs = 0;

std::atomic<bool> g_built{false};
std::atomic<bool> g_refresh_wanted{false};
__thread uint32_t tls_events_since_check __attribute__((tls_model("initial-exec")));
__thread uint32_t tls_request_gap __attribute__((tls_model("initial-exec")));

void before_fork() { pthread_mutex_lock(&g_build_lock); }
void after_fork_in_parent() { pthread_mutex_unlock(&g_build_lock); }
// The child's one thread took it before the fork: made afresh, not unlocked.
void after_fork_in_child() { pthread_mutex_init(&g_build_lock, nullptr); }
__attribute__((constructor)) void register_fork_handlers() {
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

// The GNU build id from the module's notes (empty when it has none).
void read_build_id(const dl_phdr_info* info, TableKey* key) {
  key->build_id_size = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* notes = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
    const int n = ternix::runtime::build_id_from_notes(notes, ph.p_filesz, key->build_id, sizeof key->build_id);
    if (n > 0) {
      key->build_id_size = static_cast<uint32_t>(n);
      return;
    }
  }
}

const CfiTable* known_table(const TableKey& key) {
  if (key.build_id_size == 0) return nullptr;
  for (int i = 0; i < g_known_count; ++i)
    if (g_known[i].key == key) return g_known[i].table;
  return nullptr;
}

// The table a module had in the list before, when it is still where it was.
const CfiTable* listed_table(uint64_t lo, uint64_t hi, uint64_t bias) {
  const int n = g_count.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    ModuleSlot& s = g_slots[i];
    if (s.lo.load(std::memory_order_relaxed) == lo && s.hi.load(std::memory_order_relaxed) == hi &&
        s.bias.load(std::memory_order_relaxed) == bias)
      return s.table.load(std::memory_order_relaxed);
  }
  return nullptr;
}

// Runs inside dl_iterate_phdr, so under the loader's lock: the module's
// memory stays mapped while its table is built.
const CfiTable* table_of(const dl_phdr_info* info, uint64_t lo, uint64_t hi) {
  const ElfW(Phdr)* hdr = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_GNU_EH_FRAME) hdr = &info->dlpi_phdr[i];
  if (hdr == nullptr) return nullptr;
  // The readable segment holding the header (and, as linkers lay them out,
  // .eh_frame after it).
  const ElfW(Phdr)* segment = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_R) && hdr->p_vaddr >= ph.p_vaddr &&
        hdr->p_vaddr < ph.p_vaddr + ph.p_filesz)
      segment = &ph;
  }
  if (segment == nullptr) return nullptr;
  TableKey key{};
  read_build_id(info, &key);
  key.hdr_offset = hdr->p_vaddr;
  key.text_size = hi - lo;
  // A module with a build id may have been seen before, anywhere; one
  // without keeps its table only while it stays where it was.
  if (const CfiTable* t = key.build_id_size != 0 ? known_table(key) : listed_table(lo, hi, info->dlpi_addr)) return t;
  const EhFrameSource source = {info->dlpi_addr + segment->p_vaddr,
                                info->dlpi_addr + segment->p_vaddr + segment->p_filesz,
                                info->dlpi_addr + hdr->p_vaddr};
  const CfiTable* table = CfiTable::build(source, info->dlpi_addr, lo, hi);
  if (table != nullptr && key.build_id_size != 0 && g_known_count < kMaxTables)
    g_known[g_known_count++] = KnownTable{key, table};
  return table;
}

int note_module(dl_phdr_info* info, size_t size, void*) {
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
    g_adds = info->dlpi_adds;
    g_subs = info->dlpi_subs;
  }
  if (g_found_count == kMaxModules) return 0;
  uint64_t lo = UINT64_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    lo = std::min<uint64_t>(lo, info->dlpi_addr + ph.p_vaddr);
    hi = std::max<uint64_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  if (hi == 0) return 0;
  const CfiTable* table = table_of(info, lo, hi);
  g_found[g_found_count++] = Found{lo, hi, info->dlpi_addr, table};
  return 0;
}

void publish_found() {
  std::sort(g_found, g_found + g_found_count, [](const Found& a, const Found& b) { return a.lo < b.lo; });
  const uint64_t sequence = g_modules_sequence.load(std::memory_order_relaxed);
  g_modules_sequence.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (int i = 0; i < g_found_count; ++i) {
    ModuleSlot& s = g_slots[i];
    s.lo.store(g_found[i].lo, std::memory_order_relaxed);
    s.hi.store(g_found[i].hi, std::memory_order_relaxed);
    s.bias.store(g_found[i].bias, std::memory_order_relaxed);
    s.table.store(g_found[i].table, std::memory_order_relaxed);
  }
  g_count.store(g_found_count, std::memory_order_relaxed);
  g_modules_sequence.store(sequence + 2, std::memory_order_release);
  // Rules of the old list may have been cached right up to now (by walks
  // that read the counter before it moved); they carry an older
  // generation, but the generation has few bits: empty the cache (after
  // the counter moved, as find_return_rule_slow relies on).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (auto& slot : rule_cache::g_slots) slot.store(0, std::memory_order_relaxed);
}

// Called with g_build_lock held.
void refresh_locked() {
  g_found_count = 0;
  dl_iterate_phdr(note_module, nullptr);
  publish_found();
  g_built.store(true, std::memory_order_relaxed);
  g_refresh_wanted.store(false, std::memory_order_relaxed);
}

// The loader's counts, from the first module only (the main program, which
// is never unloaded: safe even while the list changes on this thread).
int note_counts(dl_phdr_info* info, size_t size, void* out) {
  auto* counts = static_cast<unsigned long long*>(out);
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
    counts[0] = info->dlpi_adds;
    counts[1] = info->dlpi_subs;
  }
  return 1;
}

// The rule at key in the module list as `sequence` saw it; *known false
// when key lies in no module. Unknown when the list changed meanwhile.
Rule rule_in_tables(uint64_t key, uint64_t sequence, bool* known) {
  *known = false;
  if (sequence & 1) return Rule::unknown();
  int n = g_count.load(std::memory_order_relaxed);
  if (n > kMaxModules) n = kMaxModules;
  int lo = 0;
  while (n > 0) {  // first slot starting above key
    const int half = n / 2;
    if (g_slots[lo + half].lo.load(std::memory_order_relaxed) <= key) {
      lo += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  Rule rule = Rule::unknown();
  if (lo > 0) {
    ModuleSlot& s = g_slots[lo - 1];
    if (key < s.hi.load(std::memory_order_relaxed)) {
      *known = true;
      const CfiTable* table = s.table.load(std::memory_order_relaxed);
      if (table != nullptr) rule = table->find(key - s.bias.load(std::memory_order_relaxed));
    }
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  if (g_modules_sequence.load(std::memory_order_relaxed) != sequence) {
    *known = true;  // not a reason to refresh
    return Rule::unknown();
  }
  return rule;
}

}  // namespace

Rule find_rule_in_tables(uint64_t pc, uint64_t sequence) {
  bool known;
  return rule_in_tables(pc, sequence, &known);
}

uint32_t find_return_rule_slow(uint64_t ret, uint64_t sequence) {
  bool known;
  const Rule rule = rule_in_tables(ret - 1, sequence, &known);
  const uint32_t compact = compact_rule::compact(rule);
  if (!known) request_module_refresh();
  if ((sequence & 1) == 0 && g_modules_sequence.load(std::memory_order_relaxed) == sequence) {
    // The newest rule in the set's first way, the one it held in the second.
    const uint64_t tag = rule_cache::tag_of(ret);
    std::atomic<uint64_t>* set = &rule_cache::g_slots[2 * rule_cache::set_of(ret, tag)];
    set[1].store(set[0].load(std::memory_order_relaxed), std::memory_order_relaxed);
    set[0].store(rule_cache::check_of(tag, rule_cache::generation_bits(sequence)) | compact,
                 std::memory_order_relaxed);
    // A refresh that began meanwhile may have emptied the cache before the
    // store: take the rule back (or the refresh's emptying comes after it).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (g_modules_sequence.load(std::memory_order_relaxed) != sequence) set[0].store(0, std::memory_order_relaxed);
  }
  return compact;
}

bool refresh_modules_now() {
  if (pthread_mutex_trylock(&g_build_lock) != 0) return false;
  refresh_locked();
  pthread_mutex_unlock(&g_build_lock);
  return true;
}

void request_module_refresh() {
  if (!g_refresh_wanted.load(std::memory_order_relaxed)) g_refresh_wanted.store(true, std::memory_order_relaxed);
}

void maintain_modules(bool may_refresh) {
  const uint32_t events = ++tls_events_since_check;
  const bool built = g_built.load(std::memory_order_relaxed);
  if (built && events < kCheckEvents &&
      !(events >= tls_request_gap && g_refresh_wanted.load(std::memory_order_relaxed)))
    return;
  if (!may_refresh) return;
  tls_events_since_check = 0;
  if (pthread_mutex_trylock(&g_build_lock) != 0) return;
  unsigned long long counts[2] = {0, 0};
  if (built) dl_iterate_phdr(note_counts, counts);
  const bool changed = !built || counts[0] != g_adds || counts[1] != g_subs;
  if (changed) {
    refresh_locked();
  } else {
    g_refresh_wanted.store(false, std::memory_order_relaxed);
  }
  tls_request_gap = changed ? 0 : kQuietEvents;
  pthread_mutex_unlock(&g_build_lock);
}

int modules_with_tables() {
  int n = 0;
  const int count = g_count.load(std::memory_order_acquire);
  for (int i = 0; i < count && i < kMaxModules; ++i)
    if (g_slots[i].table.load(std::memory_order_relaxed) != nullptr) ++n;
  return n;
}

}  // namespace unwind

extern "C" __attribute__((visibility("default"))) int unwind_tables_refresh(void) {
  return unwind::refresh_modules_now() ? unwind::modules_with_tables() : -1;
}
