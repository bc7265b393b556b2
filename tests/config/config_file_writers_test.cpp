// Replacing writes of a configuration (and of the private counter and session files, which take
// the same path) next to other writers, dead writers and names other users put in the way.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_test_util.h"
#include "support/log_capture.h"
#include "support/real_servers.h"
#include "vorn/ConfigFile.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/file_private.h"

namespace {

using namespace config_test;
using vorn_test::read_text_file;
using vorn_test::write_text_file;

// A user id no test process runs as.
const uid_t kOtherUser = 54321;

ino_t inode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The two replacing writers: a configuration, and a private file (one-time-password counter,
// session). Each returns 0 or the error number; expected is what the file must then hold.
struct Writer {
    const char* what;
    std::function<int(const std::string&)> write;
    std::string expected;
};

std::vector<Writer> writers() {
    ConfigFile cfg;
    cfg.set("a", "new");
    return {
        {"configuration", [cfg](const std::string& p) { return cfg.write(p, false); },
         "a = \"new\"\n"},
        {"private file",
         [](const std::string& p) { return KVR::sys_replace_private_file(p.c_str(), "new\n", 4); },
         "new\n"},
    };
}

// A process that holds the lock on path (opened, created when missing) until destroyed, as a
// writer at work, or one that hangs, would.
class LockHolder {
public:
    explicit LockHolder(const std::string& path) {
        int ready[2];
        if (pipe(ready) != 0) throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            const char ok = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            for (;;) pause();
        }
        close(ready[1]);
        char ok = 'n';
        m_locked = m_pid > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    ~LockHolder() { release(); }
    bool locked() const { return m_locked; }
    void release() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    bool m_locked = false;
};

class ConfigFileWriters : public ::testing::Test {
protected:
    vorn_test::TempDir dir;
};

// A writer never waits for another one: with the lock of a temporary file held by another
// process (a writer at work, or one that hangs), a write still completes at once and leaves that
// file alone. A write that waited is freed when the holder goes, so a fault fails the test
// instead of hanging it.
TEST_F(ConfigFileWriters, HeldLockOfAnotherWriterDoesNotHoldUpAWrite) {
    for (const Writer& w : writers()) {
        for (const char* held : {".store.cfg.tmp", ".store.cfg.00112233aabbccdd.tmp"}) {
            SCOPED_TRACE(std::string(w.what) + ", lock held on " + held);
            const std::string path = dir.file("store.cfg");
            write_text_file(path, "old\n");
            LockHolder holder(dir.file(held));
            ASSERT_TRUE(holder.locked());
            std::future<int> done = std::async(std::launch::async, w.write, path);
            if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                ADD_FAILURE() << "the write waits for the other writer's lock";
                holder.release();
            }
            EXPECT_EQ(0, done.get());
            EXPECT_EQ(w.expected, read_text_file(path));
            EXPECT_EQ((std::vector<std::string>{held, "store.cfg"}), names_in(dir.path()));
            holder.release();
            unlink(dir.file(held).c_str());
        }
    }
}

// Whatever sits at a temporary name, a write still replaces the file atomically (a new inode
// renamed over the old one, never the old file rewritten in place). What belongs to another
// user, and anything but a regular file, is left where it is; a stale file of this user's (a
// writer that died: no lock held) is removed.
TEST_F(ConfigFileWriters, NamesInTheWayNeitherStopNorTearAWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    struct Case {
        const char* what;
        const char* name;
        std::function<void(const std::string&)> make;
        bool stays;
    };
    const auto regular = [](uid_t owner) {
        return [owner](const std::string& p) {
            write_text_file(p, "stale\n");
            ASSERT_EQ(0, chmod(p.c_str(), 0600));
            ASSERT_EQ(0, chown(p.c_str(), owner, owner));
        };
    };
    const Case cases[] = {
        {"directory at the old name", ".store.cfg.tmp",
         [](const std::string& p) { ASSERT_EQ(0, mkdir(p.c_str(), 0700)); }, true},
        {"FIFO at the old name", ".store.cfg.tmp",
         [](const std::string& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }, true},
        {"link at the old name", ".store.cfg.tmp",
         [](const std::string& p) { ASSERT_EQ(0, symlink("/etc/passwd", p.c_str())); }, true},
        {"another user's stale file at the old name", ".store.cfg.tmp", regular(kOtherUser), true},
        {"another user's stale file at a new name", ".store.cfg.0000000000000001.tmp",
         regular(kOtherUser), true},
        {"own stale file at the old name", ".store.cfg.tmp", regular(0), false},
        {"own stale file at a new name", ".store.cfg.0000000000000001.tmp", regular(0), false},
    };
    for (const Writer& w : writers()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(w.what) + ", " + c.what);
            const std::string path = dir.file("store.cfg");
            write_text_file(path, "old\n");
            const ino_t before = inode_of(path);
            const std::string in_the_way = dir.file(c.name);
            c.make(in_the_way);
            vorn_test::LogCapture log;
            EXPECT_EQ(0, w.write(path));
            EXPECT_EQ(w.expected, read_text_file(path));
            EXPECT_NE(before, inode_of(path)) << "rewritten in place";
            EXPECT_EQ(std::vector<std::string>{}, log.lines("WARN", kConfigSource));
            const std::vector<std::string> expected_names =
                c.stays ? std::vector<std::string>{c.name, "store.cfg"}
                        : std::vector<std::string>{"store.cfg"};
            EXPECT_EQ(expected_names, names_in(dir.path()));
            struct stat st;
            if (c.stays && lstat(in_the_way.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                rmdir(in_the_way.c_str());
            else
                unlink(in_the_way.c_str());
        }
    }
}

// A writable file in a directory that takes no new entries is still rewritten, in place, and
// the configuration says so at WARN rather than passing it off as an atomic replacement.
TEST_F(ConfigFileWriters, InPlaceRewriteInALockedDirectoryIsLogged) {
    const std::string sub = dir.file("locked");
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    const std::string path = sub + "/store.cfg";
    write_text_file(path, "old = \"1\"\n");
    const bool as_root = geteuid() == 0;
    if (as_root) {
        // Directory permissions do not bind root: the write runs as another user.
        ASSERT_EQ(0, chown(dir.path().c_str(), kOtherUser, kOtherUser));
        ASSERT_EQ(0, chown(sub.c_str(), kOtherUser, kOtherUser));
        ASSERT_EQ(0, chown(path.c_str(), kOtherUser, kOtherUser));
    }
    ASSERT_EQ(0, chmod(sub.c_str(), 0500));
    vorn_test::LogCapture log;
    // The child writes into the log opened here, through the descriptor it inherits.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (as_root && (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)) _exit(3);
        ConfigFile cfg;
        cfg.set("a", "new");
        _exit(cfg.write(path, false) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    chmod(sub.c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("a = \"new\"\n", read_text_file(path));
    EXPECT_EQ(std::vector<std::string>{"Rewrote " + path +
                                       " in place (not atomically): its directory takes no new "
                                       "files"},
              log.lines("WARN", kConfigSource));
}

// Writers in several processes at once, one of them slowed: every write succeeds, the file ends
// whole as one of them wrote it, and no temporary file is left.
TEST_F(ConfigFileWriters, RacingProcessesEndWithOneWholeFile) {
    const std::string path = dir.file("store.cfg");
    const int kWriters = 4;
    const int kWrites = 20;
    std::vector<std::string> texts;
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
        const std::string value(64 << 10, static_cast<char>('a' + w));
        texts.push_back("v = \"" + value + "\"\n");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ConfigFile cfg;
            cfg.set("v", value);
            int failures = 0;
            for (int i = 0; i < kWrites; ++i) {
                if (cfg.write(path, false) != 0) ++failures;
                if (w == 0) usleep(2000);
            }
            _exit(failures);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status)) << "failed writes";
    }
    const std::string text = read_text_file(path);
    EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), text)) << text.size() << " bytes";
    EXPECT_EQ(std::vector<std::string>{"store.cfg"}, names_in(dir.path()));
}

// Writers killed in the middle leave at most their own temporary file, and the next write of
// either kind clears every one of them.
TEST_F(ConfigFileWriters, KilledWritersLeaveNothingAfterTheNextWrite) {
    const std::string path = dir.file("store.cfg");
    ConfigFile big;
    big.set("big", std::string(1 << 20, 'x'));
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.what);
        for (int kill = 0; kill < 3; ++kill) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                struct rlimit lim = {64 << 10, 64 << 10};
                setrlimit(RLIMIT_FSIZE, &lim);
                const std::string text(1 << 20, 'x');
                if (kill % 2 == 0)
                    big.write(path, false);
                else
                    KVR::sys_replace_private_file(path.c_str(), text.data(), text.size());
                _exit(1);
            }
            int status = 0;
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            ASSERT_TRUE(WIFSIGNALED(status)) << "the write was not cut short";
        }
        EXPECT_EQ(0, w.write(path));
        EXPECT_EQ(std::vector<std::string>{"store.cfg"}, names_in(dir.path()));
        EXPECT_EQ(w.expected, read_text_file(path));
    }
}

}  // namespace
