// glibc's own allocator entry points, which serve every heap call the host
// intercepts. They bypass symbol interposition, so calling them never comes
// back into our wrappers. They never throw (so the entries can jump to them).
#ifndef TERNIX_RUNTIME_REAL_ALLOC_H
#define TERNIX_RUNTIME_REAL_ALLOC_H

#include <stddef.h>

extern "C" {
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void* __libc_realloc(void* block, size_t size) noexcept;
void* __libc_memalign(size_t alignment, size_t size) noexcept;
void* __libc_valloc(size_t size) noexcept;
void* __libc_pvalloc(size_t size) noexcept;
void __libc_free(void* block) noexcept;
}

namespace ternix::runtime {

// glibc's malloc_usable_size (it has no __libc_ form), resolved when the
// runtime initialises (or on first use before that; that first lookup takes
// the loader lock). False when it cannot be found. No allocation afterwards.
bool real_usable_size(void* block, size_t* usable);

// Resolves real_usable_size now. Called from the runtime's initialisation.
void resolve_real_usable_size();

}  // namespace ternix::runtime

#endif  // TERNIX_RUNTIME_REAL_ALLOC_H
