// Library entry points and the fatal check. All real initialisation happens in static
// constructors and on first use, so the entry points have nothing to do.
#include <cstdio>
#include <cstdlib>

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

void sys_panic(const char* text) {
    std::fprintf(stderr, "PANIC: %s\n", text != nullptr ? text : "");
    std::fflush(stderr);
    std::abort();
}

}  // namespace KVR
