// Build-wide switches shared by every header of the library.
#ifndef VORN_DETAIL_VORN_CONFIG_H
#define VORN_DETAIL_VORN_CONFIG_H

// VORN_DEBUG selects the debug library's behaviour (assertions, error-checking mutexes, fatal
// mutex checks). It is set by the build of each library variant; an application that links the
// debug library defines it to 1 as well. It never follows the application's own NDEBUG.
#ifndef VORN_DEBUG
#define VORN_DEBUG 0
#endif

// Marks the exported interface; everything else in the shared library is hidden.
#define VORN_API __attribute__((visibility("default")))

#include <cstdio>
#include <cstdlib>

// Internal invariant: checked only in the debug build, where a failure prints the expression and
// aborts. Never used for conditions that outside input can reach.
#if VORN_DEBUG
#define VORN_ASSERT(expr)                                                                        \
    ((expr) ? (void)0                                                                            \
            : (std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", #expr, __FILE__, \
                            __LINE__),                                                           \
               std::abort()))
#else
#define VORN_ASSERT(expr) ((void)0)
#endif

#endif
