// The abort message: the first message set wins; it lives in a mapping of
// its own (named "abort message"), sized to the text and cut at 64 KiB, so
// a broken heap cannot take it along. Async-signal-safe: one atomic claim,
// mmap, memcpy.
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "platform/bionic.h"
#include "platform/src/text_util.h"
#include "platform/src/vma_naming.h"

namespace {

constexpr size_t kMaxAbortMessage = 64 * 1024 - 1;

std::atomic<bool> g_claimed{false};
std::atomic<const char*> g_message{nullptr};
char g_fallback[4096];  // when no mapping can be had

}  // namespace

extern "C" TERNIX_EXPORT void android_set_abort_message(const char* msg) {
  if (msg == nullptr) return;
  if (g_claimed.exchange(true, std::memory_order_acq_rel)) return;  // the first message stays
  size_t len = strnlen(msg, kMaxAbortMessage + 1);
  len = ternix::text::utf8_cut(msg, len, kMaxAbortMessage);
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t size = (len + 1 + page - 1) / page * page;
  char* area = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (area == MAP_FAILED) {
    area = g_fallback;
    len = ternix::text::utf8_cut(msg, len, sizeof g_fallback - 1);
  } else {
    ternix::name_mapping(area, size, "abort message");
  }
  memcpy(area, msg, len);
  area[len] = '\0';
  g_message.store(area, std::memory_order_release);
}

extern "C" TERNIX_EXPORT const char* android_get_abort_message(void) {
  return g_message.load(std::memory_order_acquire);
}
