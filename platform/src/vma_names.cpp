// The process's mapping-name registry and the prctl interposition that fills
// it: the kernel is asked first; only when it refuses (EINVAL: it cannot name
// anonymous mappings) does the registry take the name.
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/bionic.h"
#include "platform/src/vma_name_registry.h"
#include "platform/src/vma_naming.h"
#include "platform/vma_names.h"

namespace ternix {
namespace {

constinit VmaNameRegistry g_registry;

// The kernel's rules for a mapping name: at most 79 bytes of printable
// ASCII without '[', ']', '\\', '$' and '`'.
bool valid_name(const char* name) {
  int len = 0;
  for (const char* p = name; *p != '\0'; ++p, ++len) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (len == VmaNameRegistry::kNameSize - 1) return false;
    if (c < 0x20 || c > 0x7e || c == '[' || c == ']' || c == '\\' || c == '$' || c == '`') return false;
  }
  return true;
}

long raw_prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5) {
  return syscall(SYS_prctl, option, a2, a3, a4, a5);
}

// The kernel refused: check the request as it would, then record the name.
int record_name(uint64_t start, uint64_t len, const char* name) {
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (start % page != 0) return EINVAL;
  uint64_t rounded = (len + page - 1) / page * page;
  if (rounded < len || start + rounded < start) return EINVAL;
  if (rounded == 0) return 0;
  if (name != nullptr && !valid_name(name)) return EINVAL;
  return g_registry.record(start, start + rounded, name) ? 0 : ENOMEM;
}

void atfork_prepare() { g_registry.lock_for_fork(); }
void atfork_release() { g_registry.unlock_after_fork(); }

__attribute__((constructor(101))) void install_atfork() {
  pthread_atfork(atfork_prepare, atfork_release, atfork_release);
}

}  // namespace

int name_mapping(void* addr, size_t len, const char* name) {
  int saved_errno = errno;
  long result = raw_prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, reinterpret_cast<unsigned long>(addr), len,
                          reinterpret_cast<unsigned long>(name));
  if (result == 0) return 0;
  if (errno != EINVAL) return -1;
  int error = record_name(reinterpret_cast<uint64_t>(addr), len, name);
  if (error != 0) {
    errno = error;
    return -1;
  }
  errno = saved_errno;
  return 0;
}

}  // namespace ternix

TERNIX_EXPORT bool vma_names_record(uint64_t start, uint64_t length, const char* name) {
  if (name == nullptr) return false;
  if (start + length < start) return false;
  return ternix::g_registry.record(start, start + length, name);
}

TERNIX_EXPORT bool vma_names_clear(uint64_t start, uint64_t length) {
  if (start + length < start) return false;
  return ternix::g_registry.record(start, start + length, nullptr);
}

TERNIX_EXPORT int vma_names_overlapping(uint64_t start, uint64_t end, vma_name_range* out, int capacity) {
  if (out == nullptr || capacity <= 0 || start >= end) return 0;
  return ternix::g_registry.overlapping(start, end, out, capacity);
}

// The process's prctl: every option goes to the kernel; a mapping name the
// kernel refuses goes to our registry. The arguments a caller did not pass
// are read as glibc's own wrapper reads them. Async-signal-safe.
extern "C" TERNIX_EXPORT int prctl(int option, ...) __THROW {
  va_list args;
  va_start(args, option);
  unsigned long a2 = va_arg(args, unsigned long);
  unsigned long a3 = va_arg(args, unsigned long);
  unsigned long a4 = va_arg(args, unsigned long);
  unsigned long a5 = va_arg(args, unsigned long);
  va_end(args);
  if (option == PR_SET_VMA && a2 == PR_SET_VMA_ANON_NAME) {
    return ternix::name_mapping(reinterpret_cast<void*>(a3), a4, reinterpret_cast<const char*>(a5));
  }
  return static_cast<int>(ternix::raw_prctl(option, a2, a3, a4, a5));
}
