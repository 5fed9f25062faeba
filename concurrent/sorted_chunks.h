// SortedChunks: one slot's ordered map from 64-bit keys to pointers, as a
// sorted array of chunks, each a sorted array of at most kChunkMax entries
// (a two-level B-tree). The object lives inside its map slot, next to the
// slot's lock, and holds up to kInline entries itself, so a small slot
// costs no further memory access; large slots keep lookups to two binary
// searches over contiguous memory and inserts to a short move inside one
// chunk. Not thread-safe: the map's slot lock guards it. Allocates from the
// process heap when it outgrows its own entries and when chunks grow or split.
#ifndef TERNIX_CONCURRENT_SORTED_CHUNKS_H
#define TERNIX_CONCURRENT_SORTED_CHUNKS_H

#include <stdint.h>

#include "concurrent/concurrent_map.h"

class SortedChunks {
 public:
  static constexpr uint32_t kChunkMax = 64;
  static constexpr uint32_t kChunkMin = 8;
  static constexpr uint32_t kInline = 5;

  SortedChunks() = default;
  SortedChunks(const SortedChunks&) = delete;
  SortedChunks& operator=(const SortedChunks&) = delete;
  ~SortedChunks();

  // False and *out = stored value when the key is present.
  bool insert(uint64_t key, void* value, void** out);
  void* find(uint64_t key) const;
  // The removed value; null when absent or kept by `fn`.
  void* remove(uint64_t key, ConcurrentMap::RemoveFn fn, void* ctx);
  bool visit(unsigned long slot, ConcurrentMap::IterateFn fn, void* ctx) const;
  uint64_t size() const { return chunked_ ? count_ : inline_n_; }

 private:
  struct Entry {
    uint64_t key;
    void* value;
  };
  struct Chunk {
    uint32_t n;
    uint32_t cap;
    Entry e[1];  // `cap` entries
  };
  static Chunk* newChunk(uint32_t cap);
  static uint32_t lowerBound(const Chunk* c, uint64_t key);
  uint32_t chunkFor(uint64_t key) const;
  void insertChunk(uint32_t at, Chunk* c);
  bool insertInChunks(uint64_t key, void* value, void** out);
  void* removeFromChunks(uint64_t key, ConcurrentMap::RemoveFn fn, void* ctx);
  uint32_t inlineBound(uint64_t key) const;
  void moveToChunks();
  void moveInline();

  // Chunk mode when chunked_ is set; otherwise the entries are inline_.
  // The fields a small slot needs come first: they share the slot's first
  // cache line with its lock.
  uint32_t inline_n_ = 0;
  uint32_t chunked_ = 0;
  Entry inline_[kInline];
  Chunk** chunks_ = nullptr;
  uint32_t nchunks_ = 0;
  uint32_t chunks_cap_ = 0;
  uint64_t count_ = 0;
};

#endif  // TERNIX_CONCURRENT_SORTED_CHUNKS_H
