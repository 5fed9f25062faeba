// OpenAddressingTable: a fixed-capacity table of entries keyed by a non-zero
// 64-bit key, on top of an OHTbl_ record. Every slot of the record points to
// one preallocated entry for the table's whole life; the state of a slot
// (empty, vacated, occupied) is written into its entry's key. Probing is
// bounded (at most nine positions per search), every operation is counted,
// and the load limit of 80 % raises event 10 through the handler.
//
// An entry is addressed by its position, which never changes while its key
// stays in the table. The class has no lock: owners serialise every call on
// a table (stats() and the figures may be read without it). All memory is
// taken by the constructor; messages go to the report channel (level 5,
// which allocates only on its first use) and name the table. Not for signal
// handlers.
#ifndef TERNIX_CORVEL_REFTABLE_OPEN_ADDRESSING_TABLE_H
#define TERNIX_CORVEL_REFTABLE_OPEN_ADDRESSING_TABLE_H

#include <stdint.h>

#include "ohtbl/ohtbl.h"

struct OpenAddressingEntry {
  uint64_t key;      // 0 empty; the vacated mark; otherwise the key of an occupied entry
  uint64_t value;    // the owner's value word, written by insert
  void* addition;    // the owner's attached data
  uint32_t timestamp;  // the owner's time in seconds
  int32_t reportTag;   // the owner's flag
};
static_assert(sizeof(OpenAddressingEntry) == 32, "OpenAddressingEntry is four words");

// Has no effect; every caller passes INSERT_DEFAULT.
enum INSERT_ACTION { INSERT_DEFAULT = 0 };

class OpenAddressingTable {
 public:
  // A capacity below 3 or beyond the slot record's 32-bit range, or a failed
  // allocation, leaves a table of capacity 0: lookups and removes report
  // that the key does not exist, inserts that the table is full.
  // `handler` (may be null) gets 10 from an insert that reaches the load
  // limit, on the inserting thread and under the owner's lock: it must not
  // call back into the table; whether it may allocate is the owner's rule.
  OpenAddressingTable(unsigned long capacity, char* name, void (*handler)(int));
  virtual ~OpenAddressingTable();
  OpenAddressingTable(const OpenAddressingTable&) = delete;
  OpenAddressingTable& operator=(const OpenAddressingTable&) = delete;

  // Position of `key`, or -1.
  int lookup(unsigned long key);
  // Stores `key` in the first free position of its sequence (no search for
  // an existing entry) and, unless `data` is notSetMark(), `data` as the
  // value word. -1 when refused, and also when the store reached the load
  // limit (the entry then stays stored and counted).
  int insert(unsigned long key, void* data, INSERT_ACTION action);
  // Vacates `key`'s entry; *data (when not null) gets its value word.
  int remove(unsigned long key, void** data);
  // Three statistics lines on the report channel; always 0.
  long stats();

  // Position accessors; an invalid position is reported, a getter then
  // yields 0 and a setter does nothing.
  unsigned long get(int position);
  void set(int position, unsigned long word);
  unsigned long getKey(int position);
  unsigned int getTimestamp(int position);
  void setTimestamp(int position, unsigned int seconds);
  void* getAddition(int position);
  void setAddition(int position, void* addition);
  int getReportTag(int position);
  void setReportTag(int position, int flag);

  // For the owners' own walks and resets (silent; invalid positions ignored).
  int capacity() const;
  unsigned int count() const;  // occupied entries; may be read without the lock
  void setCount(unsigned int count);
  bool occupied(int position) const;  // key neither 0 nor the vacated mark
  bool vacated(int position) const;
  void vacate(int position);  // occupied -> vacated, count - 1
  void empty(int position);   // key = 0 (an owner's reset)
  void clearStatistics();     // peak, lookups and both failure counts
  const char* tableName() const { return name; }
  const OHTbl_& record() const { return tbl; }

  static uint64_t vacatedMark();
  static void* notSetMark();

 private:
  bool valid(int position) const { return position >= 0 && position < tbl.positions && entries != nullptr; }
  OpenAddressingEntry& at(int position) const { return *static_cast<OpenAddressingEntry*>(tbl.table[position]); }
  bool checkGet(int position, const char* accessor);
  bool checkSet(int position, const char* accessor);

  char name[64];
  OHTbl_ tbl;
  OpenAddressingEntry* entries;
};

#endif  // TERNIX_CORVEL_REFTABLE_OPEN_ADDRESSING_TABLE_H
