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
#include "support/unprivileged.h"
#include "vorn/ConfigFile.h"
#include "vorn/private/ConnectionInfo.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/file_private.h"

namespace {

using namespace config_test;
using vorn_test::read_text_file;
using vorn_test::write_text_file;

// A user id no test process runs as.
const uid_t kOtherUser = vorn_test::throwaway_id();

ino_t inode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The replacing writers: a configuration, and the private one-time-password counter and session
// files. Each returns 0 (or the error number; -1 for a private file); expected is what the file
// must then hold.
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
        {"one-time-password counter file",
         [](const std::string& p) {
             KVR::ConnectionInfo ci;
             ci.counter_file = p;
             return ci.write_counter_file("new", 7L) ? 0 : -1;
         },
         "new\n7"},
        {"one-time-password session file",
         [](const std::string& p) {
             KVR::ConnectionInfo ci;
             ci.session_file = p;
             return ci.write_session_file("token", "session", "expiry") ? 0 : -1;
         },
         "token\nsession\nexpiry"},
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

// Before a write, stale temporary files are removed only when the writer itself makes such a
// name for its target: ".NAME.<16 lower-case hex digits>.tmp" and the older ".NAME.tmp", NAME
// matched whole. Every file planted here is a stale one of this user's (regular, unlocked), so
// its name alone decides.
TEST_F(ConfigFileWriters, SweepRemovesOnlyTheWritersOwnTemporaries) {
    struct Case {
        const char* target;
        const char* name;
        bool removed;
    };
    const Case cases[] = {
        {"app.cfg", ".app.cfg.0123456789abcdef.tmp", true},
        {"app.cfg", ".app.cfg.tmp", true},
        {"app.cfg", ".app.cfg.my notes.tmp", false},
        {"app.cfg", ".app.cfg.orig.tmp", false},
        {"app.cfg", ".app.cfg.d.0123456789abcdef.tmp", false},  // target app.cfg.d's
        {"app.cfg", ".app.cfg.d.tmp", false},
        {"app.cfg", ".app.cfg.0123456789abcde.tmp", false},    // 15 digits
        {"app.cfg", ".app.cfg.0123456789abcdef0.tmp", false},  // 17 digits
        {"app.cfg", ".app.cfg.ghijklmnopqrstuv.tmp", false},   // 16, not hex
        {"app.cfg", ".app.cfg.0123456789ABCDEF.tmp", false},   // a case the writer never makes
        {"app.cfg", ".app.cfg.0123456789abcdeF.tmp", false},
        {"app.cfg", ".app.cfg..tmp", false},
        {"app.cfg", ".app.cfg.0123456789abcdef.tmp.bak", false},
        {"app.cfg", ".app.cfg.0123456789abcdef.TMP", false},
        {"app.cfg", ".app.cfg.tmp.orig", false},
        {"app.cfg", "app.cfg.0123456789abcdef.tmp", false},
        {"app.cfg", ".app.0123456789abcdef.tmp", false},  // target app's
        {"app", ".app.cfg.0123456789abcdef.tmp", false},  // target app.cfg's
        {"app", ".app.cfg.tmp", false},
        {"app", ".app.0123456789abcdef.tmp", true},
        {"app", ".app.tmp", true},
    };
    int n = 0;
    for (const Writer& w : writers()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(w.what) + ": write of " + c.target + " next to " + c.name);
            const std::string sub = dir.file("case" + std::to_string(++n));
            ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
            const std::string path = sub + "/" + c.target;
            write_text_file(path, "old\n");
            write_text_file(sub + "/" + c.name, "the user's\n");
            EXPECT_EQ(0, w.write(path));
            EXPECT_EQ(w.expected, read_text_file(path));
            std::vector<std::string> expected_names{c.target};
            if (!c.removed) expected_names.push_back(c.name);
            std::sort(expected_names.begin(), expected_names.end());
            EXPECT_EQ(expected_names, names_in(sub));
            if (!c.removed) {
                EXPECT_EQ("the user's\n", read_text_file(sub + "/" + c.name));
            }
        }
    }
}

// The next temporary name taken by someone else after the sweep, just before the writer creates
// it: the name is never opened (created exclusively, never through a link), so the writer moves
// on to another name and what was planted, and what it leads to, stay as they were.
namespace planted {

// The plant made at the first draw of the random part (after the sweep), then fresh names.
std::function<void(const std::string&)> g_plant;
std::string g_first_name;
int g_draws = 0;

const unsigned long long kFirstBits = 0xa1;
unsigned long long next_bits() {
    if (g_draws++ == 0 && g_plant) g_plant(g_first_name);
    return kFirstBits + static_cast<unsigned long long>(g_draws) - 1;
}

struct SeamGuard {
    SeamGuard() : previous(KVR::detail::set_temporary_name_bits(next_bits)) {}
    ~SeamGuard() {
        KVR::detail::set_temporary_name_bits(previous);
        g_plant = nullptr;
    }
    KVR::detail::TemporaryNameBitsFn previous;
};

}  // namespace planted

TEST_F(ConfigFileWriters, PlantedNextNameIsNeverOpened) {
    struct Case {
        const char* what;
        std::function<void(const std::string& planted, const std::string& sub)> make;
        mode_t kind;
    };
    const Case cases[] = {
        {"link to a victim file",
         [](const std::string& p, const std::string& sub) {
             ASSERT_EQ(0, symlink((sub + "/victim").c_str(), p.c_str()));
         },
         S_IFLNK},
        {"link to a missing file",
         [](const std::string& p, const std::string& sub) {
             ASSERT_EQ(0, symlink((sub + "/created").c_str(), p.c_str()));
         },
         S_IFLNK},
        {"hard link to a victim file (another content)",
         [](const std::string& p, const std::string& sub) {
             ASSERT_EQ(0, link((sub + "/victim").c_str(), p.c_str()));
         },
         S_IFREG},
        {"FIFO",
         [](const std::string& p, const std::string&) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); },
         S_IFIFO},
        {"directory",
         [](const std::string& p, const std::string&) { ASSERT_EQ(0, mkdir(p.c_str(), 0700)); },
         S_IFDIR},
    };
    planted::SeamGuard seam;
    int n = 0;
    for (const Writer& w : writers()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(w.what) + ", " + c.what);
            const std::string sub = dir.file("case" + std::to_string(++n));
            ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
            const std::string path = sub + "/store.cfg";
            const std::string victim = sub + "/victim";
            write_text_file(path, "old\n");
            write_text_file(victim, "victim\n");
            ASSERT_EQ(0, chmod(victim.c_str(), 0640));
            const std::string first = ".store.cfg.00000000000000a1.tmp";
            planted::g_first_name = sub + "/" + first;
            planted::g_draws = 0;
            // A reader keeps a FIFO from blocking a faulty open, so a fault fails, not hangs.
            int fifo_reader = -1;
            planted::g_plant = [&](const std::string& p) {
                c.make(p, sub);
                if (c.kind == S_IFIFO) fifo_reader = open(p.c_str(), O_RDONLY | O_NONBLOCK);
            };
            EXPECT_EQ(0, w.write(path));
            if (fifo_reader >= 0) close(fifo_reader);
            EXPECT_GE(planted::g_draws, 2) << "the planted name was used";
            EXPECT_EQ(w.expected, read_text_file(path));
            EXPECT_EQ("victim\n", read_text_file(victim));
            struct stat st;
            EXPECT_TRUE(stat(victim.c_str(), &st) == 0 && (st.st_mode & 07777u) == 0640u)
                << "the victim's mode changed";
            EXPECT_TRUE(lstat(planted::g_first_name.c_str(), &st) == 0 &&
                        (st.st_mode & S_IFMT) == c.kind)
                << "the planted name was replaced or removed";
            EXPECT_EQ((std::vector<std::string>{first, "store.cfg", "victim"}), names_in(sub));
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
    ASSERT_EQ(0, chmod(sub.c_str(), 0500));
    vorn_test::LogCapture log;
    // The child writes into the log opened here, through the descriptor it inherits.
    const int rc = vorn_test::run_unprivileged({dir.path(), sub, path}, [&] {
        ConfigFile cfg;
        cfg.set("a", "new");
        return cfg.write(path, false);
    });
    chmod(sub.c_str(), 0700);
    EXPECT_EQ(0, rc);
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
