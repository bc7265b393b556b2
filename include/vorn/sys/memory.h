// Pages the library manages itself (the message pool's slabs), and the process heap beside them.
#ifndef VORN_SYS_MEMORY_H
#define VORN_SYS_MEMORY_H

#include <cstddef>

namespace KVR {

// Reserves bytes of address space (a multiple of the page size) that holds no memory and may not
// be touched until committed; null when refused. Any thread.
void* sys_reserve_pages(size_t bytes);
// The same, starting at a multiple of align (a power of two, a multiple of the page size). It
// asks for bytes alone first and for more only when no aligned place is found that way, so that
// it succeeds under an address-space limit that leaves room for little more than bytes. Any
// thread.
void* sys_reserve_aligned_pages(size_t bytes, size_t align);
// Returns [p, p + bytes) of a reservation (page-aligned) to the OS, address space and all. Any
// thread.
void sys_release_pages(void* p, size_t bytes);
// Makes [p, p + bytes) of a reservation readable and writable; pages get memory when first
// touched. False when refused (then nothing changed). Any thread.
bool sys_commit_pages(void* p, size_t bytes);
// Gives the memory of committed pages back to the OS at once; they stay usable and read as zero
// until written again. Any thread.
void sys_discard_pages(void* p, size_t bytes);

// Gives the free memory of the C library's heap back to the OS (a walk of its arenas, each under
// the allocator's own lock). Any thread.
void sys_trim_heap();

// Whether the process runs under valgrind (any of its tools): its preloaded objects are mapped.
// Reads the process's map list: a few hundred microseconds; call it once. Any thread.
bool sys_under_valgrind();

}  // namespace KVR

#endif
