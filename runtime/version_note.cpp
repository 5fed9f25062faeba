// The version note every library of ternix carries: an ELF note
// ".note.ternix.version" (owner "ternix", type 1) whose text is
// "VERSION COMMIT". `ternix` reads it from the files it preloads, without
// loading them, and refuses a plug-in built from another version.
#include <stdint.h>

#include "ternix_version.h"

namespace {

constexpr char kNoteText[] = TERNIX_VERSION " " TERNIX_COMMIT;

struct VersionNote {
  uint32_t name_size;
  uint32_t text_size;
  uint32_t type;
  char name[8];  // "ternix" and its terminator, padded to 4 bytes
  char text[(sizeof(kNoteText) + 3) / 4 * 4];
};

constexpr VersionNote make_note() {
  VersionNote note{sizeof("ternix"), sizeof(kNoteText), 1, {}, {}};
  for (unsigned i = 0; i < sizeof("ternix"); ++i) note.name[i] = "ternix"[i];
  for (unsigned i = 0; i < sizeof(kNoteText); ++i) note.text[i] = kNoteText[i];
  return note;
}

__attribute__((section(".note.ternix.version"), aligned(4), used)) const VersionNote kVersionNote = make_note();

}  // namespace
