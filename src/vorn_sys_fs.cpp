// File-system calls of the operating-system layer.
#include "vorn/sys/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "vorn/sys/errno.h"

namespace KVR {

// errno is zeroed before each call, so sys_get_errno sees only what this call set.
FILE* sys_fopen(const char* path, const char* mode, int* err) {
    if (path == nullptr || mode == nullptr) {
        if (err != nullptr) *err = SYS_ERROR_EINVAL;
        return nullptr;
    }
    errno = 0;
    FILE* f = std::fopen(path, mode);
    if (f == nullptr && err != nullptr) *err = sys_get_errno(-1);
    return f;
}

int sys_fclose(FILE* f) {
    if (f == nullptr) return SYS_ERROR_EINVAL;
    errno = 0;
    return std::fclose(f) == 0 ? 0 : sys_get_errno(-1);
}

// std::ofstream need not set errno when it fails, so the caller's default_error is handed to
// sys_get_errno as the fallback.
int sys_ofstream_open(std::ofstream* out, const char* path, std::ios_base::openmode mode,
                      int default_error) {
    if (out == nullptr || path == nullptr) return SYS_ERROR_EINVAL;
    errno = 0;
    out->open(path, mode);
    return out->is_open() ? 0 : sys_get_errno(default_error);
}

int sys_rename(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return SYS_ERROR_EINVAL;
    errno = 0;
    return std::rename(from, to) == 0 ? 0 : sys_get_errno(-1);
}

int sys_remove(const char* path) {
    if (path == nullptr) return SYS_ERROR_EINVAL;
    errno = 0;
    return std::remove(path) == 0 ? 0 : sys_get_errno(-1);
}

// lstat does not follow a link, so a symlink reports SYS_FILE_SYMLINK and not the kind of its
// target.
int sys_lstat_kind(const char* path, SysFileKind* kind) {
    if (path == nullptr || kind == nullptr) return SYS_ERROR_EINVAL;
    struct stat st;
    errno = 0;
    if (::lstat(path, &st) != 0) return sys_get_errno(-1);
    if (S_ISREG(st.st_mode))
        *kind = SYS_FILE_REGULAR;
    else if (S_ISLNK(st.st_mode))
        *kind = SYS_FILE_SYMLINK;
    else if (S_ISDIR(st.st_mode))
        *kind = SYS_FILE_DIRECTORY;
    else
        *kind = SYS_FILE_OTHER;
    return 0;
}

int sys_lstat_id(const char* path, SysFileId* id, int* perms) {
    if (path == nullptr || id == nullptr) return SYS_ERROR_EINVAL;
    struct stat st;
    errno = 0;
    if (::lstat(path, &st) != 0) return sys_get_errno(-1);
    id->dev = static_cast<unsigned long long>(st.st_dev);
    id->ino = static_cast<unsigned long long>(st.st_ino);
    // 07777 keeps the permission bits together with setuid, setgid and sticky, and drops the
    // file-type bits.
    if (perms != nullptr) *perms = static_cast<int>(st.st_mode & 07777);
    return 0;
}

// Tries an exclusive create first; on EEXIST it opens the existing file without O_CREAT. Only a
// file this call creates gets perms: an existing file keeps its own.
FILE* sys_fopen_perms(const char* path, bool append, int perms, int* err) {
    if (path == nullptr) {
        if (err != nullptr) *err = SYS_ERROR_EINVAL;
        return nullptr;
    }
    const int flags = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd = -1;
    bool created = false;
    // A file removed between the two opens is created on the next round.
    for (int round = 0; round < 100 && fd < 0; ++round) {
        errno = 0;
        fd = ::open(path, flags | O_CREAT | O_EXCL, static_cast<mode_t>(perms & 07777));
        created = fd >= 0;
        // EINTR on the create uses up a round and tries again.
        if (fd >= 0 || errno == EINTR) continue;
        if (errno != EEXIST) break;
        do {
            errno = 0;
            fd = ::open(path, flags);
        } while (fd < 0 && errno == EINTR);
        // ENOENT means the file vanished after EEXIST, so the loop goes back to creating it. After
        // 100 rounds it gives up with the last errno.
        if (fd < 0 && errno != ENOENT) break;
    }
    if (fd < 0) {
        if (err != nullptr) *err = sys_get_errno(-1);
        return nullptr;
    }
    // The umask took bits away from a new file.
    if (created) (void)::fchmod(fd, static_cast<mode_t>(perms & 07777));
    // The fdopen mode matches the open flags. When fdopen fails, no FILE owns fd, so it is closed
    // here.
    FILE* f = ::fdopen(fd, append ? "a" : "w");
    if (f == nullptr) {
        if (err != nullptr) *err = sys_get_errno(-1);
        ::close(fd);
    }
    return f;
}

// A null name gives null without calling getenv.
const char* sys_getenv(const char* name) { return name != nullptr ? std::getenv(name) : nullptr; }

}  // namespace KVR
