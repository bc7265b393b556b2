// Process information.
#ifndef VORN_SYS_PROCESS_H
#define VORN_SYS_PROCESS_H

#include "vorn/detail/vorn_config.h"

namespace KVR {

// The process id. Any thread; cannot fail.
VORN_API int sys_getpid();

}  // namespace KVR

#endif
