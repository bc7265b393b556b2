// Replacement of small private files (credentials, counters) in one atomic step.
#ifndef VORN_SYS_FILE_PRIVATE_H
#define VORN_SYS_FILE_PRIVATE_H

#include <cstddef>

namespace KVR {

// Replaces path with len bytes of data so that a reader, or the file after a crash, holds either
// the old content or the whole new one, never a part: the bytes go to the temporary file
// ".NAME.<random>.tmp" beside the file NAME (created exclusively, mode 0600, close-on-exec),
// which is flushed to disk and renamed over path; the directory is then flushed too. Temporary
// files of this user that a writer which died left beside path are removed first, by their exact
// names only (".NAME.<16 lower-case hex digits>.tmp" and ".NAME.tmp"). Nothing waits
// for another writer: each write has its own temporary file, and writers that race leave the
// file whole, as the last rename made it. The result always has mode 0600 whatever the umask or an
// earlier file's mode. A symbolic link at path is replaced, not followed. Returns 0, or the error
// number of the failed step (-1 when none was set; SYS_ERROR_EINVAL for a null or empty path, or
// null data with len > 0); on failure path is unchanged and the temporary file is gone. Any thread;
// no lock.
int sys_replace_private_file(const char* path, const void* data, size_t len);

// sys_replace_file that also tells, in *in_place (when not null), whether the file was rewritten
// in place, not atomically, because its directory takes no new entries.
int sys_replace_file_reporting(const char* path, const void* data, size_t len, int mode,
                               bool* opened, bool* in_place);

namespace detail {

// Source of the random part of temporary file names (64 bits, written as 16 lower-case hex
// digits), so a test can know the next name. Null restores the system's random source; returns
// the previous function. Any thread; takes no lock.
typedef unsigned long long (*TemporaryNameBitsFn)();
TemporaryNameBitsFn set_temporary_name_bits(TemporaryNameBitsFn fn);

}  // namespace detail

}  // namespace KVR

#endif
