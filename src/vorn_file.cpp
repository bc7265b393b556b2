// Whole-file reads and writes over the POSIX calls, retrying interrupted ones.
#include "vorn/sys/file.h"
#include "vorn/sys/file_private.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

int sys_read_file(const char* path, std::string* out, size_t max_bytes) {
    if (path == nullptr || out == nullptr) return SYS_ERROR_EINVAL;
    int fd;
    do {
        errno = 0;
        // Non-blocking: opening a FIFO without a writer must not wait; the type check below
        // refuses it anyway.
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return sys_get_errno(-1);

    int err = 0;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        err = sys_get_errno(-1);
    } else if (S_ISDIR(st.st_mode)) {
        err = SYS_ERROR_EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        // A device or FIFO may never end (/dev/zero) or never answer.
        err = SYS_ERROR_EINVAL;
    } else if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max_bytes) {
        err = SYS_ERROR_EFBIG;
    }
    char buf[8192];
    size_t total = 0;
    while (err == 0) {
        errno = 0;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // The file may grow while it is read.
            total += static_cast<size_t>(n);
            if (total > max_bytes) {
                err = SYS_ERROR_EFBIG;
                break;
            }
            out->append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            err = sys_get_errno(-1);
        }
    }
    ::close(fd);  // read-only: nothing can be lost at close
    return err;
}

namespace {

// The file a write to path lands on: symbolic links followed to their final target, which may
// not exist yet. Returns 0, or the error number (SYS_ERROR_ELOOP for too many links).
int final_target(const char* path, std::string* target) {
    std::string cur(path);
    for (int hops = 0;; ++hops) {
        if (hops == 40) return SYS_ERROR_ELOOP;
        struct stat st;
        if (::lstat(cur.c_str(), &st) != 0) {
            if (errno == ENOENT) break;  // a new file, or a dangling link's target
            return sys_get_errno(-1);
        }
        if (!S_ISLNK(st.st_mode)) break;
        std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(cur.c_str(), &link[0], link.size());
        if (n < 0) return sys_get_errno(-1);
        if (static_cast<size_t>(n) >= link.size()) return SYS_ERROR_EINVAL;  // changed meanwhile
        link.resize(static_cast<size_t>(n));
        if (!link.empty() && link[0] != '/') {
            const size_t slash = cur.rfind('/');
            if (slash != std::string::npos) link = cur.substr(0, slash + 1) + link;
        }
        cur.swap(link);
    }
    target->swap(cur);
    return 0;
}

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

// Flushes a directory's entries (the rename) to disk. Best effort: some file systems refuse.
void sync_dir(const std::string& file) {
    const size_t slash = file.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

int open_retry(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        errno = 0;
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Takes the lock on fd without waiting. Returns 0, SYS_ERROR_EWOULDBLOCK when another
// descriptor holds it, or the error number (a file system without locks).
int flock_now(int fd) {
    int rc;
    do {
        errno = 0;
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 0;
    return errno == EWOULDBLOCK ? SYS_ERROR_EWOULDBLOCK : sys_get_errno(-1);
}

// Whether path names the file open at fd.
bool names_file(const std::string& path, int fd) {
    struct stat by_name, by_fd;
    return ::lstat(path.c_str(), &by_name) == 0 && ::fstat(fd, &by_fd) == 0 &&
           by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

// Temporary files of a target NAME are ".NAME.<16 hex digits>.tmp" in its directory (NAME cut
// to kTmpNameStem bytes, so that the whole name stays below the system's limit of 255).
const size_t kTmpNameStem = 200;
const size_t kTmpRandomDigits = 16;
const char kTmpSuffix[] = ".tmp";

struct TemporaryNames {
    std::string dir;     // with its trailing '/', or empty for the current directory
    std::string prefix;  // ".NAME."
};

TemporaryNames temporary_names(const std::string& target) {
    const size_t slash = target.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    return TemporaryNames{target.substr(0, base), "." + target.substr(base, kTmpNameStem) + "."};
}

std::atomic<detail::TemporaryNameBitsFn> g_name_bits{nullptr};

// 64 bits nobody else can guess, so that no other user can take the next name beforehand.
unsigned long long random_bits() {
    const detail::TemporaryNameBitsFn seam = g_name_bits.load(std::memory_order_acquire);
    if (seam != nullptr) return seam();
    unsigned long long v = 0;
    ssize_t n;
    do {
        errno = 0;
        n = ::getrandom(&v, sizeof v, GRND_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof v)) return v;
    // No entropy yet (early boot): unique still, though guessable; O_EXCL keeps it safe.
    static std::atomic<unsigned long long> counter{0};
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return (static_cast<unsigned long long>(::getpid()) << 40) ^
           static_cast<unsigned long long>(ts.tv_nsec) ^
           (static_cast<unsigned long long>(ts.tv_sec) << 20) ^ (counter++ * 0x9E3779B97F4A7C15ull);
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether name (an entry of the directory) is one that the writer of names makes:
// ".NAME.<16 lower-case hex digits>.tmp", or ".NAME.tmp", the one name earlier writers used.
// Anything else that merely begins with ".NAME." (a user's ".NAME.orig.tmp", the temporary file
// of a target "NAME.d") belongs to someone else.
bool is_temporary_of(const TemporaryNames& names, const char* name) {
    const size_t fixed = names.prefix.size();
    if (std::strncmp(name, names.prefix.c_str(), fixed) != 0) return false;
    const char* rest = name + fixed;
    if (std::strcmp(rest, "tmp") == 0) return true;
    for (size_t i = 0; i < kTmpRandomDigits; ++i)
        if (!is_lower_hex(rest[i])) return false;  // the terminating '\0' stops it too
    return std::strcmp(rest + kTmpRandomDigits, kTmpSuffix) == 0;
}

// Removes the temporary files of names that a writer which died left behind. Only regular files
// of this user go, and only those whose lock can be taken: a writer holds the lock on its
// temporary file from just after creating it until the file is renamed or removed, and the
// lock goes with the writer's process. Nothing here waits: a file whose lock is held is a
// writer at work and is left alone, as is anything of another user's.
void remove_stale_temporaries(const TemporaryNames& names) {
    DIR* d = ::opendir(names.dir.empty() ? "." : names.dir.c_str());
    if (d == nullptr) return;
    const uid_t me = ::geteuid();
    std::vector<std::string> stale;
    while (const struct dirent* e = ::readdir(d))
        if (is_temporary_of(names, e->d_name)) stale.push_back(names.dir + e->d_name);
    ::closedir(d);
    for (const std::string& path : stale) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
        const int fd = open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
        if (fd < 0) continue;
        // What was opened is checked again (the name may have changed hands since the lstat),
        // and the name may have moved on meanwhile (renamed by its writer): only this file goes.
        struct stat opened;
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == me &&
            flock_now(fd) == 0 && names_file(path, fd))
            ::unlink(path.c_str());
        ::close(fd);
    }
}

// Creates a new temporary file of target (mode 0600, close-on-exec, exclusively: a name that is
// taken is never opened) and locks it. Returns the descriptor with its name in *tmp, or -1 with
// *err set (SYS_ERROR_EEXIST when no free name was found).
int create_temporary(const std::string& target, std::string* tmp, int* err) {
    const TemporaryNames names = temporary_names(target);
    remove_stale_temporaries(names);
    for (int attempt = 0; attempt < 16; ++attempt) {
        char hex[kTmpRandomDigits + 1];
        std::snprintf(hex, sizeof hex, "%016llx", random_bits());
        *tmp = names.dir + names.prefix + hex + kTmpSuffix;
        const int fd =
            open_retry(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            *err = sys_get_errno(-1);
            return -1;
        }
        // Another writer may have taken the new file for stale before the lock was held (and
        // removed it): the file is ours only while its name still leads to it. On a file system
        // without locks the file goes unlocked; no other writer can then lock it either, so none
        // removes it.
        const int lock = flock_now(fd);
        if (lock != SYS_ERROR_EWOULDBLOCK && names_file(*tmp, fd)) return fd;
        ::close(fd);
    }
    *err = SYS_ERROR_EEXIST;
    return -1;
}

// Writes data to target's temporary file, gives it mode want (and owner's uid/gid when given),
// flushes it and renames it over target, then flushes the directory. *created tells whether the
// temporary file could be made. Returns 0 or the error number; on failure target is untouched and
// the temporary file removed. The lock on the temporary file is kept (through a second
// descriptor) until it is renamed or removed, so no other writer takes it for stale meanwhile.
int replace_with_temporary(const std::string& target, const void* data, size_t len, mode_t want,
                           const struct stat* owner, bool* created) {
    *created = false;
    std::string tmp;
    int err = 0;
    const int fd = create_temporary(target, &tmp, &err);
    if (fd < 0) return err;
    *created = true;

    err = write_all(fd, static_cast<const char*>(data), len);
    // The owner too, where allowed (a process of another user may write the file).
    if (err == 0 && owner != nullptr &&
        (owner->st_uid != ::geteuid() || owner->st_gid != ::getegid()))
        (void)::fchown(fd, owner->st_uid, owner->st_gid);
    if (err == 0 && ::fchmod(fd, want) != 0) err = sys_get_errno(-1);
    if (err == 0 && ::fsync(fd) != 0) err = sys_get_errno(-1);
    const int hold = err == 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (err == 0 && hold < 0) err = sys_get_errno(-1);
    if (err != 0) {
        ::unlink(tmp.c_str());
        ::close(fd);
        return err;
    }
    err = close_checked(fd);
    if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = sys_get_errno(-1);
    if (err != 0) ::unlink(tmp.c_str());
    ::close(hold);
    if (err != 0) return err;
    sync_dir(target);
    return 0;
}

}  // namespace

namespace detail {

TemporaryNameBitsFn set_temporary_name_bits(TemporaryNameBitsFn fn) {
    return g_name_bits.exchange(fn, std::memory_order_acq_rel);
}

}  // namespace detail

int sys_replace_file_reporting(const char* path, const void* data, size_t len, int mode,
                               bool* opened, bool* in_place) {
    if (opened != nullptr) *opened = false;
    if (in_place != nullptr) *in_place = false;
    if (path == nullptr || *path == '\0' || (data == nullptr && len != 0)) return SYS_ERROR_EINVAL;
    std::string target;
    int err = final_target(path, &target);
    if (err != 0) return err;

    struct stat st;
    const bool exists = ::stat(target.c_str(), &st) == 0;
    // Only a regular file can be swapped for another; a device or FIFO is written in place,
    // and a directory fails to open as before.
    if (exists && !S_ISREG(st.st_mode))
        return sys_write_file(target.c_str(), data, len, mode, SYS_WRITE_REPLACE, opened);

    const mode_t want = exists ? (st.st_mode & 07777) : static_cast<mode_t>(mode & 07777);
    bool created = false;
    err = replace_with_temporary(target, data, len, want, exists ? &st : nullptr, &created);
    // A writable file in a directory that takes no new entries can still be rewritten, though
    // not atomically; the caller is told so.
    if (!created && exists && (err == EACCES || err == EPERM)) {
        if (in_place != nullptr) *in_place = true;
        return sys_write_file(target.c_str(), data, len, mode, SYS_WRITE_REPLACE, opened);
    }
    if (opened != nullptr) *opened = created;
    return err;
}

int sys_replace_file(const char* path, const void* data, size_t len, int mode, bool* opened) {
    return sys_replace_file_reporting(path, data, len, mode, opened, nullptr);
}

int sys_replace_private_file(const char* path, const void* data, size_t len) {
    if (path == nullptr || *path == '\0' || (data == nullptr && len != 0)) return SYS_ERROR_EINVAL;
    bool created = false;
    return replace_with_temporary(path, data, len, S_IRUSR | S_IWUSR, nullptr, &created);
}

FILE* sys_fopen_private(const char* path, SysPrivateOpen how, int* error) {
    if (error != nullptr) *error = 0;
    if (path == nullptr) {
        if (error != nullptr) *error = SYS_ERROR_EINVAL;
        return nullptr;
    }
    // Non-blocking for the open only, so a FIFO under the name cannot stall it.
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK |
                      (how == SYS_PRIVATE_EXCLUSIVE ? O_EXCL : 0);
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
    FILE* f = ::fdopen(fd, "a");
    if (f == nullptr) {
        if (error != nullptr) *error = sys_get_errno(-1);
        ::close(fd);
    }
    return f;
}

}  // namespace KVR
