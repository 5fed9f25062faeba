// System properties, read from a property file: one "name=value" a line
// (no blanks around '=': they would belong to the name or the value),
// '#' starts a comment line, the last definition wins. The file is TERNIX_PROPERTY_FILE, or by default
// $XDG_CONFIG_HOME/ternix/properties (~/.config/ternix/properties).
// A missing or unreadable file reads as every property unset; so does a
// file another user could write (group- or world-writable, or owned by
// someone other than us and root), with one warning on the log.
#ifndef TERNIX_PLATFORM_PROPERTIES_H
#define TERNIX_PLATFORM_PROPERTIES_H

#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Copies the value of `key` (or `default_value` when unset or empty) into
// `value`, which holds PROP_VALUE_MAX bytes; longer values are cut to 91
// characters. Returns the length copied. Reads the file on every call: no
// heap allocation, no lock; async-signal-safe apart from getenv.
TERNIX_EXPORT int property_get(const char* key, char* value, const char* default_value);

// Writes or replaces `key` in the property file (for the ternix tool): the
// file is rewritten through a temporary file and rename (a new file is
// 0600, an existing one keeps its mode without group and world write). The
// folder of TERNIX_PROPERTY_FILE must exist (ENOENT); the missing folders
// of the default file are made 0700. Setters take turns with flock on the
// file's directory. Rejects (EINVAL) an empty key, one with '=', '\n' or
// '\r' or starting with '#', and a value with '\n' or '\r'. Returns 0, or
// -1 with errno set. Allocates; not for signal handlers.
TERNIX_EXPORT int property_set(const char* key, const char* value);

#ifdef __cplusplus
}
#endif

#endif  // TERNIX_PLATFORM_PROPERTIES_H
