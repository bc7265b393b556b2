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
// Ends the process with status while other threads may still run: every stdio stream (the log
// among them) is flushed, the handlers registered with at_quick_exit run on the calling thread,
// and then the process ends without running static destructors or atexit handlers, so no
// object another thread is using is destroyed under it.
[[noreturn]] VORN_API void sys_quick_exit(int status);
// Has fork run prepare in the parent before it forks, then parent in the parent and child in the
// child (the child's only thread) after it; handlers of later calls run their prepare first and
// their parent and child last. Returns 0 or the error number. Any thread.
int sys_atfork(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace KVR

#endif
