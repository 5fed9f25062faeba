#include "symbolize/module_symbolizer.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "profile/heap_profile.h"

namespace symbolize {

struct ModuleSymbolizer::Module {
  Dwfl* dwfl = nullptr;
  Dwfl_Module* module = nullptr;
  ModuleState state = ModuleState::kOk;
  std::string note;
  ~Module() {
    if (dwfl != nullptr) dwfl_end(dwfl);
  }
};

namespace {

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (out == nullptr) return name;
  std::string text(out);
  free(out);
  return text;
}

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::vector<std::string> split_dirs(const std::string& path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t colon = path.find(':', at);
    if (colon == std::string::npos) colon = path.size();
    if (colon > at) out.push_back(path.substr(at, colon - at));
    at = colon + 1;
  }
  return out;
}

// DIR/.build-id/NN/REST.debug for a build ID, in the first debug directory
// that has it.
std::string debug_file_by_build_id(const std::string& debug_path, const std::string& build_id) {
  if (build_id.size() < 2) return "";
  const std::string hex = heapprof::hex_of(build_id);
  for (const std::string& dir : split_dirs(debug_path)) {
    if (dir[0] != '/') continue;
    const std::string candidate = dir + "/.build-id/" + hex.substr(0, 2) + "/" + hex.substr(2) + ".debug";
    if (exists(candidate)) return candidate;
  }
  return "";
}

// The declaration a function DIE stands for: through its abstract origin
// (an inlined or out-of-line instance) and its declaration attribute (a definition
// outside its class), boundedly.
Dwarf_Die declaration_of(Dwarf_Die* die) {
  Dwarf_Die current = *die;
  for (int hop = 0; hop < 8; ++hop) {
    Dwarf_Attribute attr;
    Dwarf_Die next;
    if (dwarf_attr(&current, DW_AT_abstract_origin, &attr) == nullptr &&
        dwarf_attr(&current, DW_AT_specification, &attr) == nullptr) {
      break;
    }
    if (dwarf_formref_die(&attr, &next) == nullptr) break;
    current = next;
  }
  return current;
}

// The namespaces and classes that hold a declaration, outermost first, as
// "a::b::".
std::string enclosing_scopes(Dwarf_Die* declaration) {
  Dwarf_Die* scopes = nullptr;
  const int n = dwarf_getscopes_die(declaration, &scopes);
  std::string prefix;
  for (int i = n - 1; i >= 1; --i) {
    const int tag = dwarf_tag(&scopes[i]);
    if (tag != DW_TAG_namespace && tag != DW_TAG_class_type && tag != DW_TAG_structure_type &&
        tag != DW_TAG_union_type) {
      continue;
    }
    const char* name = dwarf_diename(&scopes[i]);
    prefix += std::string(name != nullptr ? name : "(anonymous namespace)") + "::";
  }
  free(scopes);
  return prefix;
}

// The function a DWARF scope names: its linkage name demangled (full name
// with parameter types), else its plain name inside its namespaces and
// classes.
std::string die_function(Dwarf_Die* die) {
  Dwarf_Attribute attr;
  const char* name = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_linkage_name, &attr));
  if (name == nullptr) name = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attr));
  if (name != nullptr) return demangle(name);
  name = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_name, &attr));
  if (name == nullptr) return "";
  Dwarf_Die declaration = declaration_of(die);
  return enclosing_scopes(&declaration) + name;
}

// Where an inlined function was called from: the caller's file and line.
void call_site(Dwarf_Die* cu, Dwarf_Die* inlined, std::string* file, int* line) {
  file->clear();
  *line = 0;
  Dwarf_Attribute attr;
  Dwarf_Word value;
  if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_file, &attr), &value) == 0) {
    Dwarf_Files* files;
    size_t count;
    if (dwarf_getsrcfiles(cu, &files, &count) == 0 && value < count) {
      const char* name = dwarf_filesrc(files, value, nullptr, nullptr);
      if (name != nullptr) *file = name;
    }
  }
  if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attr), &value) == 0) *line = static_cast<int>(value);
}

bool is_function(Dwarf_Die* die) {
  const int tag = dwarf_tag(die);
  return tag == DW_TAG_inlined_subroutine || tag == DW_TAG_subprogram;
}

// The innermost function scope among `count` scopes from `first` on.
bool first_function(Dwarf_Die* scopes, int count, int first, Dwarf_Die* out) {
  for (int i = first; i < count; ++i) {
    if (is_function(&scopes[i])) {
      *out = scopes[i];
      return true;
    }
  }
  return false;
}

// The functions at an address, innermost inlined one first: each inlined
// instance is at the line of the address (or of the call it holds), its
// caller at the instance's call site.
std::vector<SourceFrame> dwarf_frames(Dwfl_Module* module, Dwarf_Addr address, const std::string& file, int line) {
  std::vector<SourceFrame> frames;
  Dwarf_Addr bias = 0;
  Dwarf_Die* cu = dwfl_module_addrdie(module, address, &bias);
  if (cu == nullptr) return frames;
  Dwarf_Die* scopes = nullptr;
  const int count = dwarf_getscopes(cu, address - bias, &scopes);
  Dwarf_Die die;
  bool found = count > 0 && first_function(scopes, count, 0, &die);
  free(scopes);
  std::string at_file = file;
  int at_line = line;
  // Bounded: a damaged chain of scopes must not loop.
  for (int depth = 0; found && depth < 64; ++depth) {
    SourceFrame frame;
    frame.function = die_function(&die);
    frame.file = at_file;
    frame.line = at_line;
    frame.inlined = dwarf_tag(&die) == DW_TAG_inlined_subroutine;
    frames.push_back(frame);
    if (!frame.inlined) break;
    call_site(cu, &die, &at_file, &at_line);
    // The scopes that hold this instance lead to its caller (those that
    // dwarf_getscopes gives after it are the inlined function's own).
    Dwarf_Die* outer = nullptr;
    const int n = dwarf_getscopes_die(&die, &outer);
    found = n > 1 && first_function(outer, n, 1, &die);
    free(outer);
  }
  return frames;
}

const Dwfl_Callbacks* callbacks_with(char** debug_path) {
  static Dwfl_Callbacks callbacks;
  callbacks.find_elf = dwfl_build_id_find_elf;
  callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
  callbacks.section_address = dwfl_offline_section_address;
  callbacks.debuginfo_path = debug_path;
  return &callbacks;
}

}  // namespace

bool file_build_id(const std::string& path, std::string* build_id) {
  build_id->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  elf_version(EV_CURRENT);
  Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  bool ok = elf != nullptr && elf_kind(elf) == ELF_K_ELF;
  if (ok) {
    const void* bytes = nullptr;
    ssize_t size = dwelf_elf_gnu_build_id(elf, &bytes);
    if (size > 0) build_id->assign(static_cast<const char*>(bytes), static_cast<size_t>(size));
  }
  if (elf != nullptr) elf_end(elf);
  close(fd);
  return ok;
}

bool file_offset_address(const std::string& path, uint64_t offset, uint64_t* address) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  elf_version(EV_CURRENT);
  Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  size_t count = 0;
  bool found = false;
  if (elf != nullptr && elf_kind(elf) == ELF_K_ELF && elf_getphdrnum(elf, &count) == 0) {
    for (size_t i = 0; i < count && !found; ++i) {
      GElf_Phdr ph;
      if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr || ph.p_type != PT_LOAD) continue;
      if (offset < ph.p_offset || offset - ph.p_offset >= ph.p_filesz) continue;
      *address = offset - ph.p_offset + ph.p_vaddr;
      found = true;
    }
  }
  if (elf != nullptr) elf_end(elf);
  close(fd);
  return found;
}

ModuleSymbolizer::ModuleSymbolizer(const std::vector<std::string>& debug_dirs) {
  if (debug_dirs.empty()) {
    debug_path_ = ":.debug:/usr/lib/debug";
  } else {
    debug_path_ = ":.debug";
    for (const std::string& dir : debug_dirs) debug_path_ += ":" + dir;
  }
}

ModuleSymbolizer::~ModuleSymbolizer() = default;

ModuleSymbolizer::Module* ModuleSymbolizer::module_for(const std::string& path, const std::string& build_id) {
  auto key = std::make_pair(path, build_id);
  auto found = modules_.find(key);
  if (found != modules_.end()) return found->second.get();
  auto made = std::make_unique<Module>();
  Module* m = made.get();
  modules_.emplace(key, std::move(made));

  std::string on_disk;
  const bool readable = !path.empty() && path[0] == '/' && file_build_id(path, &on_disk);
  std::string file = path;
  if (!readable) {
    m->state = ModuleState::kMissing;
    m->note = "module not found";
  } else if (on_disk != build_id) {
    m->state = ModuleState::kChanged;
    m->note = "module changed on disk since the run (build ID " +
              (build_id.empty() ? std::string("none") : heapprof::hex_of(build_id)) + " then, " +
              (on_disk.empty() ? std::string("none") : heapprof::hex_of(on_disk)) + " now)";
  }
  if (m->state != ModuleState::kOk) {
    // The run's build ID may still have its debug file installed.
    file = debug_file_by_build_id(debug_path_, build_id);
    if (file.empty()) return m;
    m->note += "; symbols from its debug file";
  }
  char* debug_path = const_cast<char*>(debug_path_.c_str());
  debug_path_ptr_ = debug_path;
  m->dwfl = dwfl_begin(callbacks_with(&debug_path_ptr_));
  if (m->dwfl == nullptr) return m;
  dwfl_report_begin(m->dwfl);
  const char* base = strrchr(path.c_str(), '/');
  m->module = dwfl_report_elf(m->dwfl, base ? base + 1 : path.c_str(), file.c_str(), -1, 0, false);
  dwfl_report_end(m->dwfl, nullptr, nullptr);
  if (m->module == nullptr && m->note.empty()) m->note = std::string("cannot read it: ") + dwfl_errmsg(-1);
  return m;
}

Symbolized ModuleSymbolizer::symbolize(const std::string& path, const std::string& build_id, uint64_t elf_address,
                                       bool return_address) {
  Symbolized out;
  Module* m = module_for(path, build_id);
  out.state = m->state;
  out.note = m->note;
  if (m->module == nullptr) return out;
  const Dwarf_Addr address = elf_address - (return_address && elf_address > 0 ? 1 : 0);
  std::string file;
  int line = 0;
  if (Dwfl_Line* source = dwfl_module_getsrc(m->module, address)) {
    int lineno = 0;
    const char* name = dwfl_lineinfo(source, nullptr, &lineno, nullptr, nullptr, nullptr);
    if (name != nullptr) file = name;
    line = lineno;
  }
  out.frames = dwarf_frames(m->module, address, file, line);
  // The ELF symbol names the outermost function when DWARF does not (no
  // debug information), or names it in full where DWARF has a plain name.
  GElf_Sym symbol;
  GElf_Off offset = 0;
  const char* symbol_name = dwfl_module_addrinfo(m->module, address, &offset, &symbol, nullptr, nullptr, nullptr);
  if (symbol_name != nullptr) {
    out.has_symbol_offset = true;
    out.symbol_offset = offset + (address != elf_address ? 1 : 0);
  }
  if (out.frames.empty()) {
    if (symbol_name == nullptr && file.empty()) {
      if (out.note.empty()) out.note = "no symbol";
      return out;
    }
    SourceFrame frame;
    frame.function = symbol_name != nullptr ? demangle(symbol_name) : "";
    frame.file = file;
    frame.line = line;
    out.frames.push_back(frame);
  } else if (symbol_name != nullptr && !out.frames.back().inlined) {
    // The symbol's demangled name is the DWARF one with its parameters
    // (and, for a template, its return type before it).
    const std::string full = demangle(symbol_name);
    std::string& name = out.frames.back().function;
    if (!name.empty() && full.size() > name.size() && full.find(name + "(") != std::string::npos) name = full;
  }
  return out;
}

std::string describe(const SourceFrame& frame) {
  std::string text = frame.function.empty() ? "??" : frame.function;
  if (!frame.file.empty()) text += " at " + frame.file + ":" + std::to_string(frame.line);
  if (frame.inlined) text += " (inlined)";
  return text;
}

}  // namespace symbolize
