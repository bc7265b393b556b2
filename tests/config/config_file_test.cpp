// Reading configuration files and addresses, and writing them back.
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_test_util.h"
#include "support/log_capture.h"
#include "support/real_servers.h"
#include "vorn/ConfigFile.h"
#include "vorn/sys/errno.h"

namespace {

using config_test::contents;
using config_test::kConfigSource;
using config_test::Params;
using vorn_test::LogCapture;
using vorn_test::read_text_file;
using vorn_test::write_text_file;
using KVR::ConfigFile;

class ConfigFiles : public ::testing::Test {
protected:
    ConfigFile filled() {
        ConfigFile cfg;
        cfg.set("keep", "me");
        return cfg;
    }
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
        EXPECT_EQ(std::vector<std::string>{"ConfigFile:" + path + " line: 3 Empty parameter name:x"},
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
        {"https://user:pw@127.0.0.1:1/x.cfg", 22,
         {"Config file does not know how to handle this protcol: https "
          "uri:https://user:****@127.0.0.1:1/x.cfg"}},
        {"ftp://127.0.0.1/x.cfg", 22,
         {"Config file does not know how to handle this protcol: ftp uri:ftp://127.0.0.1/x.cfg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        LogCapture log;
        ConfigFile cfg = filled();
        EXPECT_EQ(c.rc, cfg.read(c.uri, false, true));
        EXPECT_EQ((Params{{"keep", {"me"}}}), contents(cfg));
        EXPECT_EQ(c.errors, log.lines("ERROR", kConfigSource));
        EXPECT_EQ(std::string::npos, log.text().find(":pw@"));
    }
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

// A name or value the format cannot carry fails the write instead of storing something else;
// the file on disk is left untouched.
TEST_F(ConfigFiles, WriteRefusesWhatCannotReadBack) {
    struct Case {
        const char* what;
        std::string name;
        std::string value;
    } cases[] = {
        {"quote in value", "a", "say \"hi\""},
        {"line feed in value", "a", "two\nlines"},
        {"'=' in name", "a=b", "v4lue"},
        {"name starting with '#'", "#a", "v4lue"},
        {"quote in name", "a\"b", "v4lue"},
        {"line feed in name", "a\nb", "v4lue"},
        {"comment in name", "a//b", "v4lue"},
        {"blank around name", " a", "v4lue"},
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
