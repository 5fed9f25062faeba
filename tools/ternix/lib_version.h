// The version note of ternix's libraries (".note.ternix.version", text
// "VERSION COMMIT"), read from the file without loading it.
#ifndef TERNIX_TOOLS_LIB_VERSION_H
#define TERNIX_TOOLS_LIB_VERSION_H

#include <string>

namespace ternix {

// This build's version and commit.
const char* tool_version();
const char* tool_commit();

// Reads the note of the ELF file at `path` into *version and *commit.
// False with *error when the file cannot be read or carries no note.
bool read_library_version(const std::string& path, std::string* version, std::string* commit,
                          std::string* error);

// True when the library at `path` was built from this version of ternix;
// otherwise false with a message for the user in *error.
bool check_library_version(const std::string& path, std::string* error);

}  // namespace ternix

#endif  // TERNIX_TOOLS_LIB_VERSION_H
