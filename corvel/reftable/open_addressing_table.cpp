/*
 * Maps nonzero 64-bit keys to fixed entries by open addressing with double hashing. Lookup, insert
 * and remove walk the same sequence of positions for a key: a key word of zero ends a search,
 * while the vacated mark is stepped over and may be reused by an insert. The constructor allocates
 * the entries and points the slots of the underlying ohtbl table at them; if that fails the
 * capacity is 0 and searches return -1. Counters are updated atomically but entries are not, so
 * callers that change the table need a lock of their own.
 */
#include "corvel/reftable/open_addressing_table.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "corvel/reftable/reftable_internal.h"

namespace {

// Only the address of this array is used, as a key word that no heap block can have. The text just
// makes it recognizable in a memory dump.
const char kVacatedText[] = "ohtbl_position_vacated";
const char kNotSetText[] = "ohtbl_data_not_set";

constexpr int kLookupThreshold = 8;  // a search looks at most at nine positions
constexpr int kLoadLimitEvent = 10;

uint64_t probe_key(const void* probe) { return static_cast<const OpenAddressingEntry*>(probe)->key; }

// Position i of a key's sequence: (h1 + i * h2) mod positions, in 64 bits.
struct KeySequence {
  uint64_t h1, h2, positions;
  // With 7 positions, key 23 has h1 = 2 and h2 = 1 + 23 % 5 = 4 and visits 2, 6, 3, 0, 4, 1, 5.
  // Reducing i first keeps the product below 2^62.
  uint64_t at(uint64_t i) const { return (h1 + (i % positions) * h2) % positions; }
};

// The sequence of `key` in a table that has positions, through the table's
// own key functions (they take a probe entry holding the key).
KeySequence sequence_of(const OHTbl_& tbl, unsigned long key) {
  OpenAddressingEntry probe = {key, 0, nullptr, 0, 0};
  // The key functions divide by positions and by positions - 2, so callers must turn away a table
  // of capacity 0 first.
  return {static_cast<uint64_t>(tbl.h1(&tbl, &probe)), static_cast<uint64_t>(tbl.h2(&tbl, &probe)),
          static_cast<uint64_t>(tbl.positions)};
}

}  // namespace

// The class's key functions, handed to ohtbl_init. Each gets a probe
// record: an entry whose key holds the key searched for.
int __ohtbl_h1(const OHTbl_* t, const void* probe) {
  // The key is taken as unsigned, so an address with its top bit set can't give a negative
  // position.
  return static_cast<int>(probe_key(probe) % static_cast<uint64_t>(t->positions));
}
// The step lies between 1 and positions - 2, so it never stays in place. It reaches every position
// only if it shares no factor with the capacity, which a prime capacity guarantees.
int __ohtbl_h2(const OHTbl_* t, const void* probe) {
  return static_cast<int>(1 + probe_key(probe) % static_cast<uint64_t>(t->positions - 2));
}
int __ohtbl_match(const void* a, const void* b) { return probe_key(a) == probe_key(b) ? 1 : 0; }

uint64_t OpenAddressingTable::vacatedMark() { return reinterpret_cast<uint64_t>(kVacatedText); }
// Passed to insert as data, this means that the entry's value word is to be left alone.
void* OpenAddressingTable::notSetMark() { return const_cast<char*>(kNotSetText); }

OpenAddressingTable::OpenAddressingTable(unsigned long capacity, char* name_text, void (*handler)(int))
    : entries(nullptr) {
  memset(name, 0, sizeof(name));
  // Copies at most one byte less than the buffer, which was zeroed above, so a long name is cut
  // and still terminated.
  if (name_text != nullptr) strncpy(name, name_text, sizeof(name) - 1);
  memset(&tbl, 0, sizeof(tbl));
  // h2 divides by capacity - 2 and positions are 32-bit: anything else is
  // refused and leaves a table of capacity 0.
  if (capacity > 2 && capacity <= INT_MAX) {
    ohtbl_init(&tbl, static_cast<int>(capacity), __ohtbl_h1, __ohtbl_h2, __ohtbl_match, nullptr);
  }
  if (tbl.positions > 0) {
    // calloc's zeros matter: a key of 0 is what marks an entry as empty.
    entries = static_cast<OpenAddressingEntry*>(calloc(static_cast<size_t>(tbl.positions), sizeof(OpenAddressingEntry)));
    if (entries == nullptr) ohtbl_destroy(&tbl);  // frees the slot array, capacity 0
  }
  tbl.handler = handler;
  // Points into this object, so the table must stay where it was built: a copied or moved one
  // would still refer to the old buffer.
  tbl.name = name;
  tbl.__lookup_fails = 0;
  tbl.__lookup_total = 0;
  tbl.__getfree_fails = 0;
  tbl.__position_peak = 0;
  tbl.__lookup_threshold = kLookupThreshold;
  for (int i = 0; i < tbl.positions; ++i) tbl.table[i] = &entries[i];
}

OpenAddressingTable::~OpenAddressingTable() {
  free(entries);
  entries = nullptr;
  // The slots point into the block just freed. They are cleared so that ohtbl_destroy finds no
  // stale pointers.
  for (int i = 0; i < tbl.positions; ++i) tbl.table[i] = nullptr;
  ohtbl_destroy(&tbl);
}

// Returns the position of the key, or -1. The position stays good only as long as no other thread
// changes the table.
int OpenAddressingTable::lookup(unsigned long key) {
  if (key == 0) {
    REFTABLE_REPORT("[%s %s] invalid key: %lx\n", name, "ohtbl_Find", 0UL);
    return -1;
  }
  reftable_count(tbl.__lookup_total);
  if (tbl.positions < 1) {
    REFTABLE_REPORT("[%s %s] the key %lx does not exist(%d)\n", name, "ohtbl_Find", key, 0);
    return -1;
  }
  const KeySequence seq = sequence_of(tbl, key);
  for (uint64_t i = 0;; ++i) {
    const int p = static_cast<int>(seq.at(i));
    const uint64_t k = at(p).key;
    // An insert would have taken this empty entry before going further, so the key can't lie
    // beyond it.
    if (k == 0) return -1;
    if (k == key) return p;
    // Reached with i = 8, the ninth position. Vacated entries count here, which loses nothing,
    // since insert also places keys only within the first nine.
    if (i >= static_cast<uint64_t>(tbl.__lookup_threshold)) {
      reftable_count(tbl.__lookup_fails);
      return -1;
    }
    // Ends the walk in tables of fewer than nine positions, where the threshold is never reached.
    if (i + 1 >= seq.positions) {
      REFTABLE_REPORT("[%s %s] the key %lx does not exist(%d)\n", name, "ohtbl_Find", key, static_cast<int>(i + 1));
      return -1;
    }
  }
}

// Takes the first empty or vacated entry without comparing keys, so inserting a key that is
// already present uses up a second entry. Timestamp, addition and report tag keep what the
// previous holder left until the caller sets them.
int OpenAddressingTable::insert(unsigned long key, void* data, INSERT_ACTION) {
  if (key == 0) {
    REFTABLE_REPORT("[%s %s] invalid key: %lx\n", name, "ohtbl_GetFree", 0UL);
    return -1;
  }
  reftable_count(tbl.__lookup_total);
  if (tbl.positions < 1) {
    REFTABLE_REPORT("[%s %s] the table is full for the key %lx\n", name, "ohtbl_GetFree", key);
    return -1;
  }
  const KeySequence seq = sequence_of(tbl, key);
  int p = -1;
  for (uint64_t i = 0;; ++i) {
    const int candidate = static_cast<int>(seq.at(i));
    const uint64_t k = at(candidate).key;
    if (k == 0 || k == vacatedMark()) {
      p = candidate;
      break;
    }
    if (i >= static_cast<uint64_t>(tbl.__lookup_threshold)) {
      reftable_count(tbl.__getfree_fails);
      reftable_count(tbl.__lookup_fails);
      return -1;
    }
    if (i + 1 >= seq.positions) {
      REFTABLE_REPORT("[%s %s] the table is full for the key %lx\n", name, "ohtbl_GetFree", key);
      return -1;
    }
  }
  if (p > tbl.__position_peak) __atomic_store_n(&tbl.__position_peak, p, __ATOMIC_RELAXED);
  OpenAddressingEntry& e = at(p);
  e.key = key;
  // The memory-reference table relies on this: its value words hold record addresses that must
  // survive each insert.
  if (data != notSetMark()) e.value = reinterpret_cast<uint64_t>(data);
  const int32_t size = __atomic_add_fetch(&tbl.size, 1, __ATOMIC_RELAXED);
  // The limit is four fifths of the capacity. Of 300007 positions, entry 240005 is accepted
  // (1200025 < 1200028) and entry 240006 is not. The result is then -1 although the key has been
  // entered and counted, so a later lookup can find it.
  if (static_cast<int64_t>(size) * 5 < static_cast<int64_t>(tbl.positions) * 4) return p;
  // The handler runs inside the insert, so a lock the caller holds, as zd_memref_create does, is
  // still held.
  if (tbl.handler != nullptr) tbl.handler(kLoadLimitEvent);
  return -1;
}

// Returns the position the key had, or -1, and hands out the value word through data if that is
// not null.
int OpenAddressingTable::remove(unsigned long key, void** data) {
  if (key == 0) {
    REFTABLE_REPORT("[%s %s] invalid key: %lx\n", name, "ohtbl_RemoveByKey", 0UL);
    return -1;
  }
  reftable_count(tbl.__lookup_total);
  if (tbl.positions < 1) {
    REFTABLE_REPORT("[%s %s] the key %lx does not exist\n", name, "ohtbl_RemoveByKey", key);
    return -1;
  }
  const KeySequence seq = sequence_of(tbl, key);
  for (uint64_t i = 0;; ++i) {
    const int p = static_cast<int>(seq.at(i));
    OpenAddressingEntry& e = at(p);
    if (e.key == 0) return -1;
    if (e.key == key) {
      // Marked instead of emptied: a zero here would end the search for keys that were placed
      // further along the same sequence.
      e.key = vacatedMark();
      __atomic_sub_fetch(&tbl.size, 1, __ATOMIC_RELAXED);
      // The value is handed out but also stays in the entry, so the next insert at this position
      // can use it again.
      if (data != nullptr) *data = reinterpret_cast<void*>(e.value);
      return p;
    }
    // Vacated entries do not count against the probe limit: a remove walks
    // on through them to the first empty entry.
    if (e.key != vacatedMark() && i >= static_cast<uint64_t>(tbl.__lookup_threshold)) {
      reftable_count(tbl.__lookup_fails);
      return -1;
    }
    if (i + 1 >= seq.positions) {
      REFTABLE_REPORT("[%s %s] the key %lx does not exist\n", name, "ohtbl_RemoveByKey", key);
      return -1;
    }
  }
}

// Reads the counters without a lock, so figures taken during other calls may not match each other.
// The total counts inserts and removes as well as lookups. Before the first one the ratio is 0/0,
// which in floating point is NaN and not a trap.
long OpenAddressingTable::stats() {
  const uint64_t fails = reftable_read(tbl.__lookup_fails);
  const uint64_t total = reftable_read(tbl.__lookup_total);
  REFTABLE_REPORT("-> \"%s\" stats.:\n", name);
  REFTABLE_REPORT("\t size: %u, capacity: %u\n", count(), static_cast<unsigned>(tbl.positions));
  REFTABLE_REPORT("\t lookup thresh %d, failure: %lu, %lu/%lu (%.3f)\n", tbl.__lookup_threshold,
                  static_cast<unsigned long>(reftable_read(tbl.__getfree_fails)), static_cast<unsigned long>(fails),
                  static_cast<unsigned long>(total), static_cast<double>(static_cast<float>(fails) / static_cast<float>(total)));
  return 0;
}

// Shared range check of the getters. A bad position is reported under the accessor's name, and the
// getter then returns zero or null, which a valid entry may also hold.
bool OpenAddressingTable::checkGet(int position, const char* accessor) {
  if (valid(position)) return true;
  REFTABLE_REPORT("[%s %s] invalid position to get: %d\n", name, accessor, position);
  return false;
}

bool OpenAddressingTable::checkSet(int position, const char* accessor) {
  if (valid(position)) return true;
  REFTABLE_REPORT("[%s %s] invalid position to set: %d\n", name, accessor, position);
  return false;
}

unsigned long OpenAddressingTable::get(int position) { return checkGet(position, "get") ? at(position).value : 0; }
void OpenAddressingTable::set(int position, unsigned long word) {
  if (checkSet(position, "set")) at(position).value = word;
}
unsigned long OpenAddressingTable::getKey(int position) { return checkGet(position, "getKey") ? at(position).key : 0; }
unsigned int OpenAddressingTable::getTimestamp(int position) {
  return checkGet(position, "getTimestamp") ? at(position).timestamp : 0;
}
void OpenAddressingTable::setTimestamp(int position, unsigned int seconds) {
  if (checkSet(position, "setTimestamp")) at(position).timestamp = seconds;
}
void* OpenAddressingTable::getAddition(int position) {
  return checkGet(position, "getAddition") ? at(position).addition : nullptr;
}
void OpenAddressingTable::setAddition(int position, void* addition) {
  if (checkSet(position, "setAddition")) at(position).addition = addition;
}
int OpenAddressingTable::getReportTag(int position) {
  return checkGet(position, "getReportTag") ? at(position).reportTag : 0;
}
void OpenAddressingTable::setReportTag(int position, int flag) {
  if (checkSet(position, "setReportTag")) at(position).reportTag = flag;
}

int OpenAddressingTable::capacity() const { return tbl.positions; }
unsigned int OpenAddressingTable::count() const {
  return static_cast<unsigned int>(__atomic_load_n(&tbl.size, __ATOMIC_RELAXED));
}
// Overwrites the count without touching entries. zd_memref_resetall needs it because empty()
// leaves the count as it is.
void OpenAddressingTable::setCount(unsigned int n) {
  __atomic_store_n(&tbl.size, static_cast<int32_t>(n), __ATOMIC_RELAXED);
}
bool OpenAddressingTable::occupied(int position) const {
  if (!valid(position)) return false;
  const uint64_t k = at(position).key;
  return k != 0 && k != vacatedMark();
}
bool OpenAddressingTable::vacated(int position) const { return valid(position) && at(position).key == vacatedMark(); }
// Removes the entry at a known position without a search. Empty and vacated positions are skipped,
// so the count can't drop twice for one entry.
void OpenAddressingTable::vacate(int position) {
  if (!occupied(position)) return;
  at(position).key = vacatedMark();
  __atomic_sub_fetch(&tbl.size, 1, __ATOMIC_RELAXED);
}
// Cuts each probe sequence that runs through this position, hiding keys placed beyond it. Use it
// when the whole table is being cleared, as zd_memref_resetall does.
void OpenAddressingTable::empty(int position) {
  if (valid(position)) at(position).key = 0;
}
void OpenAddressingTable::clearStatistics() {
  __atomic_store_n(&tbl.__position_peak, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&tbl.__lookup_total, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&tbl.__getfree_fails, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&tbl.__lookup_fails, 0, __ATOMIC_RELAXED);
}
