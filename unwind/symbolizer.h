// Symbolisation of code addresses with elfutils' libdw: module, function
// (also non-exported ones, from the ELF symbol table) and source line (from
// DWARF). One process-wide session of the loaded modules, reported from
// /proc/self/maps, kept between calls and re-reported on
// callstack_refresh_maps() or when an address falls outside every known
// module. Thread-safe (one mutex, waited for boundedly on the fatal path of
// host/fatal.h, whose heap is the emergency heap); allocates; not for
// signal handlers other than a fault report.
#ifndef TERNIX_UNWIND_SYMBOLIZER_H
#define TERNIX_UNWIND_SYMBOLIZER_H

#include <stdint.h>

#include <string>

namespace unwind {

struct SymbolInfo {
  bool has_module = false;
  std::string module_path;   // as mapped, e.g. "/usr/lib/x86_64-linux-gnu/libc.so.6"
  uint64_t module_offset = 0;  // the address minus the module's load bias
  bool has_function = false;
  std::string function;      // demangled
  uint64_t function_offset = 0;  // the address minus the symbol's start
  bool has_line = false;
  std::string file;
  int line = 0;
};

// Symbolises return addresses (each looked up at address - 1, so a call at
// the very end of a function is attributed to it; offsets refer to the
// address itself). `out` has `count` entries. Source lines only when
// `with_lines` (they cost the most).
void symbolize_return_addresses(const uint64_t* addresses, int count, SymbolInfo* out, bool with_lines);

// Re-reads the module list.
void refresh_modules();

// The part of `path` after its last '/'.
const char* base_name(const char* path);

}  // namespace unwind

#endif  // TERNIX_UNWIND_SYMBOLIZER_H
