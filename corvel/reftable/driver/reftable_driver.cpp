// reftable_driver: loads libcorvel.so the way a diagnostic tool does
// (dlopen), drives every export of its reference-table interface and prints
// corvel_verbose. The library's level-5 lines go to the report channel (the
// collector, "ternix collect"); this program prints what the calls return.
//
//   LD_PRELOAD=libternix.so reftable_driver [--lib PATH] [--stacks N] [--blocks N]
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>

#include "corvel/reftable/reftable.h"
#include "ohtbl/ohtbl.h"

namespace {

// Printed to standard output for --help, and to standard error after an unknown or incomplete
// argument.
const char kUsage[] =
    "usage: reftable_driver [--lib PATH] [--blocks N] [--stacks N]\n"
    "\n"
    "Loads libcorvel.so with dlopen, exercises every zd_* export of its\n"
    "reference-table interface (memory references, stack references) and\n"
    "the ohtbl_* hash table, and calls corvel_verbose. Return values go to\n"
    "standard output; the tables' own statistics lines go to the report\n"
    "channel, so run a collector (ternix collect) to read them. Run it with\n"
    "the host preloaded:\n"
    "  LD_PRELOAD=libternix.so reftable_driver\n"
    "\n"
    "  --lib PATH    the plug-in to load (default: libcorvel.so next to this\n"
    "                program, then the library search path)\n"
    "  --blocks N    memory references to create (default 1000)\n"
    "  --stacks N    stack keys to charge (default 100)\n"
    "  --help        this text\n"
    "\n"
    "Exit status: 0 when every check passed, 1 when one failed, 2 on bad\n"
    "arguments or when the library or one of its exports is missing.\n";

// Typed entry points into the loaded library, filled by ResolveAll. dlsym returns bare addresses,
// so the compiler can't check the zd_* signatures written here: they must be kept equal to the
// exports by hand. The ohtbl_* ones take their types from the header through decltype.
struct Exports {
  void (*memref_initialize)(void*);
  zd_memref_t* (*memref_create)(void*, unsigned long, unsigned long);
  zd_memref_t* (*memref_replace)(void*, unsigned long, unsigned long, unsigned long*, unsigned long*);
  bool (*memref_destroy)(void*, zd_memref_t*);
  void (*memref_resetall)();
  void (*memref_dumpall)();
  long (*memref_stats)();
  void (*memref_verbose)();
  long (*memref_tablesize)();
  void (*stackref_initialize)(void*);
  int (*stackref_increase)(unsigned long, unsigned int, void*, char);
  void (*stackref_decrease)(unsigned long, unsigned int);
  void (*stackref_purge)();
  void (*stackref_dumpstacks)();
  void (*stackref_topk)(std::ostringstream&, int);
  unsigned long (*stackref_totalsz)(unsigned long*);
  bool (*stackref_match_stack)(unsigned long);
  void (*stackref_verbose)();
  void (*corvel_verbose)();
  decltype(&ohtbl_init) table_init;
  decltype(&ohtbl_insert) table_insert;
  decltype(&ohtbl_lookup) table_lookup;
  decltype(&ohtbl_remove) table_remove;
  decltype(&ohtbl_destroy) table_destroy;
};

// Looks up one export and stores its address in the function pointer that slot points to. On
// failure the slot is left as it was.
bool Resolve(void* lib, const char* name, void* slot) {
  void* symbol = dlsym(lib, name);
  if (symbol == nullptr) {
    fprintf(stderr, "reftable_driver: %s is not exported by the library\n", name);
    return false;
  }
  // Copying the bytes avoids a cast from an object pointer to a function pointer. It relies on
  // both having the same size, as they do on platforms with dlsym.
  memcpy(slot, &symbol, sizeof(symbol));
  return true;
}

// The &= does not short-circuit, so one run names every missing export instead of stopping at the
// first.
bool ResolveAll(void* lib, Exports* e) {
  bool ok = true;
  ok &= Resolve(lib, "zd_memref_initialize", &e->memref_initialize);
  ok &= Resolve(lib, "zd_memref_create", &e->memref_create);
  ok &= Resolve(lib, "zd_memref_replace", &e->memref_replace);
  ok &= Resolve(lib, "zd_memref_destroy", &e->memref_destroy);
  ok &= Resolve(lib, "zd_memref_resetall", &e->memref_resetall);
  ok &= Resolve(lib, "zd_memref_dumpall", &e->memref_dumpall);
  ok &= Resolve(lib, "zd_memref_stats", &e->memref_stats);
  ok &= Resolve(lib, "zd_memref_verbose", &e->memref_verbose);
  ok &= Resolve(lib, "zd_memref_tablesize", &e->memref_tablesize);
  ok &= Resolve(lib, "zd_stackref_initialize", &e->stackref_initialize);
  ok &= Resolve(lib, "zd_stackref_increase", &e->stackref_increase);
  ok &= Resolve(lib, "zd_stackref_decrease", &e->stackref_decrease);
  ok &= Resolve(lib, "zd_stackref_purge", &e->stackref_purge);
  ok &= Resolve(lib, "zd_stackref_dumpstacks", &e->stackref_dumpstacks);
  ok &= Resolve(lib, "zd_stackref_topk", &e->stackref_topk);
  ok &= Resolve(lib, "zd_stackref_totalsz", &e->stackref_totalsz);
  ok &= Resolve(lib, "zd_stackref_match_stack", &e->stackref_match_stack);
  ok &= Resolve(lib, "zd_stackref_verbose", &e->stackref_verbose);
  ok &= Resolve(lib, "corvel_verbose", &e->corvel_verbose);
  ok &= Resolve(lib, "ohtbl_init", &e->table_init);
  ok &= Resolve(lib, "ohtbl_insert", &e->table_insert);
  ok &= Resolve(lib, "ohtbl_lookup", &e->table_lookup);
  ok &= Resolve(lib, "ohtbl_remove", &e->table_remove);
  ok &= Resolve(lib, "ohtbl_destroy", &e->table_destroy);
  return ok;
}

// Failed checks so far. This alone decides between PASSED and FAILED and sets the exit status.
int g_failures;
// Load-limit events seen by OnLoadLimit. The number is printed at the end and has no effect on the
// result.
int g_load_events;

// A failed check is counted and the run goes on, so later checks still execute and print their own
// line.
void Check(bool ok, const char* what) {
  printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) g_failures += 1;
}

// Handler given to both reference tables. The memory-reference table passes 10 when an insert
// brings it to four fifths of its capacity, which takes 240006 entries of 300007; --blocks stops
// at 200000, below that.
void OnLoadLimit(int event) {
  if (event == 10) g_load_events += 1;
}

// Accepts a whole decimal number from 1 to 200000 and leaves *out alone otherwise, so the caller's
// default survives.
bool ParseCount(const char* text, long* out) {
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  // "many" fails because no digit was read, "12x" because text is left over. A number too big for
  // long comes back from strtol as LONG_MAX or LONG_MIN and falls to the range test.
  if (end == text || *end != '\0' || value < 1 || value > 200000) return false;
  *out = value;
  return true;
}

// An explicit path is tried alone. Otherwise the first place that loads wins: the program's own
// directory, the built-in default if one was compiled in, then the loader's search path. A null
// result leaves dlerror describing the last attempt.
void* OpenLibrary(const char* explicit_path, const char* argv0) {
  // RTLD_NOW binds all functions at load time, so an unresolved symbol fails here and not in the
  // middle of a drive.
  if (explicit_path != nullptr) return dlopen(explicit_path, RTLD_NOW | RTLD_LOCAL);
  std::string beside = argv0;
  const size_t slash = beside.rfind('/');
  // "/opt/bin/reftable_driver" gives "/opt/bin/libcorvel.so". A program name without a slash gives
  // "./libcorvel.so", relative to the current directory.
  beside = (slash == std::string::npos ? std::string(".") : beside.substr(0, slash)) + "/libcorvel.so";
  if (void* lib = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL)) return lib;
#ifdef REFTABLE_DRIVER_DEFAULT_LIB
  if (void* lib = dlopen(REFTABLE_DRIVER_DEFAULT_LIB, RTLD_NOW | RTLD_LOCAL)) return lib;
#endif
  return dlopen("libcorvel.so", RTLD_NOW | RTLD_LOCAL);
}

// Takes the table through fill, replace, destroy, statistics and reset. The steps build on each
// other: the checks on block 0 expect the values the fill loop gave it, and the count printed
// before the reset depends on the destroys.
__attribute__((noinline)) void DriveMemoryReferences(const Exports& e, long blocks) {
  printf("== memory references (%ld blocks)\n", blocks);
  e.memref_initialize(reinterpret_cast<void*>(OnLoadLimit));
  // The table only keys on the addresses: block-like values suffice.
  auto address = [](long i) { return reinterpret_cast<void*>(0x7f0000000000ul + 16ul * static_cast<unsigned long>(i + 1)); };
  long created = 0;
  // Block i gets size 32 + i and value i, so block 0 holds 32 and 0, the former values the replace
  // check asks for.
  for (long i = 0; i < blocks; ++i) created += e.memref_create(address(i), 32 + i, i) != nullptr;
  Check(created == blocks, "every block entered");
  Check(e.memref_tablesize() == blocks, "the table holds them all");
  unsigned long old_size = 0, old_value = 0;
  zd_memref_t* record = e.memref_replace(address(0), 4096, 77, &old_size, &old_value);
  Check(record != nullptr && old_size == 32 && old_value == 0 && record->size == 4096, "replace hands out the former size and value");
  zd_memref_t out = {};
  // The value 77 was written by the replace above, so this also shows that the replacement reached
  // the stored record.
  Check(e.memref_destroy(address(0), &out) && out.value == 77, "destroy copies the record out");
  Check(!e.memref_destroy(address(0), nullptr), "a second destroy fails");
  Check(e.memref_create(nullptr, 1, 1) == nullptr, "a null address is refused");
  // With block 0 already gone, this brings the destroyed blocks to half: from 1000 blocks, 1 + 499
  // are removed and 500 stay.
  for (long i = 1; i < blocks / 2; ++i) e.memref_destroy(address(i), nullptr);
  // The dump reports one line for each remaining record, so it is kept to small runs: 50 blocks
  // leave 25 lines.
  if (blocks <= 50) e.memref_dumpall();
  // The call returns -1 instead of 0 when the table was never set up.
  Check(e.memref_stats() == 0, "stats");
  e.memref_verbose();
  printf("     %ld references left before the reset\n", e.memref_tablesize());
  e.memref_resetall();
  Check(e.memref_tablesize() == 0, "reset empties the table");
}

// A capture keeps the frames from the fourth caller above
// zd_stackref_increase on (in a host, the heap wrapper); these frames stand
// in for that path so the frames of the driver itself are kept.
using IncreaseFn = int (*)(unsigned long, unsigned int, void*, char);
// Charge<N> calls zd_stackref_increase N + 1 frames down, each frame its own.
template <int N>
__attribute__((noinline)) int Charge(IncreaseFn f, unsigned long key, unsigned size, char mode) {
  int result;
  // The branch must be constexpr. With a plain if, Charge<0> would still instantiate Charge<-1>,
  // and the templates would never end.
  if constexpr (N == 0) {
    result = f(key, size, nullptr, mode);
  } else {
    result = Charge<N - 1>(f, key, size, mode);
  }
  asm volatile("" ::: "memory");  // keeps the call out of tail position
  return result;
}

// Charges known sizes to known keys and keeps its own sum to compare with the library's totals.
// The decreases further down must give back exactly what was charged.
__attribute__((noinline)) void DriveStackReferences(const Exports& e, long stacks) {
  printf("== stack references (%ld stacks)\n", stacks);
  e.stackref_initialize(reinterpret_cast<void*>(OnLoadLimit));
  unsigned long expected = 0;
  for (long s = 0; s < stacks; ++s) {
    const unsigned long key = 0x5000 + static_cast<unsigned long>(s);
    // Stack s is charged s % 4 + 1 times with 1024 * (s + 1) bytes. The first four stacks get
    // 1024, 2 * 2048, 3 * 3072 and 4 * 4096 bytes, 30720 together.
    for (long r = 0; r <= s % 4; ++r) {
      const unsigned size = static_cast<unsigned>(1024 * (s + 1));
      // A negative result means the charge was not taken, so it stays out of the expected sum.
      if (Charge<3>(e.stackref_increase, key, size, 0) >= 0) expected += size;
    }
  }
  // The largest stack, with its frames captured at once: first in the top-3.
  const int captured = Charge<3>(e.stackref_increase, 0x5000, 1u << 22, 2);
  expected += 1u << 22;
  Check(captured == 0x5000, "mode 2 captures the frames at once");
  unsigned long count = 0;
  const unsigned long total = e.stackref_totalsz(&count);
  Check(total == expected && count == static_cast<unsigned long>(stacks), "totals add up");
  printf("     %lu bytes on %lu stacks\n", total, count);
  std::ostringstream top;
  // A C++ stream object crosses the library boundary here, so driver and library must be built
  // against compatible C++ standard libraries.
  e.stackref_topk(top, 3);
  fputs(top.str().c_str(), stdout);
  Check(top.str().find("TOP-3 dumping completed") != std::string::npos, "top-3 listing");
  e.stackref_dumpstacks();
  // One stack that reaches the object-size threshold (50 MiB by default)
  // raises the one-time OBJECT_SIZE_EVENT report.
  e.stackref_increase(0x6000, 52428800, nullptr, 0);
  // A second charge after the threshold was passed: the report is raised once, not for each later
  // increase.
  e.stackref_increase(0x6000, 4096, nullptr, 0);
  e.stackref_decrease(0x6000, 52428800);
  e.stackref_decrease(0x6000, 4096);
  // Exactly what key 0x5000 holds: 1024 bytes from its single round in the loop and the 4 MiB of
  // the capture.
  e.stackref_decrease(0x5000, (1u << 22) + 1024);
  Check(!e.stackref_match_stack(0x5000), "no stack was requested");
  e.stackref_purge();
  Check(e.stackref_totalsz(&count) == 0 && count == 0, "nothing qualifies yet: the purge takes everything");
  e.stackref_verbose();
}

// First position of a word's probe sequence. The table's data pointers point to long values.
int WordH1(const OHTbl_* t, const void* d) { return static_cast<int>(*static_cast<const long*>(d) % t->positions); }
// Step of the probe sequence. Adding 1 keeps it from being zero, which would probe one position
// forever. For the non-negative words used here it lies between 1 and positions - 2.
int WordH2(const OHTbl_* t, const void* d) {
  return static_cast<int>(1 + *static_cast<const long*>(d) % (t->positions - 2));
}
int WordMatch(const void* a, const void* b) { return *static_cast<const long*>(a) == *static_cast<const long*>(b); }

// Tests the ohtbl_* functions by themselves, with words that all collide on their first position,
// so that nearly every insert has to probe.
__attribute__((noinline)) void DriveHashTable(const Exports& e) {
  printf("== open-addressing hash table\n");
  // The driver allocates the structure and the library fills it, so both must be compiled with the
  // same OHTbl layout.
  OHTbl table;
  memset(&table, 0, sizeof(table));
  Check(e.table_init(&table, 101, WordH1, WordH2, WordMatch, nullptr) == 0, "ohtbl_init");
  // The table keeps pointers to these words, not copies, so they must outlive its use and must not
  // change while stored.
  static long words[50];
  bool inserted = true;
  for (long i = 0; i < 50; ++i) {
    // 7, 108 and 209 all leave 7 when divided by 101. Their steps are 1 + word % 99, so 7 goes on
    // by 8 and 108 by 10.
    words[i] = i * 101 + 7;  // every word starts at position 7
    inserted &= e.table_insert(&table, &words[i]) == 0;
  }
  Check(inserted && table.size == 50, "colliding words all inserted");
  Check(e.table_insert(&table, &words[3]) == 1, "a stored word is not inserted twice");
  // A separate variable with the same value as words[0]. The remove finds the word by value and
  // then points data at the stored word.
  long probe = 7;
  void* data = &probe;
  Check(e.table_remove(&table, &data) == 0 && data == &words[0], "remove hands out the stored word");
  // words[49] is 4956 and also starts at position 7, which words[0] has just left. If the remove
  // had made that position look unused, the search would end there.
  Check(e.table_lookup(&table, &words[49], nullptr) == &words[49], "the last word is still found past the vacated slot");
  e.table_destroy(&table);
  Check(e.table_insert(&table, &words[0]) == -1, "a destroyed table refuses inserts");
}

}  // namespace

// Reads the arguments, loads the library, then runs the drives. Arguments are handled from left to
// right, so a bad one before --help ends the run with status 2.
int main(int argc, char** argv) {
  const char* lib_path = nullptr;
  long blocks = 1000, stacks = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    // An option that needs a value but comes last falls through to the final branch and is
    // reported as incomplete.
    const bool has_value = i + 1 < argc;
    if (arg == "--lib" && has_value) {
      lib_path = argv[++i];
    } else if (arg == "--blocks" && has_value) {
      // The increment moves i onto the value, so the message below quotes the value and not the
      // option.
      if (!ParseCount(argv[++i], &blocks)) {
        fprintf(stderr, "reftable_driver: --blocks wants a number from 1 to 200000, not \"%s\"\n", argv[i]);
        return 2;
      }
    } else if (arg == "--stacks" && has_value) {
      if (!ParseCount(argv[++i], &stacks)) {
        fprintf(stderr, "reftable_driver: --stacks wants a number from 1 to 200000, not \"%s\"\n", argv[i]);
        return 2;
      }
    } else {
      fprintf(stderr, "reftable_driver: unknown or incomplete argument \"%s\"\n%s", argv[i], kUsage);
      return 2;
    }
  }
  // ParseCount is shared with --blocks and lets up to 200000 pass, so the lower limit for stacks
  // is tested here, before the library is loaded.
  if (stacks > 30000) {
    fprintf(stderr, "reftable_driver: --stacks above 30000 would pass the stack table's load limit\n");
    return 2;
  }
  // The library is never closed, because each pointer in e leads into it until the program ends.
  void* lib = OpenLibrary(lib_path, argv[0]);
  if (lib == nullptr) {
    fprintf(stderr, "reftable_driver: cannot load the plug-in: %s\n", dlerror());
    return 2;
  }
  // Left uninitialized: it may be used only after ResolveAll has returned true.
  Exports e;
  if (!ResolveAll(lib, &e)) return 2;
  DriveHashTable(e);
  DriveMemoryReferences(e, blocks);
  DriveStackReferences(e, stacks);
  printf("== corvel_verbose\n");
  // Must stay the last call into the library: the end-to-end test takes a line from this output as
  // the sign that the run is complete.
  e.corvel_verbose();
  printf("%s: %d check(s) failed, %d load-limit event(s)\n", g_failures ? "FAILED" : "PASSED", g_failures,
         g_load_events);
  return g_failures ? 1 : 0;
}
