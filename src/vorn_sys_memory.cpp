// The process heap's free memory, in the operating-system layer.
#include "vorn/sys/memory.h"

#include <cstdint>

#include <cstdlib>  // defines __GLIBC__ on glibc

#include <fcntl.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace KVR {

bool sys_return_free_heap() {
#if defined(__GLIBC__)
    return ::malloc_trim(0) != 0;
#else
    return false;
#endif
}

size_t sys_resident_bytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    // "size resident shared ...", in pages.
    const char* p = text;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p != ' ') return 0;
    ++p;
    size_t pages = 0;
    const char* digits = p;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (pages > (SIZE_MAX - 9) / 10) return 0;
        pages = pages * 10 + static_cast<size_t>(*p - '0');
    }
    if (p == digits) return 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0 || pages > SIZE_MAX / static_cast<size_t>(page)) return 0;
    return pages * static_cast<size_t>(page);
}

}  // namespace KVR
