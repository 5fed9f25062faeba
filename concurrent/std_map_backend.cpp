// ConcurrentMap over one std::map per slot, kept to measure the default
// backend against.
#include <map>

#include "concurrent/concurrent_map.h"

namespace {
using Tree = std::map<unsigned long, void*>;
}

// The map starts empty and belongs to one slot; the other methods get it back as their void*
// backend.
void* StdMapBackend::__construct() { return new Tree(); }

bool StdMapBackend::__insert(void* backend, unsigned long key, void* value, void** out) {
  // emplace leaves an existing entry alone, so for a duplicate key out receives the earlier value
  // and the result is false.
  auto [it, inserted] = static_cast<Tree*>(backend)->emplace(key, value);
  *out = it->second;
  return inserted;
}

void* StdMapBackend::__remove(void* backend, unsigned long key, RemoveFn fn, void* ctx) {
  Tree* tree = static_cast<Tree*>(backend);
  auto it = tree->find(key);
  if (it == tree->end()) return nullptr;
  void* value = it->second;
  // Asked before the erase: a refusal keeps the entry and returns nullptr, just as for an absent
  // key.
  if (fn != nullptr && !fn(value, ctx)) return nullptr;
  tree->erase(it);
  return value;
}

void* StdMapBackend::__find(void* backend, unsigned long key) {
  Tree* tree = static_cast<Tree*>(backend);
  auto it = tree->find(key);
  return it == tree->end() ? nullptr : it->second;
}

bool StdMapBackend::__iterate(void* backend, unsigned long slot, IterateFn fn, void* ctx) {
  unsigned long n = 0;
  for (auto& [key, value] : *static_cast<Tree*>(backend)) {
    // Slot in the high half, rank in key order below: slot 1's third entry gets 0x100000002.
    if (!fn((slot << 32) | n++, key, value, ctx)) return false;
  }
  return true;
}

uint64_t StdMapBackend::__size(void* backend) { return static_cast<Tree*>(backend)->size(); }
