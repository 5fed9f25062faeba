/*
 * Open-addressed hash table with double hashing over a fixed array of caller-supplied pointers.
 * Lookup, insert and remove walk the same probe sequence: a null slot ends a search, while a
 * vacated one is stepped over, and insert may fill either. Elements are stored by pointer, not
 * copied, and nothing here locks.
 */
#include "ohtbl/ohtbl.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Every table's vacated mark is the address of this byte.
char vacated;

// Position i of the probe sequence of `data`. The two hashes are reduced
// modulo the capacity first, so a hash function that misbehaves (negative
// or oversized results) can never index outside the slot array; for
// well-behaved functions this is the plain (h1 + i * h2) mod positions,
// formed in 64 bits without overflow.
struct ProbeSequence {
  uint64_t start;
  uint64_t step;
  uint64_t positions;

  ProbeSequence(const OHTbl* htbl, const void* data) : positions(static_cast<uint64_t>(htbl->positions)) {
    const int64_t n = htbl->positions;
    // The second modulo brings negatives into range: with 7 positions, a hash of -3 gives -3, then
    // 4.
    start = static_cast<uint64_t>(((htbl->h1(htbl, data) % n) + n) % n);
    step = static_cast<uint64_t>(((htbl->h2(htbl, data) % n) + n) % n);
  }
  // Reaches every slot only when step and positions share no factor: with 8 positions and step 4
  // it alternates between two slots.
  uint64_t at(uint64_t i) const { return (start + (i % positions) * step) % positions; }
};

bool usable(const OHTbl* htbl) { return htbl != nullptr && htbl->positions >= 1 && htbl->table != nullptr; }

}  // namespace

extern "C" {

int ohtbl_init(OHTbl* htbl, int positions, int (*h1)(const OHTbl_*, const void*),
               int (*h2)(const OHTbl_*, const void*), int (*match)(const void*, const void*),
               void (*destroy)(void*)) {
  if (htbl == nullptr || positions < 1 || h1 == nullptr || h2 == nullptr || match == nullptr) return -1;
  // Zeroed memory makes every slot null, that is, never used. If this fails, htbl is left
  // unchanged.
  void** slots = static_cast<void**>(calloc(static_cast<size_t>(positions), sizeof(void*)));
  if (slots == nullptr) return -1;
  htbl->positions = positions;
  htbl->table = slots;
  htbl->h1 = h1;
  htbl->h2 = h2;
  htbl->match = match;
  htbl->destroy = destroy;
  htbl->vacated = &vacated;
  htbl->size = 0;
  return 0;
}

void ohtbl_destroy(OHTbl* htbl) {
  if (htbl == nullptr) return;
  if (htbl->destroy != nullptr && htbl->table != nullptr) {
    for (int32_t i = 0; i < htbl->positions; ++i) {
      void* slot = htbl->table[i];
      if (slot != nullptr && slot != htbl->vacated) htbl->destroy(slot);
    }
  }
  free(htbl->table);
  // Clearing the table pointer and positions makes usable() reject later calls, and a second
  // destroy does nothing.
  memset(htbl, 0, sizeof(*htbl));
}

// Sets *pos to the matching slot or to the null slot that ended the search; it stays untouched if
// the walk runs out.
void* ohtbl_lookup(const OHTbl* htbl, const void* data, unsigned int* pos) {
  if (!usable(htbl)) return nullptr;
  const ProbeSequence seq(htbl, data);
  for (uint64_t i = 0; i < seq.positions; ++i) {
    const uint64_t p = seq.at(i);
    void* slot = htbl->table[p];
    if (slot == nullptr) {
      if (pos != nullptr) *pos = static_cast<unsigned int>(p);
      return nullptr;
    }
    if (slot == htbl->vacated) continue;
    if (htbl->match(slot, data)) {
      if (pos != nullptr) *pos = static_cast<unsigned int>(p);
      return slot;
    }
  }
  return nullptr;
}

int ohtbl_insert(OHTbl* htbl, const void* data) {
  // Checked before the duplicate search, so a full table returns -1 even for an element it holds.
  if (!usable(htbl) || htbl->size >= htbl->positions) return -1;
  // A separate full search is needed because an equal element may lie beyond the first vacated
  // slot.
  if (ohtbl_lookup(htbl, data, nullptr) != nullptr) return 1;
  const ProbeSequence seq(htbl, data);
  for (uint64_t i = 0; i < seq.positions; ++i) {
    const uint64_t p = seq.at(i);
    if (htbl->table[p] == nullptr || htbl->table[p] == htbl->vacated) {
      htbl->table[p] = const_cast<void*>(data);
      htbl->size += 1;
      return 0;
    }
  }
  return -1;
}

int ohtbl_remove(OHTbl* htbl, void** data) {
  if (!usable(htbl) || data == nullptr) return -1;
  const ProbeSequence seq(htbl, *data);
  for (uint64_t i = 0; i < seq.positions; ++i) {
    const uint64_t p = seq.at(i);
    void* slot = htbl->table[p];
    if (slot == nullptr) return -1;
    if (slot == htbl->vacated) continue;
    // The caller gets the stored pointer back through *data, since destroy is not called here.
    if (htbl->match(slot, *data)) {
      *data = slot;
      // A null here would cut off elements that were placed further along a sequence passing
      // through this slot.
      htbl->table[p] = htbl->vacated;
      htbl->size -= 1;
      return 0;
    }
  }
  return -1;
}

}  // extern "C"
