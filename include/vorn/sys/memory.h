// Pages the library manages itself (the message pool's slabs).
#ifndef VORN_SYS_MEMORY_H
#define VORN_SYS_MEMORY_H

#include <cstddef>

namespace KVR {

// Reserves bytes of address space (a multiple of the page size) that holds no memory and may not
// be touched until committed; null when refused. Any thread.
void* sys_reserve_pages(size_t bytes);
// Returns [p, p + bytes) of a reservation (page-aligned) to the OS, address space and all. Any
// thread.
void sys_release_pages(void* p, size_t bytes);
// Makes [p, p + bytes) of a reservation readable and writable; pages get memory when first
// touched. False when refused (then nothing changed). Any thread.
bool sys_commit_pages(void* p, size_t bytes);
// Gives the memory of committed pages back to the OS at once; they stay usable and read as zero
// until written again. Any thread.
void sys_discard_pages(void* p, size_t bytes);

}  // namespace KVR

#endif
