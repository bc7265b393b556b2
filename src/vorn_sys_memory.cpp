// The process heap's free memory, in the operating-system layer.
#include "vorn/sys/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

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

}  // namespace KVR
