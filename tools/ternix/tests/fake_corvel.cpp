// A stand-in with corvel's file name and its first act at load time: block
// signals 50 and 51 in the loading thread. It never takes them, so a
// process with it loaded keeps such a request pending, as a real corvel
// does before its capture thread starts.
#include <signal.h>

__attribute__((constructor)) static void block_corvel_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, 50);
  sigaddset(&signals, 51);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}
