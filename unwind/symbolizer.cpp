// libdw session of the process's modules. All use of libdw is under one
// mutex: a Dwfl is not thread-safe, and symbolisation is never on a hot path.
#include "unwind/symbolizer.h"

#include <cxxabi.h>
#include <errno.h>
#include <elfutils/libdwfl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <unordered_map>

#include "host/fatal.h"
#include "unwind/modules.h"

namespace unwind {
namespace {

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
Dwfl* g_dwfl = nullptr;  // guarded by g_mutex; created on first use, never ended

// Symbolised addresses, keyed by (address, with_lines): libdw looks a
// symbol up by scanning the module's whole symbol table, and the same
// return addresses come back in stack after stack. Emptied whenever the
// modules are reported again (an address may now belong to another module)
// and when it grows past kCacheLimit. Guarded by g_mutex; created on first
// use and never destroyed (threads may symbolise during exit).
constexpr size_t kCacheLimit = 4096;
std::unordered_map<uint64_t, SymbolInfo>* g_cache = nullptr;

// The unwind tables' module-list sequence at the last report (guarded by
// g_mutex).
uint64_t g_reported_sequence = 0;

// Set while this thread holds g_mutex: a fault handler that symbolises on a
// thread that faulted inside symbolisation must not wait for itself.
__thread bool tls_symbolising __attribute__((tls_model("initial-exec")));

uint64_t cache_key(uint64_t address, bool with_lines) { return (address << 1) | (with_lines ? 1 : 0); }

// Separate debug files are looked for on this machine only, by build id
// under /usr/lib/debug. Never dwfl_standard_find_debuginfo here: with
// DEBUGINFOD_URLS set (Debian's login shells set it) it downloads from a
// debug-info server, inside the program, often on its dying thread while a
// fault report waits. `ternix` symbolises with the servers, out of process.
const Dwfl_Callbacks kCallbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
    .find_debuginfo = dwfl_build_id_find_debuginfo,
    .section_address = nullptr,
    .debuginfo_path = nullptr,
};

// On the fatal path (a fault report) the mutex is waited for at most this
// long: its holder may never let go (blocked behind a lock the faulting
// thread holds); the frames then go out unsymbolised. Once a wait has run
// out, later ones only try: a report symbolises many stacks.
constexpr long kFatalWaitNs = 2000 * 1000 * 1000L;
std::atomic<bool> g_fatal_wait_ran_out{false};

bool lock_mutex() {
  if (!ternix_on_fatal_path()) return pthread_mutex_lock(&g_mutex) == 0;
  if (g_fatal_wait_ran_out.load(std::memory_order_relaxed)) return pthread_mutex_trylock(&g_mutex) == 0;
  struct timespec deadline;  // the real-time clock: what every checker knows of mutex waits
  clock_gettime(CLOCK_REALTIME, &deadline);
  const long ns = deadline.tv_nsec + kFatalWaitNs;
  deadline.tv_sec += ns / 1000000000;
  deadline.tv_nsec = ns % 1000000000;
  const int rc = pthread_mutex_timedlock(&g_mutex, &deadline);
  if (rc == ETIMEDOUT) g_fatal_wait_ran_out.store(true, std::memory_order_relaxed);
  return rc == 0;
}

class Locked {
 public:
  Locked() : held_(lock_mutex()) {
    if (held_) tls_symbolising = true;
  }
  ~Locked() {
    if (!held_) return;
    tls_symbolising = false;
    pthread_mutex_unlock(&g_mutex);
  }
  bool held() const { return held_; }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  bool held_;
};

// A fork while another thread symbolises must not leave the child with the
// mutex taken: the forking thread takes it around the fork, the parent
// releases it and the child makes it afresh.
void before_fork() { pthread_mutex_lock(&g_mutex); }
void after_fork_in_parent() { pthread_mutex_unlock(&g_mutex); }
void after_fork_in_child() { pthread_mutex_init(&g_mutex, nullptr); }
__attribute__((constructor)) void register_fork_handlers() {
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

// (Re)reports the modules mapped now. Called with g_mutex held.
bool report_modules_locked() {
  if (g_dwfl == nullptr) {
    g_dwfl = dwfl_begin(&kCallbacks);
    if (g_dwfl == nullptr) return false;
  }
  dwfl_report_begin(g_dwfl);
  const int rc = dwfl_linux_proc_report(g_dwfl, getpid());
  dwfl_report_end(g_dwfl, nullptr, nullptr);
  if (g_cache != nullptr) g_cache->clear();
  return rc == 0;
}

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (out == nullptr) return name;
  std::string s(out);
  free(out);
  return s;
}

// The module whose address range holds `at`. dwfl_addrmodule alone may
// answer with a neighbour for an address mapped after the last report, so
// the range is checked. Called with g_mutex held.
Dwfl_Module* module_of_locked(Dwarf_Addr at, Dwarf_Addr* start) {
  Dwfl_Module* mod = dwfl_addrmodule(g_dwfl, at);
  if (mod == nullptr) return nullptr;
  Dwarf_Addr low = 0, high = 0;
  dwfl_module_info(mod, nullptr, &low, &high, nullptr, nullptr, nullptr, nullptr);
  if (at < low || at >= high) return nullptr;
  *start = low;
  return mod;
}

// Called with g_mutex held; `refreshed` allows one re-report per batch.
void lookup_locked(uint64_t address, bool with_lines, bool* refreshed, SymbolInfo* info) {
  *info = SymbolInfo{};
  if (address == 0 || g_dwfl == nullptr) return;
  const Dwarf_Addr at = address - 1;  // inside the call instruction
  Dwarf_Addr start = 0;
  Dwfl_Module* mod = module_of_locked(at, &start);
  if (mod == nullptr && !*refreshed) {  // code mapped since the last report
    *refreshed = true;
    report_modules_locked();
    mod = module_of_locked(at, &start);
  }
  if (mod == nullptr) return;
  const char* name = dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  info->has_module = true;
  info->module_path = name != nullptr ? name : "";
  Dwarf_Addr bias = 0;
  info->module_offset = address - (dwfl_module_getelf(mod, &bias) != nullptr ? bias : start);

  GElf_Off sym_offset = 0;
  GElf_Sym sym;
  const char* sym_name =
      dwfl_module_addrinfo(mod, at, &sym_offset, &sym, nullptr, nullptr, nullptr);
  if (sym_name != nullptr && sym_name[0] != '\0') {
    info->has_function = true;
    info->function = demangle(sym_name);
    info->function_offset = sym_offset + 1;
  }
  if (!with_lines) return;
  if (Dwfl_Line* line = dwfl_module_getsrc(mod, at)) {
    int lineno = 0;
    const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr);
    if (file != nullptr && lineno > 0) {
      info->has_line = true;
      info->file = file;
      info->line = lineno;
    }
  }
}

}  // namespace

const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

void symbolize_return_addresses(const uint64_t* addresses, int count, SymbolInfo* out, bool with_lines) {
  if (tls_symbolising) {  // re-entered from a signal handler: addresses only
    for (int i = 0; i < count; ++i) out[i] = SymbolInfo{};
    return;
  }
  Locked lock;
  if (!lock.held()) {  // waited on the fatal path for too long: addresses only
    for (int i = 0; i < count; ++i) out[i] = SymbolInfo{};
    return;
  }
  bool refreshed = false;
  // The unwind tables saw modules loaded or unloaded since the last report:
  // a module loaded again elsewhere would otherwise keep its old place.
  const uint64_t sequence = modules_sequence();
  if (g_dwfl == nullptr || sequence != g_reported_sequence) {
    report_modules_locked();
    g_reported_sequence = sequence;
    refreshed = true;
  }
  if (g_cache == nullptr) g_cache = new std::unordered_map<uint64_t, SymbolInfo>();
  for (int i = 0; i < count; ++i) {
    const uint64_t key = cache_key(addresses[i], with_lines);
    auto it = g_cache->find(key);
    if (it != g_cache->end()) {
      out[i] = it->second;
      continue;
    }
    lookup_locked(addresses[i], with_lines, &refreshed, &out[i]);
    if (!out[i].has_module) continue;  // may be mapped by the next refresh
    if (g_cache->size() >= kCacheLimit) g_cache->clear();
    g_cache->emplace(key, out[i]);
  }
}

void refresh_modules() {
  if (tls_symbolising) return;
  Locked lock;
  if (lock.held()) report_modules_locked();
}

}  // namespace unwind
