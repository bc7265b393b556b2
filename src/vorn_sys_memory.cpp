// Pages the library manages itself, and the process heap, in the operating-system layer.
#include "vorn/sys/memory.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace KVR {

namespace {

void* map_none(void* hint, size_t bytes) {
    void* p = ::mmap(hint, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool is_aligned(const void* p, size_t align) {
    return (reinterpret_cast<uintptr_t>(p) & (align - 1)) == 0;
}

}  // namespace

void* sys_reserve_pages(size_t bytes) { return map_none(nullptr, bytes); }

void* sys_reserve_aligned_pages(size_t bytes, size_t align) {
    void* p = map_none(nullptr, bytes);
    if (p == nullptr || is_aligned(p, align)) return p;
    // The kernel places maps downwards from the last: the aligned address just below is usually
    // free, the range given back here included.
    ::munmap(p, bytes);
    void* hint = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(align - 1));
    p = map_none(hint, bytes);
    if (p == nullptr || is_aligned(p, align)) return p;
    ::munmap(p, bytes);
    // Room for any alignment, then the unaligned ends go back.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t span = bytes + align - page;
    auto* wide = static_cast<unsigned char*>(map_none(nullptr, span));
    if (wide == nullptr) return nullptr;
    const size_t head = (align - (reinterpret_cast<uintptr_t>(wide) & (align - 1))) & (align - 1);
    if (head != 0) ::munmap(wide, head);
    if (span - head > bytes) ::munmap(wide + head + bytes, span - head - bytes);
    return wide + head;
}

void sys_release_pages(void* p, size_t bytes) {
    if (bytes != 0) ::munmap(p, bytes);
}

bool sys_commit_pages(void* p, size_t bytes) {
    return ::mprotect(p, bytes, PROT_READ | PROT_WRITE) == 0;
}

void sys_discard_pages(void* p, size_t bytes) { ::madvise(p, bytes, MADV_DONTNEED); }

void sys_trim_heap() { ::malloc_trim(0); }

bool sys_under_valgrind() {
    // A path in the map list whose file name starts "vgpreload_": valgrind's core preloads one
    // into every process it runs, whatever the tool.
    static const char needle[] = "/vgpreload_";
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    size_t matched = 0;
    bool found = false;
    while (!found) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !found; ++i) {
            // The needle's first character occurs in it only once: a mismatch restarts at it.
            if (buf[i] == needle[matched])
                found = ++matched == sizeof needle - 1;
            else
                matched = buf[i] == needle[0] ? 1 : 0;
        }
    }
    ::close(fd);
    return found;
}

}  // namespace KVR
