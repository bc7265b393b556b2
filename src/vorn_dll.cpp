// Library entry points and the fatal check. All real initialisation happens in static
// constructors and on first use, so the entry points have nothing to do.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorn/detail/vorn_config.h"
#include "vorn/sys/mutex.h"

extern "C" {

// Entry points with nothing to do (initialisation is static or on first use); internal to the
// library, not exported.
int vorn_initialize() { return 0; }
int vorn_cleanup() { return 0; }
int vorn_checked_initialize() { return 0; }

VORN_API int vorn_abort_on_err(int err, const char* file, int lineno) {
    if (err == 0) return 0;
    std::fprintf(stderr, "PANIC: Err:%i File: %s Line: %i\n", err, file != nullptr ? file : "",
                 lineno);
    std::fflush(stderr);
    std::abort();
}
}

namespace KVR {

void sys_panic(const char* text) noexcept {
    // Straight to the descriptor: no stdio lock, which another thread may hold, and no memory.
    const char* parts[] = {"PANIC: ", text != nullptr ? text : "", "\n"};
    for (const char* part : parts) {
        size_t left = std::strlen(part);
        while (left > 0) {
            const ssize_t n = ::write(STDERR_FILENO, part, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            part += n;
            left -= static_cast<size_t>(n);
        }
    }
    std::abort();
}

}  // namespace KVR
