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
// Ends the process normally with status (exit handlers and static destructors run on the
// calling thread).
[[noreturn]] VORN_API void sys_exit(int status);

}  // namespace KVR

#endif
