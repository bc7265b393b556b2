// Replacement of small private files (credentials, counters) in one atomic step.
#ifndef VORN_SYS_FILE_PRIVATE_H
#define VORN_SYS_FILE_PRIVATE_H

#include <cstddef>

namespace KVR {

// Replaces path with len bytes of data so that a reader, or the file after a crash, holds either
// the old content or the whole new one, never a part: the bytes go to the temporary file
// ".NAME.tmp" beside the file NAME (mode 0600, close-on-exec; one left by a writer that died is
// removed first), which is flushed to disk and renamed over path; the directory is then flushed
// too. The result always has mode 0600 whatever the umask or an earlier file's
// mode. A symbolic link at path is replaced, not followed.
// Returns 0, or the error number of the failed step (-1 when none was set; SYS_ERROR_EINVAL for
// a null or empty path, or null data with len > 0); on failure path is unchanged and the
// temporary file is gone. Any thread; no lock.
int sys_replace_private_file(const char* path, const void* data, size_t len);

}  // namespace KVR

#endif
