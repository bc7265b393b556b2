// Process information.
#ifndef VORN_SYS_PROCESS_H
#define VORN_SYS_PROCESS_H

#include "vorn/detail/vorn_config.h"

namespace KVR {

// The process id. Any thread; cannot fail.
VORN_API int sys_getpid();
// Ends the process normally with status (exit handlers and static destructors run on the
// calling thread).
[[noreturn]] VORN_API void sys_exit(int status);

}  // namespace KVR

#endif
