// Log files: open and close lines, ".old" on a fresh open, rolling, and rate-limited statements.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "vorn/Logger.h"
#include "vorn/sys/process.h"

using namespace KVR;
using namespace vorn_test;

namespace {

// Source name for these tests' lines; headers show only its base name, vorn_Unit.
const char kSrc[] = "src/vorn_Unit";

// Process id as text, matched in the open and close lines, which carry [pid] after the path.
std::string pid() { return std::to_string(sys_getpid()); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// regex_match needs the whole text to match, so any extra output fails it.
bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

// Escapes a literal (a temp path) for use inside a pattern.
std::string lit(const std::string& s) {
    // Prefixes each regex metacharacter with a backslash: /tmp/a.log becomes /tmp/a\.log.
    std::string out;
    for (char c : s) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

void warn(const std::string& text) {
    std::string line = text + "\n";
    Logger::log_p(VORN_LOG_WARN, kSrc, 5, line.data(), line.size());
}

// A fresh open renames the existing file to .old, replacing the older .old. The new file starts
// with exactly two INFO lines: the path and pid with "Opened fresh", then the version and build
// banner.
TEST(LoggerOpen, FreshOpenWritesNameAndLabelAndKeepsPreviousAsOld) {
    LogDir dir;
    const std::string log = dir.file("app.log");
    write_text_file(log, "previous run\n");
    write_text_file(log + ".old", "ancient run\n");

    ASSERT_EQ(0, Logger::open(log, false));
    EXPECT_EQ(log, Logger::get_filename());
    EXPECT_EQ("previous run\n", read_text_file(log + ".old"));

    auto lines = lines_of(read_text_file(log));
    ASSERT_EQ(2u, lines.size());
    EXPECT_TRUE(matches(lines[0], std::string("INFO \\[") + kLogTime + "\\] vorn_Logger:\\d+ " +
                                      lit(log) + "\\[" + pid() + "\\], Opened fresh"))
        << lines[0];
    EXPECT_TRUE(
        matches(lines[1], std::string("INFO \\[") + kLogTime +
                              "\\] vorn_Logger:\\d+ @\\(#\\) " VORN_TEST_VARIANT
                              " vorn library version 1\\.1\\.1 Build 1 built "
                              "[A-Z][a-z][a-z] [ 0-9]\\d \\d{4} @ \\d\\d:\\d\\d:\\d\\d by .+"))
        << lines[1];
}

// Appending keeps the old content and adds the same two open lines after it, still worded "Opened
// fresh", and creates no .old.
TEST(LoggerOpen, AppendContinuesAtTheEndWithoutOld) {
    LogDir dir;
    const std::string log = dir.file("app.log");
    write_text_file(log, "kept line\n");
    ASSERT_EQ(0, Logger::open(log, true));
    warn("after");
    auto lines = lines_of(read_text_file(log));
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("kept line", lines[0]);
    EXPECT_NE(std::string::npos, lines[1].find("], Opened fresh"));
    EXPECT_NE(std::string::npos, lines[3].find(" after"));
    EXPECT_FALSE(std::filesystem::exists(log + ".old"));
}

// A failed open returns the errno, ENOENT here, the "err:2" in the message. It leaves the good
// file and writes to standard error, where the failure itself is the first line.
TEST(LoggerOpen, FailureReturnsErrnoAndStaysOnStandardError) {
    LogDir dir;
    const std::string good = dir.file("good.log");
    ASSERT_EQ(0, Logger::open(good, false));
    const std::string bad = dir.file("missing/dir.log");

    FdCapture err(2);
    EXPECT_EQ(ENOENT, Logger::open(bad, false));
    EXPECT_EQ("stderr", Logger::get_filename());
    warn("lands on stderr");
    std::string got = err.finish();

    auto lines = lines_of(got);
    ASSERT_EQ(2u, lines.size()) << got;
    EXPECT_TRUE(matches(lines[0], std::string("ERROR\\[") + kLogTime + "\\] vorn_Logger:\\d+ " +
                                      kLogThread + " Logger::open Unable to open " + lit(bad) +
                                      " err:2"))
        << lines[0];
    EXPECT_NE(std::string::npos, lines[1].find("lands on stderr"));
    EXPECT_EQ(std::string::npos, read_text_file(good).find("lands on stderr"));
}

// When the log was on standard output, a failed open keeps it there, and the failure line is
// written there too.
TEST(LoggerOpen, FailureAfterStdoutKeepsStdout) {
    LogDir dir;
    FdCapture out(1);
    ASSERT_EQ(0, Logger::open("stdout", false));
    EXPECT_NE(0, Logger::open(dir.file("missing/x.log"), false));
    EXPECT_EQ("stdout", Logger::get_filename());
    // Returns the log to standard error before the capture is read.
    Logger::open("stderr", false);
    EXPECT_NE(std::string::npos, out.finish().find("Logger::open Unable to open"));
}

// close adds a third line, "Closing Log" with the path and pid. Later lines go to standard error
// and never to the old file.
TEST(LoggerClose, CloseWritesClosingLineAndReturnsToStandardError) {
    LogDir dir;
    const std::string log = dir.file("app.log");
    ASSERT_EQ(0, Logger::open(log, false));
    Logger::close();
    EXPECT_EQ("stderr", Logger::get_filename());

    auto lines = lines_of(read_text_file(log));
    ASSERT_EQ(3u, lines.size());
    EXPECT_TRUE(matches(lines[2], std::string("INFO \\[") + kLogTime + "\\] vorn_Logger:\\d+ " +
                                      lit(log) + "\\[" + pid() + "\\] Closing Log"))
        << lines[2];

    FdCapture err(2);
    warn("after close");
    EXPECT_NE(std::string::npos, err.finish().find("after close"));
    EXPECT_EQ(std::string::npos, read_text_file(log).find("after close"));
}

// Writes numbered lines until the file has been rolled; returns the number written.
int write_until_rolled(const std::string& log) {
    for (int i = 0; i < 1000; ++i) {
        warn("line " + std::to_string(i) + std::string(60, 'x'));
        if (read_text_file(log).find("Rolling Log") != std::string::npos ||
            read_text_file(log + ".old").find("Rolling Log") != std::string::npos)
            return i + 1;
    }
    return -1;
}

// Roll lines name the source with its directory, src/vorn_Logger, and carry [pid:N].
const std::string kRollHeader =
    std::string("INFO \\[") + kLogTime + "\\] src/vorn_Logger:\\d+ \\[pid:\\d+\\] ";

// The size is compared with the limit before each line. Once it is past, the file gets "Rolling
// Log" and moves to .old, and the new file starts with "Log file rolled" followed by the line that
// triggered the roll.
TEST(LoggerRoll, FilePastTheLimitIsMovedToOldBeforeTheNextLine) {
    for (bool append : {false, true}) {
        SCOPED_TRACE(append ? "append" : "fresh");
        LogDir dir;
        const std::string log = dir.file("roll.log");
        ASSERT_EQ(0, Logger::open(log, append));
        Logger::set_max_size(10000);

        int n = write_until_rolled(log);
        ASSERT_GT(n, 1);
        const std::string old_text = read_text_file(log + ".old");
        auto old_lines = lines_of(old_text);
        ASSERT_FALSE(old_lines.empty());
        EXPECT_TRUE(matches(old_lines.back(), kRollHeader + "Rolling Log")) << old_lines.back();
        // Rolled once past the limit, so it exceeds it by at most one line.
        const size_t before_roll = old_text.size() - old_lines.back().size() - 1;
        EXPECT_GT(before_roll, 10000u);
        EXPECT_LT(before_roll, 10000u + 120);
        EXPECT_EQ(std::string::npos, old_text.find("line " + std::to_string(n - 1) + "x"));

        auto new_lines = lines_of(read_text_file(log));
        ASSERT_EQ(2u, new_lines.size());
        EXPECT_TRUE(matches(new_lines[0], kRollHeader + "Log file rolled")) << new_lines[0];
        EXPECT_NE(std::string::npos, new_lines[1].find("line " + std::to_string(n - 1) + "x"));
        Logger::close();
    }
}

// The file a roll starts has the permission bits of the one it moved aside, whatever the umask
// (a private log stays private).
TEST(LoggerRoll, NewFileKeepsTheModeOfTheRolledOne) {
    // Umask 022 would strip the group and other write bits from a new file, so a surviving 0666
    // shows the mode was carried over from the rolled file. The mask is restored at the end.
    const mode_t saved_mask = umask(022);
    for (bool append : {false, true}) {
        for (mode_t mode : {0600, 0640, 0604, 0666}) {
            SCOPED_TRACE(std::string(append ? "append" : "fresh") + ", mode " +
                         std::to_string(mode));
            LogDir dir;
            const std::string log = dir.file("roll.log");
            ASSERT_EQ(0, Logger::open(log, append));
            ASSERT_EQ(0, chmod(log.c_str(), mode));
            Logger::set_max_size(10000);
            ASSERT_GT(write_until_rolled(log), 1);
            struct stat st;
            ASSERT_EQ(0, stat(log.c_str(), &st));
            // 07777 keeps the permission and special bits and drops the file type bits.
            EXPECT_EQ(mode, st.st_mode & 07777);
            ASSERT_EQ(0, stat((log + ".old").c_str(), &st));
            EXPECT_EQ(mode, st.st_mode & 07777);
            Logger::close();
        }
    }
    umask(saved_mask);
}

// A roll whose rename fails must not lose the log: it keeps appending to the same file and
// stops rolling. Rolling stays disabled for the whole process, so each mode runs in a process
// of its own.
class LoggerRollFailure : public ::testing::TestWithParam<bool> {};

// A directory at .old with a file in it makes both removing .old and renaming onto it fail. After
// that one failed roll the file keeps growing past 1000 bytes, yet exactly one "Rolling Log"
// appears. It is followed by the disabled notice and then by the line that triggered the attempt.
TEST_P(LoggerRollFailure, FailedRenameKeepsAppendingAndDisablesRolling) {
    const bool append = GetParam();
    LogDir dir;
    const std::string log = dir.file("stuck.log");
    // A non-empty directory in the way of ".old" makes both remove and rename fail.
    ASSERT_EQ(0, mkdir((log + ".old").c_str(), 0700));
    write_text_file(log + ".old/blocker", "x");
    ASSERT_EQ(0, Logger::open(log, append));
    Logger::set_max_size(1000);

    int n = write_until_rolled(log);
    ASSERT_GT(n, 1);
    // Forty more lines, all past the limit, give rolling forty more chances to be tried again.
    for (int i = 0; i < 40; ++i) warn("after " + std::to_string(i));

    const std::string text = read_text_file(log);
    EXPECT_NE(std::string::npos, text.find("line 0x"));  // nothing truncated
    auto lines = lines_of(text);
    int rolling = 0;
    size_t at = 0;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find("Rolling Log") != std::string::npos) {
            ++rolling;
            at = i;
        }
    EXPECT_EQ(1, rolling);
    ASSERT_LT(at + 2, lines.size());
    EXPECT_TRUE(matches(lines[at + 1], kRollHeader + "Unable to roll log, rolling disabled"))
        << lines[at + 1];
    EXPECT_NE(std::string::npos, lines[at + 2].find("line " + std::to_string(n - 1) + "x"));
    EXPECT_NE(std::string::npos, lines.back().find("after 39"));
}

INSTANTIATE_TEST_SUITE_P(Modes, LoggerRollFailure, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Append") : std::string("Fresh");
                         });

// A pipe (or a device) is never moved aside: not when opened fresh, and not when its stream has
// no position to compare with the limit, which must not make every write try to roll.
class LoggerPipe : public ::testing::TestWithParam<bool> {};

// A reader is opened first, non-blocking, so the logger's open of the FIFO for writing does not
// wait for one. Limit 0 puts every size past the limit, so only the file type keeps the pipe from
// rolling.
TEST_P(LoggerPipe, PipeIsNeverRolledOrMoved) {
    const bool append = GetParam();
    LogDir dir;
    const std::string fifo = dir.file("pipe.log");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(0, Logger::open(fifo, append));
    Logger::set_max_size(0);
    for (int i = 0; i < 5; ++i) warn("piped " + std::to_string(i));

    std::string got;
    char buf[4096];
    // Reads until the FIFO is empty: a non-blocking read then returns -1, or 0 once no writer
    // remains.
    for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) got.append(buf, n);
    ::close(reader);
    EXPECT_NE(std::string::npos, got.find("piped 4"));
    EXPECT_EQ(std::string::npos, got.find("Rolling Log"));
    EXPECT_FALSE(std::filesystem::exists(fifo + ".old"));
    struct stat st;
    ASSERT_EQ(0, stat(fifo.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(fifo, Logger::get_filename());
    // Moves the log back to standard error, away from the FIFO.
    Logger::open("stderr", false);
}

INSTANTIATE_TEST_SUITE_P(Modes, LoggerPipe, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Append") : std::string("Fresh");
                         });

class LoggerLimited : public ::testing::Test {
protected:
    std::vector<std::string> written() {
        auto lines = lines_of(log_.text());
        return std::vector<std::string>(lines.begin() + 2, lines.end());  // after the open lines
    }
    LogCapture log_;
};

// Text of the notice line written once a statement reaches its limit, with the key and the limit
// in brackets.
std::string notice(const std::string& key, unsigned limit) {
    return "Supressing future occurances of this statement; key=[" + key + "] limit=[" +
           std::to_string(limit) + "]";
}

// Six calls per case, each case with a key of its own. Limits 2 and 3 write that many messages and
// then the notice, limit 1 writes the first message alone, and limit 0 writes nothing.
TEST_F(LoggerLimited, LimitWritesFirstCountsAndOneNotice) {
    const struct {
        unsigned limit;
        std::vector<std::string> expected;  // texts after the header, in order
    } cases[] = {
        {3, {"msg 1", "msg 2", "msg 3", notice("k3", 3)}},
        {2, {"msg 1", "msg 2", notice("k2", 2)}},
        {1, {"msg 1"}},
        {0, {}},
    };
    // The captured log holds every case's lines, so seen marks where this case's output begins.
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const std::string key = "k" + std::to_string(c.limit);
        for (int i = 1; i <= 6; ++i) {
            std::string text = "msg " + std::to_string(i) + "\n";
            Logger::log_limited_p(VORN_LOG_WARN, kSrc, 77, text.data(), text.size(), c.limit, key);
        }
        auto lines = written();
        ASSERT_EQ(seen + c.expected.size(), lines.size());
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_TRUE(matches(lines[seen + i], std::string("WARN \\[") + kLogTime +
                                                     "\\] vorn_Unit:77 " + kLogThread + " " +
                                                     lit(c.expected[i])))
                << lines[seen + i];
        seen = lines.size();
    }
}

// Counters are kept per source, line and key. Each of the four statements differs from the others
// in one of these, so with limit 1 three rounds write one line apiece: a, b, c, d in order.
TEST_F(LoggerLimited, StatementsCountByPositionAndKey) {
    for (int i = 0; i < 3; ++i) {
        Logger::log_limited_p(VORN_LOG_ERROR, kSrc, 1, "a\n", 2, 1, "same");
        Logger::log_limited_p(VORN_LOG_ERROR, kSrc, 2, "b\n", 2, 1, "same");
        Logger::log_limited_p(VORN_LOG_ERROR, kSrc, 1, "c\n", 2, 1, "other");
        Logger::log_limited_p(VORN_LOG_ERROR, "elsewhere/vorn_Two", 1, "d\n", 2, 1, "same");
    }
    auto lines = written();
    ASSERT_EQ(4u, lines.size());
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(std::string(1, "abcd"[i]), lines[i].substr(lines[i].size() - 1));
}

// Calls shut out by severity do not count: once ERROR is lifted, three calls at limit 2 still give
// two lines and then the notice.
TEST_F(LoggerLimited, GatedOffStatementsAreNotCounted) {
    Logger::log_level(VORN_LOG_ERROR);
    for (int i = 0; i < 3; ++i) Logger::log_limited_p(VORN_LOG_WARN, kSrc, 9, "w\n", 2, 2, "g");
    Logger::log_level(VORN_LOG_ALL);
    for (int i = 0; i < 3; ++i) Logger::log_limited_p(VORN_LOG_WARN, kSrc, 9, "w\n", 2, 2, "g");
    auto lines = written();
    ASSERT_EQ(3u, lines.size());
    EXPECT_NE(std::string::npos, lines[2].find(notice("g", 2)));
}

// log_limited_check raises the counter through count and returns whether it is within the limit: 1
// and 2 pass, 3 does not.
TEST_F(LoggerLimited, CheckThenWriteUsesTheCheckedCount) {
    unsigned count = 0;
    std::vector<unsigned> counts;
    std::vector<bool> within;
    for (int i = 0; i < 3; ++i) {
        within.push_back(Logger::log_limited_check(2, kSrc, 30, "ck", count));
        counts.push_back(count);
    }
    EXPECT_EQ((std::vector<unsigned>{1, 2, 3}), counts);
    EXPECT_EQ((std::vector<bool>{true, true, false}), within);

    // A given count is used as it is: 2 of limit 2 adds the notice, and no further counting.
    Logger::log_limited_p(VORN_LOG_WARN, kSrc, 30, "given\n", 6, 2, "ck", 2);
    Logger::log_limited_p(VORN_LOG_WARN, kSrc, 30, "given\n", 6, 2, "ck", 2);
    auto lines = written();
    // Each given-count write at 2 of 2 adds its line and a notice, hence four lines with the
    // notice second.
    ASSERT_EQ(4u, lines.size());
    EXPECT_NE(std::string::npos, lines[1].find(notice("ck", 2)));
    // The counter was 3 before the two given-count writes, and this check gives 4, so those writes
    // did not advance it.
    Logger::log_limited_check(2, kSrc, 30, "ck", count);
    EXPECT_EQ(4u, count);
}

}  // namespace
