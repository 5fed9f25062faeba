/*
 * Keeps one slot's entries sorted by key, first in a small inline array and, once that is full, in
 * heap chunks reached through a sorted pointer table. Chunk lookups pick the chunk by its first
 * key, then search inside it. Inserts grow a chunk up to its limit and then split it; removals
 * drop empty chunks, merge thin neighbours and finally return to inline storage. The chosen chunk
 * is only right while chunks are non-empty and their key ranges ascend without overlap.
 */
#include "concurrent/sorted_chunks.h"

#include <stdlib.h>
#include <string.h>

SortedChunks::~SortedChunks() {
  for (uint32_t i = 0; i < nchunks_; ++i) free(chunks_[i]);
  free(chunks_);
}

// Chunk already contains one entry, hence cap - 1: with 16-byte entries, cap 8 takes 24 + 7 * 16 =
// 136 bytes. The entries are left uninitialised, so only the first n may be read.
SortedChunks::Chunk* SortedChunks::newChunk(uint32_t cap) {
  Chunk* c = static_cast<Chunk*>(malloc(sizeof(Chunk) + (cap - 1) * sizeof(Entry)));
  c->n = 0;
  c->cap = cap;
  return c;
}

// Index of the first entry whose key is not below the given one, or n if there is none. In 10, 20,
// 30, key 20 gives 1, key 25 gives 2 and key 40 gives 3.
uint32_t SortedChunks::lowerBound(const Chunk* c, uint64_t key) {
  uint32_t lo = 0, hi = c->n;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (c->e[mid].key < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The last chunk whose first key is <= key (0 when key precedes them all).
uint32_t SortedChunks::chunkFor(uint64_t key) const {
  // The search starts at 1 because chunk 0 is the answer when no later chunk qualifies. With first
  // keys 10, 50 and 90, key 60 ends at lo = 2 and returns 1, while key 5 returns 0.
  uint32_t lo = 1, hi = nchunks_;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (chunks_[mid]->e[0].key <= key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo - 1;
}

// Takes ownership of the chunk. The caller picks a position that keeps first keys ascending; the
// table grows from 4 to 8, 16 and so on.
void SortedChunks::insertChunk(uint32_t at, Chunk* c) {
  if (nchunks_ == chunks_cap_) {
    chunks_cap_ = chunks_cap_ ? chunks_cap_ * 2 : 4;
    chunks_ = static_cast<Chunk**>(realloc(chunks_, chunks_cap_ * sizeof(Chunk*)));
  }
  memmove(&chunks_[at + 1], &chunks_[at], (nchunks_ - at) * sizeof(Chunk*));
  chunks_[at] = c;
  ++nchunks_;
}

uint32_t SortedChunks::inlineBound(uint64_t key) const {
  uint32_t i = 0;
  while (i < inline_n_ && inline_[i].key < key) ++i;
  return i;
}

void SortedChunks::moveToChunks() {
  // Runs when all five inline places are taken, so the new chunk of eight starts with three free.
  // The key that caused the move is inserted afterwards by insertInChunks().
  Chunk* c = newChunk(kChunkMin);
  memcpy(c->e, inline_, inline_n_ * sizeof(Entry));
  c->n = inline_n_;
  count_ = inline_n_;
  inline_n_ = 0;
  nchunks_ = 0;
  chunked_ = 1;
  insertChunk(0, c);
}

// Back to inline entries once a slot has shrunk well below their number.
void SortedChunks::moveInline() {
  // Needs exactly one chunk with no more entries than fit inline, which remove() checks before
  // calling.
  Chunk* c = chunks_[0];
  memcpy(inline_, c->e, c->n * sizeof(Entry));
  inline_n_ = c->n;
  free(c);
  free(chunks_);
  chunks_ = nullptr;
  nchunks_ = chunks_cap_ = 0;
  count_ = 0;
  chunked_ = 0;
}

bool SortedChunks::insert(uint64_t key, void* value, void** out) {
  if (!chunked_) {
    uint32_t pos = inlineBound(key);
    if (pos < inline_n_ && inline_[pos].key == key) {
      *out = inline_[pos].value;
      return false;
    }
    if (inline_n_ < kInline) {
      memmove(&inline_[pos + 1], &inline_[pos], (inline_n_ - pos) * sizeof(Entry));
      inline_[pos] = Entry{key, value};
      ++inline_n_;
      *out = value;
      return true;
    }
    moveToChunks();
  }
  return insertInChunks(key, value, out);
}

bool SortedChunks::insertInChunks(uint64_t key, void* value, void** out) {
  uint32_t ci = chunkFor(key);
  Chunk* c = chunks_[ci];
  uint32_t pos = lowerBound(c, key);
  if (pos < c->n && c->e[pos].key == key) {
    *out = c->e[pos].value;
    return false;
  }
  if (c->n == c->cap) {
    if (c->cap < kChunkMax) {
      // Capacity doubles from 8 through 16 and 32 to 64. The chunk may move when resized, so its
      // table entry is rewritten below.
      uint32_t cap = c->cap * 2 < kChunkMax ? c->cap * 2 : kChunkMax;
      c = static_cast<Chunk*>(realloc(c, sizeof(Chunk) + (cap - 1) * sizeof(Entry)));
      c->cap = cap;
      chunks_[ci] = c;
    } else {
      // Split the full chunk in two halves; the key goes to its half.
      Chunk* upper = newChunk(kChunkMax);
      // A full chunk of 64 leaves 32 entries on each side.
      uint32_t half = c->n / 2;
      upper->n = c->n - half;
      memcpy(upper->e, &c->e[half], upper->n * sizeof(Entry));
      c->n = half;
      insertChunk(ci + 1, upper);
      // Position 40 becomes 8 in the upper half. Position 32 stays below and is appended there, so
      // the upper chunk's first key does not change.
      if (pos > half) {
        c = upper;
        pos -= half;
      }
    }
  }
  memmove(&c->e[pos + 1], &c->e[pos], (c->n - pos) * sizeof(Entry));
  c->e[pos] = Entry{key, value};
  ++c->n;
  ++count_;
  *out = value;
  return true;
}

void* SortedChunks::find(uint64_t key) const {
  if (!chunked_) {
    uint32_t pos = inlineBound(key);
    return (pos < inline_n_ && inline_[pos].key == key) ? inline_[pos].value : nullptr;
  }
  if (nchunks_ == 0) return nullptr;
  const Chunk* c = chunks_[chunkFor(key)];
  uint32_t pos = lowerBound(c, key);
  return (pos < c->n && c->e[pos].key == key) ? c->e[pos].value : nullptr;
}

void* SortedChunks::remove(uint64_t key, ConcurrentMap::RemoveFn fn, void* ctx) {
  if (!chunked_) {
    uint32_t pos = inlineBound(key);
    if (pos >= inline_n_ || inline_[pos].key != key) return nullptr;
    void* value = inline_[pos].value;
    // The callback runs before anything is moved, so a refusal leaves the entry exactly where it
    // was.
    if (fn != nullptr && !fn(value, ctx)) return nullptr;
    memmove(&inline_[pos], &inline_[pos + 1], (inline_n_ - pos - 1) * sizeof(Entry));
    --inline_n_;
    return value;
  }
  void* value = removeFromChunks(key, fn, ctx);
  // The threshold is 2, not 5, so a slot hovering around the inline limit does not switch layouts
  // on every insert and remove.
  if (value != nullptr && nchunks_ == 1 && count_ <= kInline / 2) moveInline();
  return value;
}

void* SortedChunks::removeFromChunks(uint64_t key, ConcurrentMap::RemoveFn fn, void* ctx) {
  if (nchunks_ == 0) return nullptr;
  uint32_t ci = chunkFor(key);
  Chunk* c = chunks_[ci];
  uint32_t pos = lowerBound(c, key);
  if (pos >= c->n || c->e[pos].key != key) return nullptr;
  void* value = c->e[pos].value;
  if (fn != nullptr && !fn(value, ctx)) return nullptr;
  memmove(&c->e[pos], &c->e[pos + 1], (c->n - pos - 1) * sizeof(Entry));
  --c->n;
  --count_;
  if (c->n == 0) {
    // An empty chunk cannot stay in the table, because chunkFor() reads the first key of the
    // chunks it probes.
    free(c);
    memmove(&chunks_[ci], &chunks_[ci + 1], (nchunks_ - ci - 1) * sizeof(Chunk*));
    --nchunks_;
  } else if (ci + 1 < nchunks_ && c->n + chunks_[ci + 1]->n <= kChunkMax / 2) {
    // Merge two thin neighbours so that churn cannot leave many tiny chunks.
    Chunk* next = chunks_[ci + 1];
    // The merged chunk holds at most 32 entries, so it is well within the full capacity of 64. For
    // example, 10 + 12 entries do not fit a capacity of 16 and force the resize.
    if (c->cap < c->n + next->n) {
      c = static_cast<Chunk*>(realloc(c, sizeof(Chunk) + (kChunkMax - 1) * sizeof(Entry)));
      c->cap = kChunkMax;
      chunks_[ci] = c;
    }
    // Every key in the next chunk is larger than those here, so appending keeps the order.
    memcpy(&c->e[c->n], next->e, next->n * sizeof(Entry));
    c->n += next->n;
    free(next);
    memmove(&chunks_[ci + 1], &chunks_[ci + 2], (nchunks_ - ci - 2) * sizeof(Chunk*));
    --nchunks_;
  }
  return value;
}

// Entries are passed in ascending key order until the callback returns false. The first argument
// carries the slot above bit 32 and a running position below it, so the second entry of slot 3
// gets (3 << 32) | 1. The position counts across chunks and shifts as keys come and go.
bool SortedChunks::visit(unsigned long slot, ConcurrentMap::IterateFn fn, void* ctx) const {
  unsigned long n = 0;
  if (!chunked_) {
    for (uint32_t j = 0; j < inline_n_; ++j) {
      if (!fn((slot << 32) | n++, inline_[j].key, inline_[j].value, ctx)) return false;
    }
    return true;
  }
  for (uint32_t i = 0; i < nchunks_; ++i) {
    const Chunk* c = chunks_[i];
    for (uint32_t j = 0; j < c->n; ++j) {
      if (!fn((slot << 32) | n++, c->e[j].key, c->e[j].value, ctx)) return false;
    }
  }
  return true;
}
