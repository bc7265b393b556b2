// The process heap's free memory.
#ifndef VORN_SYS_MEMORY_H
#define VORN_SYS_MEMORY_H

#include <cstddef>

namespace KVR {

// Hands the free pages of every heap arena back to the operating system, as far as the allocator
// can (glibc's malloc_trim(0); nothing elsewhere). The allocator keeps freed memory for later
// allocations, and a large block freed below a live one stays resident; call this after freeing
// much at once, never on a frequent path: it walks every arena under its lock. Returns whether
// any memory went back. Any thread; takes the allocator's arena locks in turn.
bool sys_return_free_heap();

// The process's resident memory in bytes (/proc/self/statm), 0 when it cannot be read. Any
// thread; no lock.
size_t sys_resident_bytes();

}  // namespace KVR

#endif
