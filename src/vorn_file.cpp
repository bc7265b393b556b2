// Whole-file reads and writes over the POSIX calls, retrying interrupted ones.
#include "vorn/sys/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "vorn/sys/errno.h"

namespace KVR {

namespace {

// close() may not be retried on Linux: the descriptor is gone even after EINTR.
int close_checked(int fd) {
    if (::close(fd) == 0 || errno == EINTR) return 0;
    return sys_get_errno(-1);
}

}  // namespace

int sys_write_file(const char* path, const void* data, size_t len, int mode, SysWriteMode how,
                   bool* opened) {
    if (opened != nullptr) *opened = false;
    if (path == nullptr || (data == nullptr && len != 0)) return SYS_ERROR_EINVAL;
    const int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | (how == SYS_WRITE_APPEND ? O_APPEND : O_TRUNC);
    int fd;
    do {
        errno = 0;
        fd = ::open(path, flags, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return sys_get_errno(-1);
    if (opened != nullptr) *opened = true;

    const char* p = static_cast<const char*>(data);
    int err = 0;
    while (len > 0) {
        errno = 0;
        const ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = sys_get_errno(-1);
            break;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    const int close_err = close_checked(fd);
    return err != 0 ? err : close_err;
}

int sys_read_file(const char* path, std::string* out) {
    if (path == nullptr || out == nullptr) return SYS_ERROR_EINVAL;
    int fd;
    do {
        errno = 0;
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return sys_get_errno(-1);

    char buf[8192];
    int err = 0;
    for (;;) {
        errno = 0;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out->append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            err = sys_get_errno(-1);
            break;
        }
    }
    ::close(fd);  // read-only: nothing can be lost at close
    return err;
}

FILE* sys_fopen_private(const char* path, bool append, int* error) {
    if (error != nullptr) *error = 0;
    if (path == nullptr) {
        if (error != nullptr) *error = SYS_ERROR_EINVAL;
        return nullptr;
    }
    // Non-blocking for the open only, so a FIFO under the name cannot stall it.
    const int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (append ? O_APPEND : O_TRUNC);
    int fd;
    do {
        errno = 0;
        fd = ::open(path, flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (error != nullptr) *error = sys_get_errno(-1);
        return nullptr;
    }
    // Only a regular file: a FIFO or device under the name would capture or block the log.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (error != nullptr) *error = SYS_ERROR_EINVAL;
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* f = ::fdopen(fd, append ? "a" : "w");
    if (f == nullptr) {
        if (error != nullptr) *error = sys_get_errno(-1);
        ::close(fd);
    }
    return f;
}

}  // namespace KVR
