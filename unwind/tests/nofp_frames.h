// Call chains built without frame pointers (-O2 -fomit-frame-pointer), for
// the walk through such code: outer -> middle -> leaf -> malloc, with two
// call sites of the leaf in the middle frame.
#ifndef TERNIX_UNWIND_TESTS_NOFP_FRAMES_H
#define TERNIX_UNWIND_TESTS_NOFP_FRAMES_H

#include <stddef.h>

extern "C" {
// Allocates `size` bytes from call site `site` (0 or 1) of nofp_middle.
void* nofp_outer(int site, size_t size);
// Writes through p (null: a fault) in a leaf without a frame.
void nofp_fault(volatile int* p);
}

#endif  // TERNIX_UNWIND_TESTS_NOFP_FRAMES_H
