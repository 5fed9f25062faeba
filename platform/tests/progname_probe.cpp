// Prints the names this program is identified by, for the program-name
// tests: "getprogname=NAME", then "callback=NAME same-thread during-call".
#include <pthread.h>
#include <stdio.h>

#include "host/program_identify.h"
#include "platform/bionic.h"

namespace {
pthread_t g_caller;
bool g_in_call = false;
bool g_called = false;

void on_name(const char* name) {
  g_called = true;
  printf("callback=%s %s %s\n", name, pthread_equal(pthread_self(), g_caller) ? "same-thread" : "other-thread",
         g_in_call ? "during-call" : "after-call");
}
}  // namespace

int main() {
  printf("getprogname=%s\n", getprogname());
  g_caller = pthread_self();
  g_in_call = true;
  int result = soload_program_identify(on_name);
  g_in_call = false;
  printf("result=%d called=%d\n", result, g_called ? 1 : 0);
  return 0;
}
