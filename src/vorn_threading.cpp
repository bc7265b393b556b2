// Threads and sleeps over POSIX threads.
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>
#include <pthread.h>

#include "vorn/sys/errno.h"
#include "vorn/sys/threading.h"

namespace KVR {

namespace {

timespec to_timespec(unsigned int milliseconds) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(milliseconds / 1000);
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    return ts;
}

}  // namespace

}  // namespace KVR

// The new thread owns the start record and frees it before running the start function, which
// may run forever or leave through sys_thread_exit.
extern "C" void* thread_start_proxy(void* arg) {
    KVR::thread_param* p = static_cast<KVR::thread_param*>(arg);
    KVR::sys_threadfxn fn = p->real_start_address;
    void* param = p->real_param;
    delete p;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(fn(param)));
}

namespace KVR {

int sys_thread_create(sys_thread_t* thread_id, sys_threadfxn start_addr, void* param) {
    if (thread_id == nullptr || start_addr == nullptr) return SYS_ERROR_EINVAL;
    thread_param* p = new (std::nothrow) thread_param{start_addr, param};
    if (p == nullptr) return ENOMEM;
    int ret = pthread_create(thread_id, nullptr, thread_start_proxy, p);
    if (ret != 0) delete p;  // no thread took ownership
    return ret;
}

void sys_thread_exit(unsigned int exit_code) {
    pthread_exit(reinterpret_cast<void*>(static_cast<uintptr_t>(exit_code)));
}

int sys_thread_join(sys_thread_t thread_id, unsigned int* exit_code) {
    void* value = nullptr;
    int ret = pthread_join(thread_id, &value);
    if (ret == 0 && exit_code != nullptr)
        *exit_code = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(value));
    return ret;
}

int sys_thread_detach(sys_thread_t thread_id) { return pthread_detach(thread_id); }

sys_thread_t sys_thread_self() { return pthread_self(); }

int sys_thread_sleep(unsigned int milliseconds) {
    timespec ts = to_timespec(milliseconds);
    if (nanosleep(&ts, nullptr) == 0) return 0;
    return sys_get_errno(-1);
}

int sys_thread_sleep_complete(unsigned int milliseconds) {
    timespec ts = to_timespec(milliseconds);
    timespec rem;
    while (nanosleep(&ts, &rem) != 0) {
        if (errno != EINTR) return sys_get_errno(-1);
        ts = rem;  // resume with what is left, not the whole time again
    }
    return 0;
}

}  // namespace KVR
