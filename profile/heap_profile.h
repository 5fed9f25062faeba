// The structured heap profile: what corvel sends beside each heap report,
// at a level of its own on the report channel, and what the ternix command
// reads back. A compact binary form of every live stack (bytes, blocks,
// creation time, return addresses as module + offset) with the process's
// module table, so the stacks can be symbolised outside the process.
//
// Form, version 1 (integers are unsigned LEB128 varints unless said;
// a string is a varint length and its bytes):
//   "TXHP" | version byte
//   time_us | pid | process_start_us | now_seconds
//   progname | executable | argc, argc x argument
//   total_bytes | total_blocks | stacks_total        (over every live stack)
//   module count, each: path | build ID (raw bytes) | bias | start | end
//   location count, each: module index + 1 (0: in no module) | offset
//   stack count, each: key (8 bytes, little-endian) | bytes | blocks |
//                      stamp | depth, depth x location index
// A location's offset is the return address minus its module's load bias
// (the ELF virtual address), or the address itself when no module holds
// it. Stacks come largest first; a profile that would exceed the channel's
// limit leaves the smallest out (stacks_total counts them all).
#ifndef TERNIX_PROFILE_HEAP_PROFILE_H
#define TERNIX_PROFILE_HEAP_PROFILE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace heapprof {

// The report channel's level of a heap profile (4 host notices, 5 lines,
// 6 heap report, 7 crash dump).
constexpr int kProfileLevel = 8;
constexpr uint32_t kNoModule = 0xffffffffu;

struct Module {
  std::string path;
  std::string build_id;  // raw bytes of the GNU build ID note; empty when none
  uint64_t bias = 0;     // load bias: run-time address minus ELF virtual address
  uint64_t start = 0;    // first mapped byte of the module's loadable segments
  uint64_t end = 0;      // one past the last
};

struct Location {
  uint32_t module = kNoModule;  // index into modules
  uint64_t offset = 0;          // ELF virtual address in the module, or the address
};

struct Stack {
  uint64_t key = 0;
  uint64_t bytes = 0;
  uint64_t blocks = 0;
  uint32_t stamp = 0;              // creation, wall-clock seconds
  std::vector<uint32_t> frames;    // location indices, innermost first
};

struct Profile {
  uint64_t time_us = 0;
  int pid = 0;
  uint64_t process_start_us = 0;
  uint32_t now_seconds = 0;        // the clock the stamps are read against
  std::string progname;
  std::string executable;
  std::vector<std::string> argv;
  uint64_t total_bytes = 0;
  uint64_t total_blocks = 0;
  uint64_t stacks_total = 0;
  std::vector<Module> modules;
  std::vector<Location> locations;
  std::vector<Stack> stacks;
};

// Lower-case hexadecimal of a build ID's bytes.
std::string hex_of(const std::string& bytes);

// Decodes a profile. Every count and length is checked against what the
// input can hold; false with `*error` set on anything malformed.
bool decode_profile(const void* data, size_t size, Profile* out, std::string* error);

// One live stack as the tracker hands it to the writer.
struct RawStack {
  uint64_t key;
  uint32_t bytes;
  uint32_t blocks;
  uint32_t stamp;
  uint32_t depth;
  const uint64_t* ret;  // `depth` return addresses, innermost first
};

// Header fields of a profile being written.
struct ProfileHead {
  uint64_t time_us = 0;
  int pid = 0;
  uint64_t process_start_us = 0;
  uint32_t now_seconds = 0;
  std::string progname;
  std::string executable;
  std::vector<std::string> argv;
};

// Encodes `stacks` (any order) with `modules` into the form above, at most
// `budget` bytes (stacks beyond it, the smallest, are left out). Allocates.
std::string encode_profile(const ProfileHead& head, const std::vector<Module>& modules,
                           const std::vector<RawStack>& stacks, size_t budget);

}  // namespace heapprof

#endif  // TERNIX_PROFILE_HEAP_PROFILE_H
