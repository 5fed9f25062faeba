// Heap profiles for other tools:
//  - pprof: the gzipped protobuf Profile that `go tool pprof` and services
//    ingesting pprof read; sample types inuse_space (bytes) and
//    inuse_objects (count); locations with their mappings (load range,
//    file, build ID) and lines (inlined frames first), functions with file
//    and start line. Written by hand: a handful of messages, varints and
//    length-delimited fields, then zlib's gzip.
//  - folded: "outermost;...;innermost BYTES" lines for flame-graph tools.
//  - json: everything, symbolised, for scripts.
#ifndef TERNIX_TOOLS_TERNIX_PROFILE_EXPORT_H
#define TERNIX_TOOLS_TERNIX_PROFILE_EXPORT_H

#include <string>

#include "profile/heap_profile.h"
#include "tools/ternix/profile_view.h"

namespace ternix {

// The protobuf bytes before compression (tests read them back).
std::string pprof_message(const heapprof::Profile& profile, ProfileSymbols& symbols);
// gzip of `bytes`; false when zlib fails.
bool gzip(const std::string& bytes, std::string* out);

std::string folded_text(const heapprof::Profile& profile, ProfileSymbols& symbols);
std::string json_text(const heapprof::Profile& profile, ProfileSymbols& symbols);

// A JSON string literal of `text` (repaired to UTF-8 first).
std::string json_string(const std::string& text);

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_PROFILE_EXPORT_H
