/*
 * Reads the version note of an ELF file through libelf and compares it with the version built into
 * this tool. check_library_version calls read_library_version, which opens the file, lets
 * find_note walk the section headers and note_text pick the note, then splits the text at its
 * first blank.
 */
#include "tools/ternix/lib_version.h"

#include <fcntl.h>
#include <gelf.h>
#include <string.h>
#include <unistd.h>

#include "ternix_version.h"

namespace ternix {
namespace {

constexpr char kNoteSection[] = ".note.ternix.version";
constexpr char kNoteOwner[] = "ternix";

// Finds our note in one SHT_NOTE section's data.
bool note_text(Elf_Data* data, std::string* text) {
  GElf_Nhdr header;
  size_t name_at = 0, text_at = 0;
  // gelf_getnote returns the offset of the next note and 0 when there is none, so `at` is both
  // cursor and end test.
  for (size_t at = 0; (at = gelf_getnote(data, at, &header, &name_at, &text_at)) > 0;) {
    const char* bytes = static_cast<const char*>(data->d_buf);
    // A note's name size includes its NUL, as sizeof does: 7 for "ternix". Comparing sizes first
    // keeps memcmp within the name.
    if (header.n_namesz != sizeof(kNoteOwner) || memcmp(bytes + name_at, kNoteOwner, sizeof(kNoteOwner)) != 0) {
      continue;
    }
    // The text ends at a NUL or at the note's size, whichever comes first, so it need not be
    // terminated.
    text->assign(bytes + text_at, strnlen(bytes + text_at, header.n_descsz));
    return true;
  }
  return false;
}

bool find_note(Elf* elf, std::string* text) {
  size_t names = 0;
  if (elf_getshdrstrndx(elf, &names) != 0) return false;
  for (Elf_Scn* section = elf_nextscn(elf, nullptr); section; section = elf_nextscn(elf, section)) {
    GElf_Shdr header;
    if (!gelf_getshdr(section, &header) || header.sh_type != SHT_NOTE) continue;
    const char* name = elf_strptr(elf, names, header.sh_name);
    if (!name || strcmp(name, kNoteSection) != 0) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data && note_text(data, text)) return true;
  }
  return false;
}

}  // namespace

const char* tool_version() { return TERNIX_VERSION; }
const char* tool_commit() { return TERNIX_COMMIT; }

bool read_library_version(const std::string& path, std::string* version, std::string* commit,
                          std::string* error) {
  // libelf requires this call before elf_begin.
  elf_version(EV_CURRENT);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  std::string text;
  // find_note copies the text, so it outlives elf_end below.
  const bool found = elf && elf_kind(elf) == ELF_K_ELF && find_note(elf, &text);
  if (elf) elf_end(elf);
  close(fd);
  if (!found) {
    *error = path + " carries no ternix version (not a library of ternix, or one older than 0.1.0)";
    return false;
  }
  // "1.2.0 4f2a" gives version "1.2.0" and commit "4f2a"; without a blank the whole text is the
  // version.
  const size_t blank = text.find(' ');
  *version = text.substr(0, blank);
  *commit = blank == std::string::npos ? "" : text.substr(blank + 1);
  return true;
}

bool check_library_version(const std::string& path, std::string* error) {
  std::string version, commit;
  if (!read_library_version(path, &version, &commit, error)) {
    *error += "; this ternix is " + std::string(tool_version());
    return false;
  }
  // Only the versions decide; the commits merely appear in the message.
  if (version == tool_version()) return true;
  *error = path + " is version " + version + " (commit " + commit + "), but this ternix is " + tool_version() +
           " (commit " + tool_commit() + "); use the libraries that came with this ternix, or point TERNIX_LIB_DIR at them";
  return false;
}

}  // namespace ternix
