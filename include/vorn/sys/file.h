// Whole-file reads and writes of the operating-system layer.
#ifndef VORN_SYS_FILE_H
#define VORN_SYS_FILE_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "vorn/detail/vorn_config.h"

namespace KVR {

// Flags of sys_write_file.
enum SysWriteMode {
    SYS_WRITE_REPLACE = 0,  // truncate an existing file
    SYS_WRITE_APPEND = 1    // add at its end
};

// Writes len bytes of data to path, creating a missing file with the permission bits mode
// (before the umask; an existing file keeps its own). Every byte is written and the close is
// checked, so a full disk is an error, not a short file. Returns 0, or the error number (-1 when
// none was set; SYS_ERROR_EINVAL for a null path, or null data with len > 0). *opened (when not
// null) tells whether the file was opened, so callers can report an open and a write failure apart.
// Any thread; no lock.
VORN_API int sys_write_file(const char* path, const void* data, size_t len, int mode,
                            SysWriteMode how = SYS_WRITE_REPLACE, bool* opened = nullptr);

// Largest file sys_read_file takes unless told otherwise.
constexpr size_t SYS_READ_FILE_MAX = 64u << 20;

// Appends the whole content of the regular file path to *out. Returns 0, or the error number of
// the failed open or read (-1 when none was set); SYS_ERROR_EISDIR for a directory,
// SYS_ERROR_EINVAL for any other file that is not regular (a device, a FIFO: refused without
// waiting), SYS_ERROR_EFBIG when the file holds more than max_bytes. On failure *out may hold
// part of the file. Any thread; no lock.
VORN_API int sys_read_file(const char* path, std::string* out,
                           size_t max_bytes = SYS_READ_FILE_MAX);

// Replaces the content of path with len bytes of data so that a crash at any moment leaves
// either the old or the new content: the bytes go to a temporary file ".NAME.<random>.tmp"
// beside the file NAME, created exclusively (a name someone else holds is never used), are
// flushed to disk, and the temporary file is renamed over the old one. Temporary files of this
// user that a writer which died left beside the file are removed by the next write: only the
// names a writer of that file makes (".NAME.<16 lower-case hex digits>.tmp" and ".NAME.tmp",
// NAME whole), never another file that merely begins with ".NAME.". Nothing
// waits for another writer: concurrent writers of one file each succeed and the file ends whole,
// as the last of them wrote it. A symbolic link at
// path is followed and its final target replaced, so the link keeps pointing at the new
// content. An existing file keeps its permission bits (and its owner where allowed); a new one
// gets mode (exactly, whatever the umask). An existing file that is not regular (a device, a
// FIFO), or one whose directory refuses new entries, is written in place as sys_write_file
// does. Returns 0 or the error number (-1 when none was set; SYS_ERROR_EINVAL for
// a null or empty path, or null data with len > 0; SYS_ERROR_EEXIST when no free temporary name
// was found); on failure the old file is untouched and the temporary file removed. *opened as
// for sys_write_file. Any thread; no lock.
VORN_API int sys_replace_file(const char* path, const void* data, size_t len, int mode,
                              bool* opened = nullptr);

// How sys_fopen_private treats a file that exists.
enum SysPrivateOpen {
    SYS_PRIVATE_APPEND,    // an existing regular file is appended to, never truncated
    SYS_PRIVATE_EXCLUSIVE  // only a new file: any existing name fails with SYS_ERROR_EEXIST
};

// Opens path for appending as a stream, creating a missing file with mode 0600. A symbolic link
// at path is refused (SYS_ERROR_ELOOP, or SYS_ERROR_EEXIST when exclusive) and so is anything
// but a regular file (SYS_ERROR_EINVAL). Returns the stream, or null with the error number in
// *error (when not null). Any thread; no lock.
VORN_API FILE* sys_fopen_private(const char* path, SysPrivateOpen how, int* error);

}  // namespace KVR

#endif
