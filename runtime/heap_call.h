// Internal to libternix: what the runtime tells the unwinder about the heap
// call a thread is in.
#ifndef TERNIX_RUNTIME_HEAP_CALL_H
#define TERNIX_RUNTIME_HEAP_CALL_H

#include <stdint.h>

// While a thread is inside one of the host's "ternix_" wrappers delivering an
// event, the wrapper's own frame address (__builtin_frame_address(0)); 0
// otherwise. The frame record there holds the application's frame pointer
// and the return address into the application, so a walk that starts from
// it sees the application's stack only.
extern __thread uintptr_t ternix_heap_call_frame
    __attribute__((tls_model("initial-exec"), visibility("hidden")));

// At the same time, the wrapper's canonical frame address: the stack
// pointer of the application's frame that made the heap call, from which
// the unwind tables find that frame's caller.
extern __thread uintptr_t ternix_heap_call_cfa
    __attribute__((tls_model("initial-exec"), visibility("hidden")));

#endif  // TERNIX_RUNTIME_HEAP_CALL_H
