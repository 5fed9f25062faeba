// What other subcommands use of the heap profile commands.
#ifndef TERNIX_TOOLS_TERNIX_CMD_PROFILES_H
#define TERNIX_TOOLS_TERNIX_CMD_PROFILES_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tools/ternix/store.h"

namespace ternix {

// Opens the database for reading its profiles; false (and why) when it
// has none of their tables.
bool open_profile_store(Store* store, const std::string& db_path, std::string* error);

// The `n` largest stacks of the profile that came with report text
// `message`, symbolised with all frames; empty when it has none.
std::string report_top_stacks(Store& store, int64_t message, size_t n);

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_CMD_PROFILES_H
