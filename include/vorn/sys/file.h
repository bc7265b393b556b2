// Whole-file reads and writes of the operating-system layer.
#ifndef VORN_SYS_FILE_H
#define VORN_SYS_FILE_H

#include <cstddef>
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
// none was set; SYS_ERROR_EINVAL for a null path, or null data with len > 0). *opened (when not null) tells
// whether the file was opened, so callers can report an open and a write failure apart.
// Any thread; no lock.
VORN_API int sys_write_file(const char* path, const void* data, size_t len, int mode,
                            SysWriteMode how = SYS_WRITE_REPLACE, bool* opened = nullptr);

// Appends the whole content of path to *out. Returns 0, or the error number of the failed open
// or read (-1 when none was set); a directory fails with EISDIR. On failure *out may hold part
// of the file. Any thread; no lock.
VORN_API int sys_read_file(const char* path, std::string* out);

}  // namespace KVR

#endif
