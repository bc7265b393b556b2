// The sys_ file layer: whole-file reads and writes, stdio streams, renames, file kinds and the
// environment, with their error paths.
#include "vorn/sys/file.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/fs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/real_servers.h"

using namespace KVR;

namespace {

// Reads the file directly, bypassing the sys_ layer, so results are checked independently; a file
// that cannot be opened yields an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Keeps only the permission bits, dropping the file-type bits of st_mode.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

struct FileLayer : ::testing::Test {
    vorn_test::TempDir dir;
};

}  // namespace

// The bytes contain a NUL, so lengths, not terminators, must govern the write and the read.
TEST_F(FileLayer, WriteThenReadRoundTripsAndAppends) {
    const std::string path = dir.file("data");
    const std::string bytes("a\0b\nc", 5);
    bool opened = false;
    ASSERT_EQ(0, sys_write_file(path.c_str(), bytes.data(), bytes.size(), 0600, SYS_WRITE_REPLACE,
                                &opened));
    EXPECT_TRUE(opened);
    EXPECT_EQ(0600u, mode_of(path));
    // The append passes 0644, but the file already exists, so its mode stays 0600.
    ASSERT_EQ(0, sys_write_file(path.c_str(), "xy", 2, 0644, SYS_WRITE_APPEND));
    EXPECT_EQ(0600u, mode_of(path)) << "an existing file keeps its mode";
    std::string out = "kept:";
    ASSERT_EQ(0, sys_read_file(path.c_str(), &out));
    EXPECT_EQ("kept:" + bytes + "xy", out) << "the content is appended to *out";
    // The call without a mode flag replaces the file, truncating it.
    ASSERT_EQ(0, sys_write_file(path.c_str(), "z", 1, 0600));
    EXPECT_EQ("z", slurp(path)) << "replace truncates";
    // A null data pointer with length 0 is accepted and leaves an empty file.
    ASSERT_EQ(0, sys_write_file(path.c_str(), nullptr, 0, 0600));
    EXPECT_EQ("", slurp(path));
}

// On each failure out stays empty; a path through a missing directory also reports ENOENT.
TEST_F(FileLayer, ReadErrors) {
    const struct {
        const char* name;
        std::string path;
        int err;
    } cases[] = {
        {"missing file", dir.file("none"), SYS_ERROR_ENOENT},
        {"missing directory", dir.file("none/f"), SYS_ERROR_ENOENT},
        {"directory", dir.path(), SYS_ERROR_EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(c.err, sys_read_file(c.path.c_str(), &out));
        EXPECT_EQ("", out);
    }
    std::string out;
    // A null path or a null out pointer is rejected with EINVAL.
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_read_file(nullptr, &out));
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_read_file(dir.file("x").c_str(), nullptr));
}

TEST_F(FileLayer, WriteErrorsTellOpenAndWriteFailuresApart) {
    const struct {
        const char* name;
        std::string path;
        int err;
        bool opened;
    } cases[] = {
        {"missing directory", dir.file("none/f"), SYS_ERROR_ENOENT, false},
        {"directory", dir.path(), SYS_ERROR_EISDIR, false},
        {"full device", "/dev/full", SYS_ERROR_ENOSPC, true},  // a full disk is an error
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // opened starts as the opposite of the expected value, so the check sees that the call set
        // it: false when opening fails, true for /dev/full, which opens but fails the write with
        // ENOSPC.
        bool opened = !c.opened;
        EXPECT_EQ(c.err,
                  sys_write_file(c.path.c_str(), "abc", 3, 0600, SYS_WRITE_REPLACE, &opened));
        EXPECT_EQ(c.opened, opened);
    }
    bool opened = true;
    EXPECT_EQ(SYS_ERROR_EINVAL,
              sys_write_file(nullptr, "abc", 3, 0600, SYS_WRITE_REPLACE, &opened));
    EXPECT_FALSE(opened);
    // Null data with a nonzero length is rejected before any file is created, which the access
    // check confirms.
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_write_file(dir.file("f").c_str(), nullptr, 3, 0600));
    EXPECT_NE(0, ::access(dir.file("f").c_str(), F_OK)) << "nothing created for bad arguments";
}

TEST_F(FileLayer, StdioStreamsReportTheErrorNumber) {
    int err = 0;
    // The optional err slot receives the error number; without a slot the call returns null as
    // well.
    EXPECT_EQ(nullptr, sys_fopen(dir.file("none/f").c_str(), "w", &err));
    EXPECT_EQ(SYS_ERROR_ENOENT, err);
    EXPECT_EQ(nullptr, sys_fopen(nullptr, "r", &err));
    EXPECT_EQ(SYS_ERROR_EINVAL, err);
    EXPECT_EQ(nullptr, sys_fopen(dir.file("none").c_str(), "r"));  // no error slot: no crash

    FILE* f = sys_fopen(dir.file("s").c_str(), "w", &err);
    ASSERT_NE(nullptr, f);
    std::fputs("line", f);
    EXPECT_EQ(0, sys_fclose(f));
    EXPECT_EQ("line", slurp(dir.file("s")));
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_fclose(nullptr));

    FILE* full = sys_fopen("/dev/full", "w", &err);
    ASSERT_NE(nullptr, full);
    std::fputs("lost", full);  // buffered: the failure shows at the flush in the close
    EXPECT_EQ(SYS_ERROR_ENOSPC, sys_fclose(full));

    std::ofstream os;
    // The missing directory gives ENOENT, and the open in the directory returns 0 with the stream
    // open.
    EXPECT_EQ(SYS_ERROR_ENOENT,
              sys_ofstream_open(&os, dir.file("none/f").c_str(), std::ios::out, SYS_ERROR_EACCESS));
    EXPECT_EQ(0, sys_ofstream_open(&os, dir.file("o").c_str(), std::ios::out, SYS_ERROR_EACCESS));
    EXPECT_TRUE(os.is_open());
}

// The symlink points to a; sys_lstat_kind reports the link itself, and /dev/null as
// SYS_FILE_OTHER.
TEST_F(FileLayer, RenameRemoveAndKinds) {
    const std::string a = dir.file("a"), b = dir.file("b"), link = dir.file("l");
    ASSERT_EQ(0, sys_write_file(a.c_str(), "1", 1, 0600));
    ASSERT_EQ(0, sys_write_file(b.c_str(), "2", 1, 0600));
    ASSERT_EQ(0, ::symlink(a.c_str(), link.c_str()));

    const struct {
        std::string path;
        SysFileKind kind;
    } kinds[] = {{a, SYS_FILE_REGULAR},
                 {link, SYS_FILE_SYMLINK},  // not followed
                 {dir.path(), SYS_FILE_DIRECTORY},
                 {"/dev/null", SYS_FILE_OTHER}};
    for (const auto& k : kinds) {
        SysFileKind kind = SYS_FILE_REGULAR;
        EXPECT_EQ(0, sys_lstat_kind(k.path.c_str(), &kind)) << k.path;
        EXPECT_EQ(k.kind, kind) << k.path;
    }
    SysFileKind kind = SYS_FILE_OTHER;
    EXPECT_EQ(SYS_ERROR_ENOENT, sys_lstat_kind(dir.file("none").c_str(), &kind));
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_lstat_kind(nullptr, &kind));
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_lstat_kind(a.c_str(), nullptr));

    // After the rename b holds a's "1" and a is gone, hence the ENOENT on the second rename.
    EXPECT_EQ(0, sys_rename(a.c_str(), b.c_str())) << "replaces an existing target";
    EXPECT_EQ("1", slurp(b));
    EXPECT_EQ(SYS_ERROR_ENOENT, sys_rename(a.c_str(), b.c_str()));
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_rename(nullptr, b.c_str()));

    // A second remove of the same path reports ENOENT.
    EXPECT_EQ(0, sys_remove(b.c_str()));
    EXPECT_EQ(SYS_ERROR_ENOENT, sys_remove(b.c_str()));
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_remove(nullptr));
}

// sys_getenv returns the value as set, and null after unsetenv or for a null name.
TEST(Environment, GetenvReadsTheProcessEnvironment) {
    ASSERT_EQ(0, ::setenv("VORN_FILE_TEST_VAR", "value=1", 1));
    ASSERT_NE(nullptr, sys_getenv("VORN_FILE_TEST_VAR"));
    EXPECT_STREQ("value=1", sys_getenv("VORN_FILE_TEST_VAR"));
    ::unsetenv("VORN_FILE_TEST_VAR");
    EXPECT_EQ(nullptr, sys_getenv("VORN_FILE_TEST_VAR"));
    EXPECT_EQ(nullptr, sys_getenv(nullptr));
}
