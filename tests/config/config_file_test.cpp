// Reading configuration files and addresses, and writing them back.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_test_util.h"
#include "support/log_capture.h"
#include "support/real_servers.h"
#include "support/unprivileged.h"
#include "vorn/ConfigFile.h"
#include "vorn/sys/errno.h"

namespace {

using namespace config_test;
using vorn_test::read_text_file;
using vorn_test::write_text_file;

class ConfigFiles : public ::testing::Test {
protected:
    vorn_test::TempDir dir;
};

TEST_F(ConfigFiles, PathAndFileAddressReadTheSame) {
    const std::string path = dir.file("a.cfg");
    write_text_file(path, "host = \"h\"\nports = \"1\", \"2\"\nx =\n");
    for (const std::string& uri : {path, "file://" + path, "file:" + path}) {
        SCOPED_TRACE(uri);
        LogCapture log;
        ConfigFile cfg = filled();
        EXPECT_EQ(0, cfg.read(uri, false, false));
        EXPECT_EQ((Params{{"host", {"h"}}, {"ports", {"1", "2"}}, {"x", {""}}}), contents(cfg));
        // The label of file warnings is the path.
        EXPECT_EQ(
            std::vector<std::string>{"ConfigFile:" + path + " line: 3 Empty parameter name:x"},
            log.lines("WARN", kConfigSource));
    }
}

TEST_F(ConfigFiles, AppendAndExpandFlags) {
    const std::string path = dir.file("a.cfg");
    write_text_file(path, "b = \"[%keep%]\"\n");
    ConfigFile cfg = filled();
    EXPECT_EQ(0, cfg.read(path, true, true));
    EXPECT_EQ((Params{{"keep", {"me"}}, {"b", {"[me]"}}}), contents(cfg));
}

// A source that cannot be read leaves the configuration as it was, whatever append says.
TEST_F(ConfigFiles, UnreadableSourcesFailAndKeepTheConfiguration) {
    struct Case {
        std::string uri;
        int rc;
        std::vector<std::string> errors;
    } cases[] = {
        {dir.file("missing.cfg"), ENOENT, {}},
        {"file://" + dir.file("missing.cfg"), ENOENT, {}},
        {dir.path(), EISDIR, {}},  // opens, but cannot be read
        {"reg:anything", 22, {}},
        {"https://user:pw@127.0.0.1:1/x.cfg",
         22,
         {"Config file does not know how to handle this protcol: https "
          "uri:https://user:****@127.0.0.1:1/x.cfg"}},
        {"ftp://127.0.0.1/x.cfg",
         22,
         {"Config file does not know how to handle this protcol: ftp uri:ftp://127.0.0.1/x.cfg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        LogCapture log;
        ConfigFile cfg = filled();
        EXPECT_EQ(c.rc, cfg.read(c.uri, false, true));
        EXPECT_EQ(kKept, contents(cfg));
        EXPECT_EQ(c.errors, log.lines("ERROR", kConfigSource));
        EXPECT_EQ(std::string::npos, log.text().find(":pw@"));
    }
}

// Sources that are not regular files, or are too large, fail at once with an error: /dev/zero
// never ends and a FIFO without a writer never answers.
TEST_F(ConfigFiles, NonRegularAndOversizedFilesAreRefused) {
    const std::string fifo = dir.file("fifo.cfg");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string big = dir.file("big.cfg");
    write_text_file(big, "a = \"1\"\n");
    ASSERT_EQ(0, truncate(big.c_str(), (off_t(16) << 20) + 1));  // sparse: costs no disk
    const std::string at_bound = dir.file("bound.cfg");
    write_text_file(at_bound, "a = \"1\"\n");
    ASSERT_EQ(0, truncate(at_bound.c_str(), off_t(16) << 20));
    struct Case {
        std::string uri;
        int rc;
    } cases[] = {
        {"/dev/zero", EINVAL},      {"/dev/null", EINVAL}, {fifo, EINVAL},
        {"file://" + fifo, EINVAL}, {dir.path(), EISDIR},  {big, EFBIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        LogCapture log;
        ConfigFile cfg = filled();
        EXPECT_EQ(c.rc, cfg.read(c.uri, false, true));
        EXPECT_EQ(kKept, contents(cfg));
        if (c.rc == EFBIG) {
            EXPECT_EQ(std::vector<std::string>{"Configuration file " + big +
                                               " larger than 16777216 bytes refused"},
                      log.lines("ERROR", kConfigSource));
        }
    }
    // 16 MiB exactly is still read (the rest of it is NUL bytes on one line).
    ConfigFile cfg;
    EXPECT_EQ(0, cfg.read(at_bound, false, false));
    EXPECT_EQ("1", cfg.get<std::string>("a"));
}

TEST_F(ConfigFiles, WriteReadsBackTheSame) {
    ConfigFile cfg;
    cfg.set("url", "http://h/p//q").set("expr", "a = b, #c").set("empty", "");
    cfg.set_all("list", std::vector<std::string>{" spaced ", "%NOT_EXPANDED%", "", "x'y"});
    cfg.set("", "unnamed").set("a b", "inner blank").set("tab\tname", "\r");
    const std::string path = dir.file("out.cfg");
    ASSERT_EQ(0, cfg.write(path, false));
    EXPECT_EQ(0, read_text_file(path).find("url = \"http://h/p//q\"\nexpr = \"a = b, #c\"\n"));

    LogCapture log;
    ConfigFile back;
    ASSERT_EQ(0, back.read(path, false, false));
    EXPECT_EQ(contents(cfg), contents(back));
    EXPECT_TRUE(log.lines("WARN", kConfigSource).empty());
}

TEST_F(ConfigFiles, WriteReplacesOrAppends) {
    const std::string path = dir.file("out.cfg");
    ConfigFile one;
    one.set("a", "1");
    ConfigFile two;
    two.set("b", "2");
    ASSERT_EQ(0, one.write(path, false));
    ASSERT_EQ(0, two.write(path, true));
    EXPECT_EQ("a = \"1\"\nb = \"2\"\n", read_text_file(path));
    ASSERT_EQ(0, two.write(path, false));
    EXPECT_EQ("b = \"2\"\n", read_text_file(path));
}

// The store can hold passwords: a new file is readable by its owner only, whatever the umask.
TEST_F(ConfigFiles, NewFileIsPrivate) {
    const mode_t old_mask = umask(0);
    ConfigFile cfg;
    cfg.set("RT_PASSWD", "secret");
    const std::string path = dir.file("private.cfg");
    const int rc = cfg.write(path, false);
    umask(old_mask);
    ASSERT_EQ(0, rc);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
}

// A replacing write goes through a temporary file renamed over the old one: an existing file
// keeps its mode, a symbolic link keeps pointing at the (new) content, nothing else is left.
TEST_F(ConfigFiles, ReplacingWriteKeepsModeAndLinks) {
    ConfigFile cfg;
    cfg.set("a", "new");
    const std::string expected = "a = \"new\"\n";
    {
        SCOPED_TRACE("existing file keeps its mode");
        const std::string path = dir.file("shared.cfg");
        write_text_file(path, "old = \"1\"\n");
        ASSERT_EQ(0, chmod(path.c_str(), 0640));
        ASSERT_EQ(0, cfg.write(path, false));
        EXPECT_EQ(expected, read_text_file(path));
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(0640u, st.st_mode & 07777u);
    }
    struct LinkCase {
        const char* what;
        std::string link;
        std::string points_to;  // as written in the link
        std::string target;     // the file that must hold the new content
        bool target_exists;
    } links[] = {
        {"absolute link", dir.file("abs.cfg"), dir.file("real1.cfg"), dir.file("real1.cfg"), true},
        {"relative link", dir.file("rel.cfg"), "real2.cfg", dir.file("real2.cfg"), true},
        {"dangling link", dir.file("dangling.cfg"), "real3.cfg", dir.file("real3.cfg"), false},
        {"link to a link", dir.file("chain.cfg"), "abs.cfg", dir.file("real1.cfg"), true},
    };
    for (const LinkCase& c : links) {
        SCOPED_TRACE(c.what);
        if (c.target_exists) write_text_file(c.target, "old = \"1\"\n");
        unlink(c.link.c_str());
        ASSERT_EQ(0, symlink(c.points_to.c_str(), c.link.c_str()));
        ASSERT_EQ(0, cfg.write(c.link, false));
        struct stat st;
        ASSERT_EQ(0, lstat(c.link.c_str(), &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(expected, read_text_file(c.link));
        EXPECT_EQ(expected, read_text_file(c.target));
        if (!c.target_exists) {
            ASSERT_EQ(0, stat(c.target.c_str(), &st));
            EXPECT_EQ(0600u, st.st_mode & 07777u);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"abs.cfg", "chain.cfg", "dangling.cfg", "real1.cfg",
                                        "real2.cfg", "real3.cfg", "rel.cfg", "shared.cfg"}),
              names_in(dir.path()));
}

// A writable file in a directory that takes no new entries is still rewritten (in place), by a
// user the directory's permissions bind.
TEST_F(ConfigFiles, WritableFileInLockedDirectoryIsRewritten) {
    const std::string sub = dir.file("locked");
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    const std::string path = sub + "/store.cfg";
    write_text_file(path, "old = \"1\"\n");
    ASSERT_EQ(0, chmod(sub.c_str(), 0500));
    const int rc = vorn_test::run_unprivileged({dir.path(), sub, path}, [&] {
        ConfigFile cfg;
        cfg.set("a", "new");
        return cfg.write(path, false);
    });
    chmod(sub.c_str(), 0700);
    EXPECT_EQ(0, rc);
    EXPECT_EQ("a = \"new\"\n", read_text_file(path));
}

// A write cut short leaves the old configuration whole: killed in the middle of the write (the
// file size limit raises SIGXFSZ there), or failing with EFBIG when that signal is ignored.
TEST_F(ConfigFiles, WriteCutShortKeepsTheOldFile) {
    const std::string path = dir.file("store.cfg");
    const std::string old = "old = \"content\"\n";
    ConfigFile big;
    big.set("big", std::string(1 << 20, 'x'));
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "write fails");
        write_text_file(path, old);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (!killed) signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim = {64 << 10, 64 << 10};
            setrlimit(RLIMIT_FSIZE, &lim);
            _exit(big.write(path, false) == EFBIG ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        if (killed) {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(SIGXFSZ, WTERMSIG(status));
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(0, WEXITSTATUS(status));
            // A failed write removes its temporary file.
            EXPECT_EQ(std::vector<std::string>{"store.cfg"}, names_in(dir.path()));
        }
        EXPECT_EQ(old, read_text_file(path));
        for (const std::string& name : names_in(dir.path()))
            if (name != "store.cfg") unlink(dir.file(name).c_str());
    }
}

// A writer killed in the middle leaves its temporary file behind; the next write clears it, so
// repeated kills never pile files up beside the configuration.
TEST_F(ConfigFiles, NextWriteClearsWhatAKilledWriteLeft) {
    const std::string path = dir.file("store.cfg");
    ConfigFile big;
    big.set("big", std::string(1 << 20, 'x'));
    for (int kill = 0; kill < 3; ++kill) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            struct rlimit lim = {64 << 10, 64 << 10};
            setrlimit(RLIMIT_FSIZE, &lim);
            big.write(path, false);
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status)) << "the write was not cut short";
        EXPECT_LE(names_in(dir.path()).size(), 1u) << "one temporary file at most";
    }
    ConfigFile cfg;
    cfg.set("a", "new");
    ASSERT_EQ(0, cfg.write(path, false));
    EXPECT_EQ(std::vector<std::string>{"store.cfg"}, names_in(dir.path()));
    EXPECT_EQ("a = \"new\"\n", read_text_file(path));
}

// Writers of the same file at the same time (threads here; the temporary file's lock works
// across processes the same way) never take each other's temporary file for a stale one: every
// write succeeds and the file ends whole, as one of them wrote it.
TEST_F(ConfigFiles, ConcurrentWritesEndWithOneWholeFile) {
    const std::string path = dir.file("store.cfg");
    const int kWriters = 4;
    const int kWrites = 20;
    std::vector<std::string> texts;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w) {
        ConfigFile cfg;
        cfg.set("v", std::string(64 << 10, static_cast<char>('a' + w)));
        texts.push_back("v = \"" + std::string(64 << 10, static_cast<char>('a' + w)) + "\"\n");
        writers.emplace_back([cfg, path, w, &failures] {
            for (int i = 0; i < kWrites; ++i) {
                if (cfg.write(path, false) != 0) ++failures;
                // One writer is slow, so its file stays open while the others come.
                if (w == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(0, failures.load());
    const std::string text = read_text_file(path);
    EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), text)) << text.size() << " bytes";
    EXPECT_EQ(std::vector<std::string>{"store.cfg"}, names_in(dir.path()));
}

// A name or value the format cannot carry fails the write instead of storing something else;
// the file on disk is left untouched.
TEST_F(ConfigFiles, WriteRefusesWhatCannotReadBack) {
    struct Case {
        const char* what;
        std::string name;
        std::string value;
    } cases[] = {
        {"quote in value", "a", "say \"hi\""}, {"line feed in value", "a", "two\nlines"},
        {"'=' in name", "a=b", "v4lue"},       {"name starting with '#'", "#a", "v4lue"},
        {"quote in name", "a\"b", "v4lue"},    {"line feed in name", "a\nb", "v4lue"},
        {"comment in name", "a//b", "v4lue"},  {"blank around name", " a", "v4lue"},
    };
    const std::string path = dir.file("out.cfg");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_text_file(path, "old = \"content\"\n");
        ConfigFile cfg;
        cfg.set("fine", "1").set(c.name, c.value);
        LogCapture log;
        EXPECT_EQ(KVR::SYS_ERROR_EINVAL, cfg.write(path, false));
        EXPECT_EQ("old = \"content\"\n", read_text_file(path));
        ASSERT_EQ(1u, log.lines("ERROR", kConfigSource).size());
        EXPECT_NE(std::string::npos,
                  log.lines("ERROR", kConfigSource)[0].find("cannot be read back"));
        EXPECT_EQ(std::string::npos, log.text().find(c.value)) << "a value reached the log";
    }
}

TEST_F(ConfigFiles, WriteFailures) {
    ConfigFile cfg;
    cfg.set("a", "1");
    {
        LogCapture log;
        const std::string path = dir.file("no/such/dir.cfg");
        EXPECT_EQ(ENOENT, cfg.write(path, false));
        EXPECT_EQ(std::vector<std::string>{"Unable to open " + path + " err:2"},
                  log.lines("ERROR", kConfigSource));
    }
    if (access("/dev/full", W_OK) == 0) {
        LogCapture log;
        EXPECT_EQ(ENOSPC, cfg.write("/dev/full", true));
        EXPECT_EQ(std::vector<std::string>{"Unable to write /dev/full err:28"},
                  log.lines("ERROR", kConfigSource));
    }
}

}  // namespace
