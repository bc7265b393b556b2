// File-system calls of the operating-system layer: stdio streams, renames, file kinds and the
// environment.
#ifndef VORN_SYS_FS_H
#define VORN_SYS_FS_H

#include <cstdio>
#include <ios>

#include "vorn/detail/vorn_config.h"

namespace KVR {

// Opens path with the stdio mode text (as fopen). Returns the stream, or null with *err (when
// not null) set to the error number (-1 when none was set; SYS_ERROR_EINVAL for a null path or
// mode). Any thread; no lock.
VORN_API FILE* sys_fopen(const char* path, const char* mode, int* err = nullptr);

// Closes a stream opened by sys_fopen. Returns 0, or the error number of the failed flush or
// close (-1 when none was set; SYS_ERROR_EINVAL for null). The stream is gone either way.
VORN_API int sys_fclose(FILE* f);

// Opens path in *out for writing with mode (std::ios flags, out included). Returns 0, or the
// error number of the failed open (when none was set: default_error). Any thread; no lock.
VORN_API int sys_ofstream_open(std::ofstream* out, const char* path, std::ios_base::openmode mode,
                               int default_error);

// Renames from to to, replacing an existing to. Returns 0 or the error number (-1 when none was
// set; SYS_ERROR_EINVAL for a null path). Any thread; no lock.
VORN_API int sys_rename(const char* from, const char* to);

// Removes the file (or empty directory) at path. Returns 0 or the error number (SYS_ERROR_ENOENT
// when there is none; SYS_ERROR_EINVAL for a null path). Any thread; no lock.
VORN_API int sys_remove(const char* path);

// What a path names, without following a final symbolic link.
enum SysFileKind {
    SYS_FILE_REGULAR,
    SYS_FILE_SYMLINK,
    SYS_FILE_DIRECTORY,
    SYS_FILE_OTHER  // device, FIFO, socket
};

// Sets *kind to what path names (as lstat). Returns 0, or the error number (-1 when none was
// set; SYS_ERROR_EINVAL for a null argument). Any thread; no lock.
VORN_API int sys_lstat_kind(const char* path, SysFileKind* kind);

// Which file a path names: its device and inode numbers.
struct SysFileId {
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    bool operator==(const SysFileId& o) const { return dev == o.dev && ino == o.ino; }
};

// Sets *id to the file path names and *perms (when not null) to its permission bits, without
// following a final symbolic link (as lstat). Returns 0, or the error number (-1 when none was
// set; SYS_ERROR_EINVAL for a null path or id). Any thread; no lock.
VORN_API int sys_lstat_id(const char* path, SysFileId* id, int* perms = nullptr);

// Opens path for writing as a stream, truncated ("w") or appended to ("a" when append); a file
// it creates gets exactly the permission bits perms, whatever the umask, and the stream is
// close-on-exec. Returns the stream, or null with *err (when not null) set to the error number
// (-1 when none was set; SYS_ERROR_EINVAL for a null path). Any thread; no lock.
VORN_API FILE* sys_fopen_perms(const char* path, bool append, int perms, int* err = nullptr);

// The value of the environment variable name, or null when it is not set. The pointer is valid
// until the environment changes. Any thread, as long as no thread changes the environment.
VORN_API const char* sys_getenv(const char* name);

}  // namespace KVR

#endif
