// The two ways a program aborts with a message that only stderr would keep:
// a failed assert() and an uncaught C++ exception (std::terminate). Both
// set the abort message first, so the crash dump and the stored report say
// what happened; then glibc's and libstdc++'s own code runs as it would
// without us, printing the same text to stderr and aborting.
//
// Neither path runs in a signal handler. They format into stack buffers;
// the terminate path may allocate (the C++ runtime does there anyway).
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cxxabi.h>
#include <exception>
#include <typeinfo>

#include "platform/bionic.h"
#include "platform/export.h"

extern "C" char* __progname;

namespace {

using AssertFail = void (*)(const char*, const char*, unsigned, const char*);
using AssertPerrorFail = void (*)(int, const char*, unsigned, const char*);
using SetTerminate = std::terminate_handler (*)(std::terminate_handler) noexcept;

template <typename Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// "prog: file:line: function: " as glibc prints it before the reason.
int format_location(char* out, size_t size, const char* file, unsigned line, const char* function) {
  const char* program = __progname != nullptr ? __progname : "";
  return snprintf(out, size, "%s%s%s:%u: %s%s", program, program[0] ? ": " : "", file, line,
                  function ? function : "", function ? ": " : "");
}

// The C++ runtime's handler that the program's terminate goes to; ours
// stands in front of it and records the exception first.
std::atomic<std::terminate_handler> g_next_terminate{nullptr};

void record_uncaught_exception() {
  char message[1024];
  std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    android_set_abort_message("terminate called without an active exception");
    return;
  }
  int status = -1;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  const char* type_name = status == 0 && demangled != nullptr ? demangled : type->name();
  int used = snprintf(message, sizeof message, "terminate called after throwing an instance of '%s'", type_name);
  free(demangled);
  try {
    throw;
  } catch (const std::exception& e) {
    if (used >= 0 && static_cast<size_t>(used) < sizeof message) {
      snprintf(message + used, sizeof message - used, "\n  what():  %s", e.what());
    }
  } catch (...) {
  }
  android_set_abort_message(message);
}

[[noreturn]] void recording_terminate() {
  record_uncaught_exception();
  std::terminate_handler next = g_next_terminate.load(std::memory_order_acquire);
  if (next != nullptr && next != recording_terminate) next();
  abort();
}

SetTerminate real_set_terminate() {
  static SetTerminate real = next_definition<SetTerminate>("_ZSt13set_terminatePFvvE");
  return real;
}

}  // namespace

// The program's handler and the C++ runtime's default stay the ones that
// run (with their output); ours only records the exception before them.
__attribute__((constructor(102))) static void ternix_install_terminate_recorder() {
  SetTerminate set = real_set_terminate();
  if (set == nullptr) return;
  g_next_terminate.store(set(recording_terminate), std::memory_order_release);
}

namespace std {

// A program that installs a terminate handler of its own gets it called
// (after ours has recorded the exception), and gets back what it would
// have had without us. get_terminate stays the C++ runtime's: __cxa_throw
// keeps its answer in every exception, and that must be our recorder.
TERNIX_EXPORT terminate_handler set_terminate(terminate_handler handler) noexcept {
  if (real_set_terminate() == nullptr) return nullptr;
  return g_next_terminate.exchange(handler, std::memory_order_acq_rel);
}

}  // namespace std

extern "C" {

TERNIX_EXPORT [[noreturn]] void __assert_fail(const char* assertion, const char* file, unsigned line,
                                              const char* function) {
  char message[1024];
  int used = format_location(message, sizeof message, file, line, function);
  if (used >= 0 && static_cast<size_t>(used) < sizeof message) {
    snprintf(message + used, sizeof message - used, "Assertion `%s' failed.", assertion);
  }
  android_set_abort_message(message);
  static AssertFail real = next_definition<AssertFail>("__assert_fail");
  if (real != nullptr) real(assertion, file, line, function);
  fprintf(stderr, "%s\n", message);
  abort();
}

TERNIX_EXPORT [[noreturn]] void __assert_perror_fail(int errnum, const char* file, unsigned line,
                                                     const char* function) {
  char message[1024];
  int used = format_location(message, sizeof message, file, line, function);
  if (used >= 0 && static_cast<size_t>(used) < sizeof message) {
    snprintf(message + used, sizeof message - used, "Unexpected error: %s.", strerror(errnum));
  }
  android_set_abort_message(message);
  static AssertPerrorFail real = next_definition<AssertPerrorFail>("__assert_perror_fail");
  if (real != nullptr) real(errnum, file, line, function);
  fprintf(stderr, "%s\n", message);
  abort();
}

}  // extern "C"
