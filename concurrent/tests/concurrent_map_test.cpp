/*
 * Checks the behaviour ConcurrentMap and StdMapBackend must share: one body per rule, run on each
 * backend through a factory parameter, plus a separate test of the slot formula. Helper callbacks
 * report what they saw through their ctx pointer, and a process-wide log capture supplies the
 * lines that rejected calls write. The last test replays random operations against a std::map and
 * compares every result.
 */
#include "concurrent/concurrent_map.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "concurrent/tests/log_capture.h"

extern LogCapture g_map_log;
// Constructed during static initialisation, so the log is already redirected when the first test
// body runs.
LogCapture g_map_log;

namespace {

// Maps are never destroyed; the tests keep theirs reachable.
std::vector<ConcurrentMap*>& kept_maps() {
  static auto* maps = new std::vector<ConcurrentMap*>();
  return *maps;
}

// Each instantiation has the same signature whatever the backend, which lets its address serve as
// a MapFactory. init() runs as a separate step after construction and before any test sees the
// map.
template <typename Map>
ConcurrentMap* make_map(const char* name, int nslots) {
  Map* map = new Map(name, nslots);
  map->init();
  kept_maps().push_back(map);
  return map;
}

void* as_value(uintptr_t v) { return reinterpret_cast<void*>(v); }

TEST(ConcurrentMap, SlotFormulaWalksDownWithSixteenByteSteps) {
  // The slot is ~(key >> 4) % nslots in unsigned 64-bit arithmetic. Key 0x10 shifts to 1, ~1 is
  // 2^64 - 2, and 2^64 leaves 2430 modulo 3001, hence slot 2428; the next 16-byte step gives 2427.
  struct Case {
    int nslots;
    unsigned long key;
    int slot;
  } cases[] = {{3001, 0x10, 2428}, {3001, 0x20, 2427}, {3001, 0x30, 2426},
               {10007, 0x10, 3796}, {10007, 0x20, 3795}, {10007, 0x30, 3794},
               {3001, 0x1f, 2428}};  // the four low bits play no part
  for (const Case& c : cases) {
    ConcurrentMap* map = make_map<ConcurrentMap>("m", c.nslots);
    EXPECT_EQ(map->slotOf(c.key), c.slot) << std::hex << c.key;
  }
}

// What the insert callback was last told; calls adds up over all inserts that share the object.
struct CallbackSeen {
  int calls = 0;
  bool inserted = false;
  void* stored = nullptr;
};

void record_insert(bool inserted, void* stored, void* ctx) {
  auto* seen = static_cast<CallbackSeen*>(ctx);
  ++seen->calls;
  seen->inserted = inserted;
  seen->stored = stored;
}

// Counts the question and refuses the removal, so the entry must survive.
bool keep_entry(void*, void* ctx) {
  ++*static_cast<int*>(ctx);
  return false;
}

bool drop_entry(void*, void* ctx) {
  ++*static_cast<int*>(ctx);
  return true;
}

using MapFactory = ConcurrentMap* (*)(const char*, int);

class EveryBackend : public ::testing::TestWithParam<MapFactory> {};

INSTANTIATE_TEST_SUITE_P(Backends, EveryBackend,
                         ::testing::Values(&make_map<ConcurrentMap>, &make_map<StdMapBackend>));

TEST_P(EveryBackend, InsertHandsTheStoredValueToOutAndCallback) {
  auto map = GetParam()("m", 3001);
  for (int mode : {ConcurrentMap::kWait, ConcurrentMap::kTry}) {
    // A key of its own for each mode, so the first insert of the second round again meets an
    // absent key.
    unsigned long key = 0x1000 + static_cast<unsigned long>(mode) * 0x100;
    CallbackSeen seen;
    void* out = nullptr;
    EXPECT_EQ(map->insert(key, as_value(1), mode, &out, record_insert, &seen), 1);
    EXPECT_EQ(out, as_value(1));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.inserted);
    EXPECT_EQ(seen.stored, as_value(1));

    // For a duplicate the callback still runs, and both it and out get the stored 1, not the
    // offered 2.
    EXPECT_EQ(map->insert(key, as_value(2), mode, &out, record_insert, &seen), 0);
    EXPECT_EQ(out, as_value(1));
    EXPECT_FALSE(seen.inserted);
    EXPECT_EQ(seen.stored, as_value(1));
    EXPECT_EQ(map->find(key, nullptr, nullptr), as_value(1));
  }
}

TEST_P(EveryBackend, InsertWithHeldSlotLeavesTheLockToTheCaller) {
  auto map = GetParam()("m", 7);
  // 0x40 and 0x40 + 7 * 16 shift to 4 and 11, which differ by 7, so both keys fall into this slot.
  int slot = map->slotOf(0x40);
  map->lock(slot);
  void* out = nullptr;
  // kHeld takes the caller's word that the slot is locked; the lock must be taken before this call
  // and released by the caller.
  EXPECT_EQ(map->insert(0x40, as_value(4), ConcurrentMap::kHeld, &out, nullptr, nullptr), 1);
  // The slot is still ours: a trying insert into it gives up.
  EXPECT_EQ(map->insert(0x40 + 7 * 16, as_value(5), ConcurrentMap::kTry, &out, nullptr, nullptr), -1);
  map->unlock(slot);
  // Result 1 rather than 0 also shows that the attempt that gave up stored nothing.
  EXPECT_EQ(map->insert(0x40 + 7 * 16, as_value(5), ConcurrentMap::kTry, &out, nullptr, nullptr), 1);
}

TEST_P(EveryBackend, RemoveAsksTheCallbackOnlyForPresentKeys) {
  auto map = GetParam()("m", 3001);
  void* out;
  map->insert(0x10, as_value(7), ConcurrentMap::kWait, &out, nullptr, nullptr);
  int calls = 0;
  EXPECT_EQ(map->remove(0x20, drop_entry, &calls), nullptr);
  EXPECT_EQ(calls, 0);
  // A refused removal returns nullptr like an absent key; only the call count tells the two apart.
  EXPECT_EQ(map->remove(0x10, keep_entry, &calls), nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(map->find(0x10, nullptr, nullptr), as_value(7));
  EXPECT_EQ(map->remove(0x10, drop_entry, &calls), as_value(7));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(map->find(0x10, nullptr, nullptr), nullptr);
}

TEST_P(EveryBackend, KeysDifferingInLowBitsShareASlotAndStayDistinct) {
  auto map = GetParam()("m", 3001);
  void* out;
  // All sixteen keys shift to 0x10, so they can be told apart only by comparing the full key.
  for (unsigned long k = 0x100; k < 0x110; ++k) {
    EXPECT_EQ(map->slotOf(k), map->slotOf(0x100));
    EXPECT_EQ(map->insert(k, as_value(k), ConcurrentMap::kWait, &out, nullptr, nullptr), 1);
  }
  for (unsigned long k = 0x100; k < 0x110; ++k) EXPECT_EQ(map->find(k, nullptr, nullptr), as_value(k));
}

// The callback's return value becomes the result of find, so ctx stands in for a missing entry.
void* make_if_absent(void* found, void* ctx) { return found ? found : ctx; }

TEST_P(EveryBackend, FindCallbackSeesNullForAbsentKeys) {
  auto map = GetParam()("m", 3001);
  EXPECT_EQ(map->find(0x50, make_if_absent, as_value(9)), as_value(9));
  // The substitute returned above was not stored: the key is still absent.
  EXPECT_EQ(map->find(0x50, nullptr, nullptr), nullptr);
}

TEST_P(EveryBackend, KeyZeroIsRejectedAndLogged) {
  auto map = GetParam()("zero_map", 31);
  size_t mark = g_map_log.mark();
  CallbackSeen seen;
  // A marker value: a rejected insert must leave out untouched.
  void* out = as_value(3);
  EXPECT_EQ(map->insert(0, as_value(1), ConcurrentMap::kWait, &out, record_insert, &seen), -1);
  EXPECT_EQ(map->find(0, make_if_absent, as_value(2)), nullptr);
  int calls = 0;
  EXPECT_EQ(map->remove(0, drop_entry, &calls), nullptr);
  EXPECT_EQ(seen.calls + calls, 0);
  EXPECT_EQ(out, as_value(3));
  std::string log = g_map_log.since(mark);
  for (const char* line : {"[concurrent insert] map \"zero_map\" inserts key 0\n",
                           "[concurrent find] map \"zero_map\" finds key 0\n",
                           "[concurrent remove] map \"zero_map\" removes key 0\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in " << log;
  }
}

// Keys landing in slot `slot` of an n-slot map: ~(key >> 4) % n == slot.
std::vector<unsigned long> keys_in_slot(const ConcurrentMap& map, int slot, int count) {
  std::vector<unsigned long> keys;
  // Starts at 16 because key 0 is rejected, and steps by 16 because smaller steps stay in the same
  // slot. The keys come out ascending; a count of 0 gives an empty list.
  for (unsigned long k = 16; static_cast<int>(keys.size()) < count; k += 16) {
    if (map.slotOf(k) == slot) keys.push_back(k);
  }
  return keys;
}

TEST_P(EveryBackend, StatisticsCountHealthyStarvedAndEmptySlots) {
  auto map = GetParam()("stats_map", 5);
  // The sum is 551 and half the largest is 200, so only 400 is healthy. 150 is neither healthy nor
  // starved, 1 is starved, and the two empty slots are counted apart from the starved ones.
  const int sizes[5] = {0, 1, 150, 400, 0};
  for (int slot = 0; slot < 5; ++slot) {
    void* out;
    for (unsigned long k : keys_in_slot(*map, slot, sizes[slot])) {
      map->insert(k, as_value(k), ConcurrentMap::kWait, &out, nullptr, nullptr);
    }
  }
  std::ostringstream verbose, brief;
  map->stats(verbose, true);
  map->stats(brief, false);
  EXPECT_EQ(verbose.str(),
            "Map \"stats_map\" has 551 items spread in 5 slots:\n"
            "  - largest size of slot: 400\n"
            "  - healthy (>=Largest/2) slots 1, starved (<100) slots 1, zero-sz slots 2\n");
  EXPECT_EQ(brief.str(), "Map \"stats_map\" has 551 items:\n  - largest size of slot: 400\n");
}

struct Visit {
  std::vector<std::pair<unsigned long, unsigned long>> seen;  // position, key
  size_t stop_after = SIZE_MAX;
};

bool collect(unsigned long position, unsigned long key, void*, void* ctx) {
  auto* v = static_cast<Visit*>(ctx);
  v->seen.emplace_back(position, key);
  // The entry is recorded before the test, so stop_after = 2 yields exactly two entries before the
  // walk ends.
  return v->seen.size() < v->stop_after;
}

TEST_P(EveryBackend, IterationIsAscendingWithinASlotAndCanStop) {
  auto map = GetParam()("m", 3);
  std::vector<unsigned long> keys = keys_in_slot(*map, 1, 5);
  void* out;
  // Inserted from the highest key down, so ascending output cannot be mere insertion order.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    map->insert(*it, as_value(*it), ConcurrentMap::kWait, &out, nullptr, nullptr);
  }
  Visit all;
  EXPECT_TRUE(map->iterate(collect, &all));
  ASSERT_EQ(all.seen.size(), 5u);
  for (size_t n = 0; n < 5; ++n) {
    // Slot 1 in the upper 32 bits, the rank within the slot in the lower ones.
    EXPECT_EQ(all.seen[n].first, (1ul << 32) | n);
    EXPECT_EQ(all.seen[n].second, keys[n]);
  }
  Visit some;
  some.stop_after = 2;
  EXPECT_FALSE(map->iterate(collect, &some));
  EXPECT_EQ(some.seen.size(), 2u);
}

// Random inserts and removes against a std::map reference, through chunk
// growth, splits, merges and empty chunks.
TEST_P(EveryBackend, MatchesAnOrderedReferenceUnderChurn) {
  // Few keys a slot (entries inside the slot, moving to chunks and back)
  // and many (chunks growing, splitting and merging).
  for (unsigned long key_range : {8ul, 24ul, 5000ul}) {
  SCOPED_TRACE(key_range);
  // Two slots split each key range evenly: 4, 12 or 2500 possible keys a slot.
  auto map = GetParam()("m", 2);
  std::map<unsigned long, void*> reference;
  // The fixed seed repeats the same sequence for each backend and each run.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 60000; ++i) {
    // Adding 1 keeps key 0 out, and the shift puts neighbouring keys into different slots: range 8
    // gives 0x10 to 0x80.
    unsigned long key = ((rng() % key_range) + 1) << 4;
    void* out;
    // Two of three operations insert, so about two thirds of the keys are present once the run
    // settles.
    if (rng() % 3 != 0) {
      // The value i + 1 is never null, so a nullptr from remove can only mean an absent key.
      bool inserted = map->insert(key, as_value(i + 1), ConcurrentMap::kWait, &out, nullptr, nullptr) == 1;
      bool ref_inserted = reference.emplace(key, as_value(i + 1)).second;
      ASSERT_EQ(inserted, ref_inserted);
      ASSERT_EQ(out, reference[key]);
    } else {
      int calls = 0;
      void* removed = map->remove(key, drop_entry, &calls);
      auto it = reference.find(key);
      ASSERT_EQ(removed, it == reference.end() ? nullptr : it->second);
      if (it != reference.end()) reference.erase(it);
    }
  }
  Visit all;
  map->iterate(collect, &all);
  ASSERT_EQ(all.seen.size(), reference.size());
  auto it = reference.begin();
  std::vector<unsigned long> per_slot[2];
  for (auto& [position, key] : all.seen) per_slot[position >> 32].push_back(key);
  // Order holds only within a slot, not across the whole walk, so each slot's keys are checked
  // separately.
  for (auto& keys : per_slot) EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (; it != reference.end(); ++it) EXPECT_EQ(map->find(it->first, nullptr, nullptr), it->second);
  }
}

}  // namespace
