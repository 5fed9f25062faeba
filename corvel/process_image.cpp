/*
 * Describes the running process for a heap profile from /proc, the program name and the program
 * headers the loader reports. The two public functions share helpers but no state, so each call
 * reads its sources afresh. The module list is built by a callback that dl_iterate_phdr runs once
 * per loaded object. A /proc source that cannot be opened leaves its field empty or zero instead
 * of failing the call.
 */
#include "corvel/process_image.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/bionic.h"

namespace {

// A whole small file of /proc (no size known beforehand).
std::string read_proc_file(const char* path) {
  std::string text;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  // The cap is tested before a chunk is appended, so the text can pass 1 MiB by less than one
  // chunk. A read error ends the loop like end of file, and what came before it is returned.
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0 && text.size() < (1u << 20)) text.append(chunk, size_t(n));
  close(fd);
  return text;
}

std::string executable_path() {
  char path[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// Start of the process in microseconds since the epoch: its start in clock
// ticks after boot (/proc/self/stat, field 22) plus the boot time.
uint64_t process_start_us() {
  const std::string stat = read_proc_file("/proc/self/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  // Fields after the command name, which may hold blanks and parentheses.
  const char* p = stat.c_str() + paren + 1;
  unsigned long long start_ticks = 0;
  // The first field after the parenthesis is number 3, hence the start of the count.
  for (int field = 3; field <= 22 && *p; ++field) {
    while (*p == ' ') ++p;
    if (field == 22) start_ticks = strtoull(p, nullptr, 10);
    while (*p && *p != ' ') ++p;
  }
  const std::string all = read_proc_file("/proc/stat");
  // The leading newline ties the match to the start of a line; the 7 added below is the length of
  // this search text.
  const size_t btime = all.find("\nbtime ");
  if (btime == std::string::npos) return 0;
  const unsigned long long boot_s = strtoull(all.c_str() + btime + 7, nullptr, 10);
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return 0;
  // With a boot time of 1000 s, 250 start ticks and 100 ticks per second this gives 1002500000.
  // Multiplying before dividing keeps the fraction of a second.
  return boot_s * 1000000ull + start_ticks * 1000000ull / static_cast<unsigned long long>(ticks);
}

// The GNU build ID among a module's mapped notes.
std::string build_id_of(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    const char* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      const ElfW(Nhdr)* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
      // Name and descriptor are each padded to 4 bytes in the mapping: a 5-byte descriptor takes
      // up 8.
      const size_t name_size = (note->n_namesz + 3) & ~size_t(3);
      const size_t desc_size = (note->n_descsz + 3) & ~size_t(3);
      const char* name = p + sizeof(ElfW(Nhdr));
      const char* desc = name + name_size;
      // A note that runs past its segment ends the walk of that segment only; the next PT_NOTE is
      // still tried.
      if (desc + desc_size > end) break;
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && memcmp(name, "GNU", 4) == 0) {
        // The raw bytes of the ID, not hex text, without the padding.
        return std::string(desc, note->n_descsz);
      }
      p = desc + desc_size;
    }
  }
  return std::string();
}

int add_module(dl_phdr_info* info, size_t, void* data) {
  auto* modules = static_cast<std::vector<heapprof::Module>*>(data);
  heapprof::Module m;
  uint64_t low = ~0ull, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    low = std::min<uint64_t>(low, ph.p_vaddr);
    high = std::max<uint64_t>(high, ph.p_vaddr + ph.p_memsz);
  }
  // No PT_LOAD with an end above 0: the object has no range to report and is left out. Returning 0
  // lets the iteration go on.
  if (high == 0) return 0;
  m.bias = info->dlpi_addr;
  m.start = info->dlpi_addr + low;
  m.end = info->dlpi_addr + high;
  // The loader may give the main program an empty name, so its path comes from /proc instead. Only
  // the first module recorded can qualify; a later unnamed one keeps an empty path.
  const bool main_program = modules->empty() && (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0');
  m.path = main_program ? executable_path() : (info->dlpi_name ? info->dlpi_name : "");
  m.build_id = build_id_of(info);
  modules->push_back(std::move(m));
  return 0;
}

}  // namespace

std::vector<heapprof::Module> corvel_loaded_modules() {
  std::vector<heapprof::Module> modules;
  dl_iterate_phdr(add_module, &modules);
  return modules;
}

heapprof::ProfileHead corvel_profile_head() {
  heapprof::ProfileHead head;
  head.pid = getpid();
  head.process_start_us = process_start_us();
  const char* name = getprogname();
  head.progname = name ? name : "";
  head.executable = executable_path();
  const std::string cmdline = read_proc_file("/proc/self/cmdline");
  // Arguments are separated by NULs, so an empty argument is kept: "a", NUL, NUL, "b", NUL gives
  // "a", "" and "b". The last NUL adds no extra entry, and a last argument without one runs to the
  // end of the text.
  for (size_t at = 0; at < cmdline.size();) {
    size_t nul = cmdline.find('\0', at);
    if (nul == std::string::npos) nul = cmdline.size();
    head.argv.push_back(cmdline.substr(at, nul - at));
    at = nul + 1;
  }
  return head;
}
