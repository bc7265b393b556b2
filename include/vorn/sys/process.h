// Process information.
#ifndef VORN_SYS_PROCESS_H
#define VORN_SYS_PROCESS_H

#include "vorn/detail/vorn_config.h"

#include <string>

namespace KVR {

// The process id. Any thread; cannot fail.
VORN_API int sys_getpid();
// Whether the environment variable name is set; its value (possibly empty) into *value when not
// null. Any thread, but not while another thread changes the environment.
VORN_API bool sys_getenv(const char* name, std::string* value);

}  // namespace KVR

#endif
