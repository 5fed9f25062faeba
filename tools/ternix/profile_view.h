// Heap profiles for people: every location symbolised once (out of the
// process, by module path and build ID), stacks written with all their
// frames and file:line, and the growth between two profiles of one run.
// Everything a peer sent (paths, names) is written through terminal_safe()
// by the text forms.
#ifndef TERNIX_TOOLS_TERNIX_PROFILE_VIEW_H
#define TERNIX_TOOLS_TERNIX_PROFILE_VIEW_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "profile/heap_profile.h"
#include "symbolize/module_symbolizer.h"

namespace ternix {

// What one return address stands for.
struct LocationSymbols {
  std::vector<symbolize::SourceFrame> frames;  // innermost inlined first; empty when unknown
  std::string module;                          // the module's file name, or "" outside every module
  uint64_t offset = 0;                         // ELF address in the module (or the address)
  std::string note;                            // e.g. "module changed on disk since the run ..."
};

// Symbolises the locations of one profile, each once, when first asked.
class ProfileSymbols {
 public:
  ProfileSymbols(const heapprof::Profile& profile, symbolize::ModuleSymbolizer* symbolizer);
  const LocationSymbols& at(uint32_t location);
  // A stack's frames, outermost last, inlined frames expanded; each with
  // its location's module and offset.
  struct Frame {
    std::string function;  // "??" when unknown
    std::string file;
    int line = 0;
    bool inlined = false;
    const LocationSymbols* location = nullptr;
  };
  std::vector<Frame> frames_of(const heapprof::Stack& stack);

 private:
  const heapprof::Profile& profile_;
  symbolize::ModuleSymbolizer* symbolizer_;
  std::vector<std::unique_ptr<LocationSymbols>> cache_;
};

// "  #0 function at file:line (module+0xOFFSET)" lines of a stack.
std::string stack_frames_text(ProfileSymbols& symbols, const heapprof::Stack& stack, const std::string& indent);

// The `n` largest stacks with all their frames.
std::string top_stacks_text(const heapprof::Profile& profile, ProfileSymbols& symbols, size_t n);

// One stack's change between two profiles of a run.
struct StackChange {
  uint64_t key = 0;
  int64_t bytes_before = 0, bytes_after = 0;
  int64_t blocks_before = 0, blocks_after = 0;
  const heapprof::Stack* before = nullptr;  // null: new
  const heapprof::Stack* after = nullptr;   // null: vanished
  int64_t growth() const { return bytes_after - bytes_before; }
};

// Every stack that changed, by growth: largest growth first, vanished and
// shrunk stacks last.
std::vector<StackChange> profile_changes(const heapprof::Profile& before, const heapprof::Profile& after);

// The whole diff for people: totals, then each changed stack (at most
// `limit`, 0: all) with its frames.
std::string diff_text(const heapprof::Profile& before, const heapprof::Profile& after, size_t limit,
                      symbolize::ModuleSymbolizer* symbolizer);

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_PROFILE_VIEW_H
