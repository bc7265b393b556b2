// Pages the library manages itself, in the operating-system layer.
#include "vorn/sys/memory.h"

#include <sys/mman.h>

namespace KVR {

void* sys_reserve_pages(size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void sys_release_pages(void* p, size_t bytes) {
    if (bytes != 0) ::munmap(p, bytes);
}

bool sys_commit_pages(void* p, size_t bytes) {
    return ::mprotect(p, bytes, PROT_READ | PROT_WRITE) == 0;
}

void sys_discard_pages(void* p, size_t bytes) { ::madvise(p, bytes, MADV_DONTNEED); }

}  // namespace KVR
