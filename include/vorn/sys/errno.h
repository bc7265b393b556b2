// Error numbers of the operating-system layer.
//
// Every sys_ function that reports success or failure returns 0, or the positive errno value left
// by the failing C library call, or -1 when that call failed without setting errno.
#ifndef VORN_SYS_ERRNO_H
#define VORN_SYS_ERRNO_H

#include <cerrno>

namespace KVR {

// The values callers test; each equals the Linux error number.
constexpr int SYS_ERROR_ENOENT = 2;
constexpr int SYS_ERROR_EINTR = 4;
constexpr int SYS_ERROR_E2BIG = 7;
constexpr int SYS_ERROR_EBADF = 9;
constexpr int SYS_ERROR_EWOULDBLOCK = 11;
constexpr int SYS_ERROR_ENOMEM = 12;
constexpr int SYS_ERROR_EACCESS = 13;
constexpr int SYS_ERROR_EBUSY = 16;
constexpr int SYS_ERROR_EEXIST = 17;
constexpr int SYS_ERROR_EISDIR = 21;
constexpr int SYS_ERROR_EINVAL = 22;
constexpr int SYS_ERROR_ELIMIT = 24;
constexpr int SYS_ERROR_EFBIG = 27;
constexpr int SYS_ERROR_ENOSPC = 28;
constexpr int SYS_ERROR_ECLOSED = 32;  // peer closed: a non-empty read or write moved no byte
constexpr int SYS_ERROR_ENAMETOOLONG = 36;
constexpr int SYS_ERROR_ELOOP = 40;
constexpr int SYS_ERROR_ENODATA = 61;
constexpr int SYS_ERROR_EOPNOTSUPP = 95;
constexpr int SYS_ERROR_EAFNOSUPPORT = 97;
constexpr int SYS_ERROR_EADDRINUSE = 98;
constexpr int SYS_ERROR_ENETUNREACH = 101;
constexpr int SYS_ERROR_ECONNABORTED = 103;
constexpr int SYS_ERROR_ECONNRESET = 104;
constexpr int SYS_ERROR_ETIMEDOUT = 110;
constexpr int SYS_ERROR_ECONNREFUSED = 111;
constexpr int SYS_ERROR_EHOSTUNREACH = 113;
constexpr int SYS_ERROR_EINPROGRESS = 115;
constexpr int SYS_ERROR_ESTALE = 116;

static_assert(SYS_ERROR_EINTR == EINTR && SYS_ERROR_EWOULDBLOCK == EWOULDBLOCK &&
                  SYS_ERROR_EINPROGRESS == EINPROGRESS && SYS_ERROR_ECLOSED == EPIPE &&
                  SYS_ERROR_ETIMEDOUT == ETIMEDOUT && SYS_ERROR_ECONNRESET == ECONNRESET &&
                  SYS_ERROR_ELIMIT == EMFILE && SYS_ERROR_ESTALE == ESTALE &&
                  SYS_ERROR_EBUSY == EBUSY && SYS_ERROR_EISDIR == EISDIR &&
                  SYS_ERROR_EINVAL == EINVAL && SYS_ERROR_EACCESS == EACCES &&
                  SYS_ERROR_ENOENT == ENOENT && SYS_ERROR_ENOMEM == ENOMEM &&
                  SYS_ERROR_ENOSPC == ENOSPC && SYS_ERROR_ENODATA == ENODATA &&
                  SYS_ERROR_E2BIG == E2BIG && SYS_ERROR_EFBIG == EFBIG &&
                  SYS_ERROR_ENAMETOOLONG == ENAMETOOLONG && SYS_ERROR_EADDRINUSE == EADDRINUSE,
              "error numbers must match the platform's");

// The calling thread's errno, or default_error when errno is 0 (callers pass -1, so a failure
// is never mistaken for success). Any thread; errno is per thread.
inline int sys_get_errno(int default_error) { return errno != 0 ? errno : default_error; }
inline void sys_set_errno(int err) { errno = err; }

// Socket calls share errno on this platform.
inline int sys_get_socket_errno(int default_error) { return sys_get_errno(default_error); }
inline void sys_set_socket_errno(int err) { sys_set_errno(err); }

}  // namespace KVR

#endif
