/*
 * Copies a crash dump line by line and rewrites only the unsymbolised frame lines that follow a
 * "backtrace:" line. parse_frame_line takes such a line apart, and symbolized_line compares the
 * build ID of the file on disk, turns the file offset into an address, asks the symbolizer for it
 * and splices the answer into the original text. A step that fails leaves the line as it was, so
 * the output differs from the input only where a symbol was found.
 */
#include "tools/ternix/dump_symbols.h"

#include <stdio.h>
#include <stdlib.h>

#include <vector>

namespace ternix {
namespace {

// sizeof counts the terminating NUL too, hence the "- 1" where the length of this mark is added.
constexpr char kBuildIdMark[] = " (BuildId: ";

// What a backtrace line of the host's dump holds.
struct FrameLine {
  bool first = false;  // "#00": the interrupted pc, not a return address
  uint64_t offset = 0;
  size_t path_end = 0;  // where " (BuildId: " starts
  std::string path;
  std::string build_id;  // raw bytes
};

bool parse_hex(const std::string& text, uint64_t* value) {
  // Sixteen hex digits fill a uint64_t exactly, so strtoull cannot overflow. Signs, blanks, a "0x"
  // prefix and upper-case digits, some of which strtoull would take, are refused here.
  if (text.empty() || text.size() > 16 || text.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  *value = strtoull(text.c_str(), nullptr, 16);
  return true;
}

bool raw_bytes(const std::string& hex, std::string* out) {
  if (hex.empty() || hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  out->clear();
  // Each pair of digits makes one byte: "0fa0" becomes the two bytes 0x0f and 0xa0.
  for (size_t i = 0; i < hex.size(); i += 2) out->push_back(static_cast<char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  return true;
}

// "      #NN pc OFFSET  /path (BuildId: HEX)..." with nothing symbolised yet.
bool parse_frame_line(const std::string& line, FrameLine* out) {
  const size_t hash = line.find_first_not_of(' ');
  if (hash == std::string::npos || line[hash] != '#') return false;
  const size_t pc = line.find(" pc ", hash);
  if (pc == std::string::npos) return false;
  // The blank is part of the comparison, so only a frame number of exactly "00" counts.
  out->first = line.compare(hash, 4, "#00 ") == 0;
  const size_t offset_at = pc + 4;
  // Two blanks end the offset; a single one would land inside the text given to parse_hex, which
  // refuses it.
  const size_t path_at = line.find("  ", offset_at);
  if (path_at == std::string::npos || !parse_hex(line.substr(offset_at, path_at - offset_at), &out->offset)) return false;
  out->path_end = line.find(kBuildIdMark, path_at);
  if (out->path_end == std::string::npos) return false;
  out->path = line.substr(path_at + 2, out->path_end - path_at - 2);
  if (out->path.empty() || out->path[0] != '/' || out->path.back() == ')') return false;  // ")": symbolised already
  const size_t id_at = out->path_end + sizeof kBuildIdMark - 1;
  const size_t id_end = line.find(')', id_at);
  return id_end != std::string::npos && raw_bytes(line.substr(id_at, id_end - id_at), &out->build_id);
}

std::string hex_text(uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string file_line(const symbolize::SourceFrame& frame) {
  return frame.file.empty() ? "" : " " + frame.file + ":" + std::to_string(frame.line);
}

// The line with the function and offset after the path and file:line at
// the end, then the inlined functions under it; the line as it was when
// nothing is known.
std::string symbolized_line(const std::string& line, const FrameLine& f, symbolize::ModuleSymbolizer& symbolizer) {
  std::string on_disk;
  uint64_t address = 0;
  // The offset means an address only in the file the dump names.
  if (!symbolize::file_build_id(f.path, &on_disk) || on_disk != f.build_id ||
      !symbolize::file_offset_address(f.path, f.offset, &address))
    return line;
  // A return address lies behind its call, so the symbolizer is told for every frame but #00.
  const symbolize::Symbolized s = symbolizer.symbolize(f.path, f.build_id, address, !f.first);
  if (s.frames.empty()) return line;
  // The last frame is the function printed on the line itself; those before it are listed as
  // inlined.
  const symbolize::SourceFrame& outer = s.frames.back();
  std::string function = " (" + (outer.function.empty() ? std::string("??") : outer.function);
  if (s.has_symbol_offset) function += "+" + hex_text(s.symbol_offset);
  function += ")";
  std::string out = line.substr(0, f.path_end) + function + line.substr(f.path_end) + file_line(outer);
  // The extra four blanks skip "#NN ": with "#" in column 6, "inlined:" starts in column 10, under
  // "pc".
  const size_t indent = line.find('#');
  for (size_t i = 0; i + 1 < s.frames.size(); ++i) {
    const symbolize::SourceFrame& inlined = s.frames[i];
    out += "\n" + std::string(indent + 4, ' ') + "inlined: " +
           (inlined.function.empty() ? std::string("??") : inlined.function) + file_line(inlined);
  }
  return out;
}

}  // namespace

std::string symbolize_crash_dump(const std::string& dump, symbolize::ModuleSymbolizer& symbolizer) {
  std::string out;
  // Stays set to the end of the dump; later sections pass through unchanged because their lines do
  // not parse as frames.
  bool in_backtrace = false;
  size_t at = 0;
  while (at < dump.size()) {
    size_t end = dump.find('\n', at);
    const bool has_newline = end != std::string::npos;
    if (!has_newline) end = dump.size();
    const std::string line = dump.substr(at, end - at);
    FrameLine frame;
    if (line == "backtrace:") {
      in_backtrace = true;
      out += line;
    } else if (in_backtrace && parse_frame_line(line, &frame)) {
      out += symbolized_line(line, frame, symbolizer);
    } else {
      out += line;
    }
    if (has_newline) out += '\n';
    // For a last line without a newline this is one past the size, which ends the loop, and no
    // newline is added.
    at = end + 1;
  }
  return out;
}

std::string symbolize_crash_dump(const std::string& dump) {
  symbolize::ModuleSymbolizer symbolizer;
  return symbolize_crash_dump(dump, symbolizer);
}

}  // namespace ternix
