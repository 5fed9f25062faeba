// The concurrent building blocks of corvel: the free-list block pool and
// the striped concurrent map.
#ifndef TERNIX_CONCURRENT_CONCURRENT_H
#define TERNIX_CONCURRENT_CONCURRENT_H

#include "concurrent/concurrent_map.h"
#include "concurrent/free_list_pool.h"

#endif  // TERNIX_CONCURRENT_CONCURRENT_H
