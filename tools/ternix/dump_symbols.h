// Crash dumps made readable where they are shown: each backtrace frame of a
// module with a build ID gets its function and offset, and file:line, from
// the module on disk (or its debug file), out of the crashed process. A
// module whose file no longer has the dump's build ID is never read for
// symbols. Allocates; opens the files the dump names.
#ifndef TERNIX_TOOLS_TERNIX_DUMP_SYMBOLS_H
#define TERNIX_TOOLS_TERNIX_DUMP_SYMBOLS_H

#include <string>

#include "symbolize/module_symbolizer.h"

namespace ternix {

// The dump with its backtrace lines symbolised:
//   "#01 pc 00000000000011c9  /usr/bin/prog (deref(Obj*)+0x12) (BuildId: 0123…) (scanned) crash.cpp:8"
// and, below a frame, one line per function inlined at it. Lines it cannot
// symbolise, and everything outside the backtrace, stay as they are; a
// dump symbolised already stays so.
std::string symbolize_crash_dump(const std::string& dump, symbolize::ModuleSymbolizer& symbolizer);

// The same with a symboliser of its own.
std::string symbolize_crash_dump(const std::string& dump);

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_DUMP_SYMBOLS_H
