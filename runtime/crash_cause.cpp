// The crash cause a plug-in sets for the dump's head. A static buffer
// published through one atomic pointer: no heap, no lock, signal-safe.
#include "host/crash_cause.h"

#include <string.h>

#include <atomic>

#include "platform/src/text_util.h"

namespace {

char g_cause[kCrashCauseBytes];
std::atomic<const char*> g_published{nullptr};

}  // namespace

extern "C" TERNIX_EXPORT void crash_set_cause(const char* text) {
  g_published.store(nullptr, std::memory_order_release);
  if (text == nullptr) return;
  size_t len = strnlen(text, kCrashCauseBytes);
  len = ternix::text::utf8_cut(text, len, kCrashCauseBytes - 1);
  memcpy(g_cause, text, len);
  g_cause[len] = '\0';
  g_published.store(g_cause, std::memory_order_release);
}

extern "C" TERNIX_EXPORT const char* crash_get_cause(void) { return g_published.load(std::memory_order_acquire); }
