// Symbolisation outside the process, from what a profile or a dump keeps of
// a code address: its module's path, the module's build ID and the ELF
// virtual address inside it. Through elfutils (libdwfl): the function's full
// demangled name, file:line, and the frames of functions inlined at the
// address, innermost first. Debug information comes from the module itself
// or from a separate debug file (.gnu_debuglink, or by build ID under the
// debug directories, /usr/lib/debug/.build-id by default).
//
// A module whose file no longer has the build ID of the run has changed on
// disk: it is reported as changed and never read for symbols (its debug file
// found by the old build ID is still used when installed).
//
// Not thread-safe (one instance per thread); allocates; keeps every module
// it opened until it is destroyed.
#ifndef TERNIX_SYMBOLIZE_MODULE_SYMBOLIZER_H
#define TERNIX_SYMBOLIZE_MODULE_SYMBOLIZER_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace symbolize {

// One function at an address: the innermost inlined function first, the
// function whose code holds the address last.
struct SourceFrame {
  std::string function;  // demangled; empty when unknown
  std::string file;      // empty when unknown
  int line = 0;
  bool inlined = false;  // inlined into the next frame
};

enum class ModuleState {
  kOk,          // the module (or its debug file) answered
  kNoModule,    // the address is in no module of the process
  kMissing,     // the module's file is not there (and no debug file by build ID)
  kChanged,     // the file's build ID is not the run's
};

struct Symbolized {
  ModuleState state = ModuleState::kOk;
  std::vector<SourceFrame> frames;  // empty when nothing is known
  std::string note;                 // why there are no (or fewer) symbols, for people
  bool has_symbol_offset = false;   // the ELF symbol holding the address is known:
  uint64_t symbol_offset = 0;       // the address's distance from its start
};

class ModuleSymbolizer {
 public:
  // `debug_dirs`: where separate debug files are looked up (by build ID and
  // by debug link); empty for the default.
  explicit ModuleSymbolizer(const std::vector<std::string>& debug_dirs = {});
  ~ModuleSymbolizer();
  ModuleSymbolizer(const ModuleSymbolizer&) = delete;
  ModuleSymbolizer& operator=(const ModuleSymbolizer&) = delete;

  // `build_id` as raw bytes (empty when the run's module had none).
  // A return address is looked up one byte before (the call it returns
  // from may end its function).
  Symbolized symbolize(const std::string& path, const std::string& build_id, uint64_t elf_address,
                       bool return_address = true);

 private:
  struct Module;
  Module* module_for(const std::string& path, const std::string& build_id);

  std::string debug_path_;
  char* debug_path_ptr_ = nullptr;  // libdwfl keeps a pointer to this pointer
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Module>> modules_;
};

// "function at file:line" forms for people, one per frame.
std::string describe(const SourceFrame& frame);

// The build ID of the ELF file at `path` (raw bytes); false when it cannot
// be read as ELF.
bool file_build_id(const std::string& path, std::string* build_id);

// The ELF virtual address of file offset `offset` of the ELF file at
// `path`, through the loadable segment that holds it (a crash dump gives
// code addresses as file offsets); false when none does.
bool file_offset_address(const std::string& path, uint64_t offset, uint64_t* address);

}  // namespace symbolize

#endif  // TERNIX_SYMBOLIZE_MODULE_SYMBOLIZER_H
