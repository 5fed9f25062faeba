// A plug-in that, for heap events of one marker size, runs the call-stack
// library the way corvel does: onTrack -> stacktrack_unwind -> a stats
// callback -> a map find -> its callback -> callstack_unwind(7). It writes
// what it saw, one line per event, to the file named by UNWIND_PROBE_OUT:
//   "<key hex> <frame 0 function>|<frame 0 module>|<every frame's function,
//    ';' after each>|<record depth>|<record frame 0 text>"
// Runs inside delivered events, whose heap calls the host does not deliver.
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>

#include "host/callstack.h"
#include "host/malloc_dispatch.h"
#include "platform/export.h"
#include "unwind/tests/probe_marker.h"

namespace {

struct Probe {
  callstack_frame frames[32];
  int count;
  int result;
};

__attribute__((noinline)) void probe_find_callback(Probe* probe) {
  memset(probe->frames, 0, sizeof probe->frames);
  probe->count = 32;
  probe->result = callstack_unwind(7, probe->frames, &probe->count);
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void probe_find(Probe* probe) {
  probe_find_callback(probe);
  asm volatile("" ::: "memory");
}

thread_local Probe* tl_probe;
thread_local uint64_t tl_key;
thread_local uint64_t tl_record_frame0;
thread_local int tl_record_depth;

__attribute__((noinline)) long probe_stats(void* arg) {
  auto* req = static_cast<track_request*>(arg);
  const auto* rec = static_cast<const stacktrack_record*>(req->stack);
  tl_key = rec->key;
  tl_record_frame0 = rec->depth > 0 ? rec->frames[0] : 0;
  tl_record_depth = rec->depth;
  probe_find(tl_probe);
  asm volatile("" ::: "memory");
  return 0;
}

void write_line(const std::string& line) {
  const char* path = getenv("UNWIND_PROBE_OUT");
  if (path == nullptr) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

// UNWIND_PROBE_EVERY=N: the stack records of every Nth other allocation
// are kept (no symbolisation inside the event: the program may hold a lock
// that it needs) and written at exit, one "sample" line, then the frames
// as PrintBacktraceUnwindstack writes them.
bool sampled() {
  static const long every = getenv("UNWIND_PROBE_EVERY") ? atol(getenv("UNWIND_PROBE_EVERY")) : 0;
  static thread_local long seen;
  return every > 0 && ++seen % every == 0;
}

constexpr int kMaxSamples = 64;
stacktrack_record g_samples[kMaxSamples];
std::atomic<int> g_sample_count{0};

long keep_sample(void* arg) {
  const auto* rec = static_cast<const stacktrack_record*>(static_cast<track_request*>(arg)->stack);
  const int i = g_sample_count.fetch_add(1);
  if (i < kMaxSamples) g_samples[i] = *rec;
  return 0;
}

__attribute__((destructor)) void write_samples() {
  malloc_dispatch_disable();  // what symbolising allocates is not an event
  const int n = std::min(g_sample_count.load(), kMaxSamples);
  for (int i = 0; i < n; ++i) {
    std::ostringstream text;
    text << "sample " << g_samples[i].depth << "\n";
    PrintBacktraceUnwindstack(text, g_samples[i].frames, g_samples[i].depth);
    write_line(text.str());
  }
}

}  // namespace

extern "C" TERNIX_EXPORT void malloc_dispatch_onStart(void*) {}

extern "C" TERNIX_EXPORT __attribute__((noinline)) void malloc_dispatch_onTrack(malloc_dispatch_type_t type, void* ptr, ...) {
  if (type != MALLOC_DISPATCH_MALLOC && type != MALLOC_DISPATCH_MEMALIGN) return;
  va_list ap;
  va_start(ap, ptr);
  uint64_t size = va_arg(ap, uint64_t);
  if (type == MALLOC_DISPATCH_MEMALIGN) size = va_arg(ap, uint64_t);
  va_end(ap);
  if (size != kProbeMarkerSize) {  // walked as corvel walks every event
    track_request req{};
    stacktrack_unwind(&req, sampled() ? keep_sample : [](void*) -> long { return 0; });
    return;
  }
  Probe probe{};
  tl_probe = &probe;
  track_request req{};
  req.action = TRACK_ALLOC;
  req.addr = reinterpret_cast<uintptr_t>(ptr);
  req.size = size;
  stacktrack_unwind(&req, probe_stats);
  std::ostringstream record_text;
  PrintBacktraceUnwindstack(record_text, &tl_record_frame0, 1);
  std::ostringstream line;
  std::string functions;
  for (int i = 0; (probe.result & 1) && i < probe.count; ++i) functions += std::string(probe.frames[i].function) + ";";
  line << std::hex << tl_key << ' ' << (probe.result & 1 ? probe.frames[0].function : "(failed)") << '|'
       << probe.frames[0].module << '|' << functions << '|' << std::dec << tl_record_depth << '|'
       << record_text.str();  // ends with its newline
  write_line(line.str());
}

__attribute__((constructor)) static void probe_plugin_ctor() { malloc_dispatch_install(); }
