// The memory-reference table: address -> {addr, size, value} record. The
// records live in one named mapping made up front; record i belongs to
// position i for the pool's whole life (the entry's value word holds its
// address and inserts never overwrite it), so no operation touches the heap.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "corvel/reftable/open_addressing_table.h"
#include "corvel/reftable/reftable.h"
#include "corvel/reftable/reftable_internal.h"
#include "platform/bionic.h"

namespace {

constexpr size_t kPoolBytes = sizeof(zd_memref_t) * ZD_MEMREF_CAPACITY;
static_assert(kPoolBytes == 7200168, "the record pool is 7200168 bytes");
constexpr int kCreateLockAttempts = 10000;

// Set once the table object has been constructed (zd_memref_tablesize and
// corvel_verbose read it without the lock).
OpenAddressingTable* memref_table_object;
// Null until the record pool exists; then the table every operation uses.
OpenAddressingTable* __memref_table;
reftable_lock __memref_table_lock;
uint64_t __memref_table_peaksz;

// fork: once the table is set up (and its lock with it), the forking thread
// takes the lock around the fork; the parent releases it, the child makes
// it afresh. No allocation.
bool g_locked_for_fork;
void lock_before_fork() {
  g_locked_for_fork = __atomic_load_n(&__memref_table, __ATOMIC_ACQUIRE) != nullptr;
  if (g_locked_for_fork) __memref_table_lock.lock();
}
void unlock_after_fork() {
  if (g_locked_for_fork) __memref_table_lock.unlock();
}
void reinit_after_fork() {
  if (g_locked_for_fork) __memref_table_lock.reinit();
}
__attribute__((constructor)) void register_fork_handlers() {
  pthread_atfork(lock_before_fork, unlock_after_fork, reinit_after_fork);
}

OpenAddressingTable* constructed_table() { return __atomic_load_n(&memref_table_object, __ATOMIC_ACQUIRE); }
OpenAddressingTable* ready_table() { return __atomic_load_n(&__memref_table, __ATOMIC_ACQUIRE); }

zd_memref_t* record_at(OpenAddressingTable* table, int position) {
  return reinterpret_cast<zd_memref_t*>(table->get(position));
}

// Thread-safe one-time construction; destroyed at process exit (the
// destructor leaves a table of capacity 0, so late callers fail safely).
OpenAddressingTable& memref_table(void (*handler)(int)) {
  static OpenAddressingTable table(ZD_MEMREF_CAPACITY, const_cast<char*>("memref blocks"), handler);
  return table;
}

}  // namespace

extern "C" {

void zd_memref_initialize(void* handler) {
  OpenAddressingTable& table = memref_table(reinterpret_cast<void (*)(int)>(handler));
  __atomic_store_n(&memref_table_object, &table, __ATOMIC_RELEASE);
  if (ready_table() != nullptr) return;

  void* pool = mmap(nullptr, kPoolBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pool == MAP_FAILED) {
    REFTABLE_REPORT("-> Failed to create MemRef pool\n");
    return;
  }
  prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, pool, kPoolBytes, "corvel:memref");
  // A fresh anonymous mapping is zero-filled by the kernel; writing the
  // zeros again would only make all 7 MB resident.
  zd_memref_t* records = static_cast<zd_memref_t*>(pool);
  for (int i = 0; i < table.capacity(); ++i) table.set(i, reinterpret_cast<unsigned long>(&records[i]));
  __memref_table_lock.setUp("memref mutex");
  __atomic_store_n(&__memref_table, &table, __ATOMIC_RELEASE);
}

zd_memref_t* zd_memref_create(void* addr, unsigned long size, unsigned long value) {
  OpenAddressingTable* table = ready_table();
  if (table == nullptr) return nullptr;
  if (addr == nullptr) {
    REFTABLE_LOG("[%s] invalid param: %lx, %lx\n\n", "zd_memref_create", 0UL, size);
    return nullptr;
  }
  if (!__memref_table_lock.tryLock(kCreateLockAttempts)) return nullptr;
  const int p = table->insert(reinterpret_cast<unsigned long>(addr), OpenAddressingTable::notSetMark(), INSERT_DEFAULT);
  if (p == -1) {
    __memref_table_lock.unlock();
    return nullptr;
  }
  zd_memref_t* record = record_at(table, p);
  if (record == nullptr) {
    REFTABLE_LOG("[%s] EXCEPTION: no memref at position %u\n", "zd_memref_create", static_cast<unsigned>(p));
    __memref_table_lock.unlock();
    return nullptr;
  }
  record->addr = addr;
  record->size = size;
  record->value = value;
  const uint64_t entries = table->count();
  if (__memref_table_peaksz < entries) __atomic_store_n(&__memref_table_peaksz, entries, __ATOMIC_RELAXED);
  __memref_table_lock.unlock();
  return record;
}

zd_memref_t* zd_memref_replace(void* addr, unsigned long size, unsigned long value, unsigned long* old_size,
                               unsigned long* old_value) {
  OpenAddressingTable* table = ready_table();
  if (table == nullptr) return nullptr;
  if (addr == nullptr || old_size == nullptr || old_value == nullptr) {
    REFTABLE_LOG("[%s] invalid param: %lx\n\n", "zd_memref_replace", reinterpret_cast<unsigned long>(addr));
    return nullptr;
  }
  __memref_table_lock.lock();
  const int p = table->lookup(reinterpret_cast<unsigned long>(addr));
  if (p == -1) {
    __memref_table_lock.unlock();
    return nullptr;
  }
  zd_memref_t* record = record_at(table, p);
  if (record == nullptr) {
    REFTABLE_LOG("[%s] EXCEPTION: no memref at position %u\n", "zd_memref_replace", static_cast<unsigned>(p));
    __memref_table_lock.unlock();
    return nullptr;
  }
  if (record->addr != addr) {
    // Reached by an address entered through a create refused at the load
    // limit: its record was never filled. Leave it alone.
    REFTABLE_LOG("[%s] EXCEPTION: inconsistent memref @%p: %lx != %lx(required), %lx, %lx\n", "zd_memref_replace",
                 static_cast<void*>(record), reinterpret_cast<unsigned long>(record->addr),
                 reinterpret_cast<unsigned long>(addr), static_cast<unsigned long>(record->size),
                 static_cast<unsigned long>(record->value));
    __memref_table_lock.unlock();
    return nullptr;
  }
  *old_size = record->size;
  record->size = size;
  *old_value = record->value;
  record->value = value;
  __memref_table_lock.unlock();
  return record;
}

bool zd_memref_destroy(void* addr, zd_memref_t* out) {
  OpenAddressingTable* table = ready_table();
  if (table == nullptr || addr == nullptr) return false;
  __memref_table_lock.lock();
  void* data = nullptr;
  if (table->remove(reinterpret_cast<unsigned long>(addr), &data) == -1) {
    __memref_table_lock.unlock();
    return false;
  }
  zd_memref_t* record = static_cast<zd_memref_t*>(data);
  if (record != nullptr) {
    if (out != nullptr) *out = *record;
    memset(record, 0, sizeof(*record));
  } else if (out != nullptr) {
    memset(out, 0, sizeof(*out));
  }
  __memref_table_lock.unlock();
  return true;
}

void zd_memref_resetall(void) {
  OpenAddressingTable* table = ready_table();
  if (table == nullptr) return;
  __memref_table_lock.lock();
  const uint64_t t0 = reftable_now_ms();
  for (int i = 0; i < table->capacity(); ++i) {
    if (table->vacated(i)) {
      table->empty(i);
    } else if (table->occupied(i)) {
      if (zd_memref_t* record = record_at(table, i)) memset(record, 0, sizeof(*record));
      table->setCount(table->count() - 1);
      table->empty(i);
    }
  }
  table->clearStatistics();
  if (table->count() != 0) {
    REFTABLE_LOG("-> ohtbl \"%s\" occurs an exception when reset all: %u elements left!!\n\n", table->tableName(),
                 table->count());
    table->setCount(0);
  }
  REFTABLE_REPORT("-> ohtbl \"%s\" resets all, %u ms consumed\n", table->tableName(),
                  static_cast<unsigned>(reftable_now_ms() - t0));
  __memref_table_lock.unlock();
}

void zd_memref_dumpall(void) {
  OpenAddressingTable* table = ready_table();
  if (table == nullptr) return;
  __memref_table_lock.lock();
  for (int i = 0; i < table->capacity(); ++i) {
    if (!table->occupied(i)) continue;
    const zd_memref_t* record = record_at(table, i);
    if (record == nullptr) continue;
    REFTABLE_REPORT("memref %p: %u\n", record->addr, static_cast<unsigned>(record->size));
  }
  __memref_table_lock.unlock();
}

long zd_memref_stats(void) {
  OpenAddressingTable* table = ready_table();
  if (table == nullptr) return -1;
  return table->stats();
}

void zd_memref_verbose(void) {
  if (ready_table() == nullptr) return;
  memref_table_verbose();
}

long zd_memref_tablesize(void) {
  OpenAddressingTable* table = constructed_table();
  return table == nullptr ? 0 : static_cast<long>(table->count());
}

}  // extern "C"

void memref_table_verbose() {
  OpenAddressingTable* table = constructed_table();
  if (table == nullptr) return;
  table->stats();
  REFTABLE_REPORT("-> memref peaksz: %lu\n",
                  static_cast<unsigned long>(__atomic_load_n(&__memref_table_peaksz, __ATOMIC_RELAXED)));
}

MemRefBacklog::MemRefBacklog(size_t bytes) : buffer_(malloc(bytes)) {}
MemRefBacklog::~MemRefBacklog() { free(buffer_); }
