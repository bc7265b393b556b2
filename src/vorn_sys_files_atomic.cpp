// Atomic replacement of private files: temporary file, fsync, rename, directory fsync.
#include "vorn/sys/file_private.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorn/sys/errno.h"

namespace KVR {

namespace {

int write_all(int fd, const char* p, size_t len) {
    while (len > 0) {
        errno = 0;
        const ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return sys_get_errno(-1);
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int fsync_checked(int fd) {
    int rc;
    do {
        errno = 0;
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : sys_get_errno(-1);
}

// The directory entry of the rename reaches the disk only with the directory's own fsync.
// Failure here is not reported: the new content is complete either way.
void fsync_directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync_checked(fd);
    ::close(fd);
}

}  // namespace

int sys_replace_private_file(const char* path, const void* data, size_t len) {
    if (path == nullptr || *path == '\0' || (data == nullptr && len != 0)) return SYS_ERROR_EINVAL;
    const std::string target(path);
    std::string tmpl = target + ".tmpXXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');

    errno = 0;
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // created with mode 0600
    if (fd < 0) return sys_get_errno(-1);
    int err = 0;
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) err = sys_get_errno(-1);
    if (err == 0) err = write_all(fd, static_cast<const char*>(data), len);
    if (err == 0) err = fsync_checked(fd);
    if (::close(fd) != 0 && errno != EINTR && err == 0) err = sys_get_errno(-1);
    if (err == 0 && ::rename(name.data(), target.c_str()) != 0) err = sys_get_errno(-1);
    if (err != 0) {
        ::unlink(name.data());
        return err;
    }
    fsync_directory_of(target);
    return 0;
}

}  // namespace KVR
