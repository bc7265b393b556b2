// Exact line formats of every writer, the severity gates and the standard streams.
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "vorn/Logger.h"
#include "vorn/sys/threading.h"

using namespace KVR;
using namespace vorn_test;

namespace {

// Shown in headers by its base name, vorn_Unit.
const char kSrc[] = "src/vorn_Unit";

// The defaults are time stamps on without milliseconds, thread id off and line numbers on. apply
// sets all four, so each case starts from its own settings instead of the previous case's.
struct Switches {
    bool timestamps = true;
    bool millis = false;
    bool thread_id = false;
    bool line_num = true;
    void apply() const {
        Logger::log_timestamps(timestamps, millis);
        Logger::log_thread_id(thread_id);
        Logger::log_lineno(line_num);
    }
};

// Presets that change one or two of the defaults.
Switches ts_off() {
    Switches s;
    s.timestamps = false;
    return s;
}
Switches ms_on() {
    Switches s;
    s.millis = true;
    return s;
}
Switches tid_on_line_off() {
    Switches s;
    s.thread_id = true;
    s.line_num = false;
    return s;
}
Switches all_off() {
    Switches s;
    s.timestamps = false;
    s.line_num = false;
    return s;
}

// Turns a template into a regex: "WARN [{T}]" becomes "WARN \[" plus kLogTime plus "\]". The i +=
// 2 together with the loop's ++i steps past all three characters of a marker.
std::string re(const std::string& pattern) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // {T} time, {M} time with milliseconds, {H} thread id; the rest is literal.
        if (pattern.compare(i, 3, "{T}") == 0) {
            out += kLogTime;
            i += 2;
            continue;
        }
        if (pattern.compare(i, 3, "{M}") == 0) {
            out += kLogTimeMs;
            i += 2;
            continue;
        }
        if (pattern.compare(i, 3, "{H}") == 0) {
            out += kLogThread;
            i += 2;
            continue;
        }
        if (std::string("\\^$.|?*+()[]{}").find(pattern[i]) != std::string::npos) out += '\\';
        out += pattern[i];
    }
    return out;
}

void write_text(LogLevel level, const std::string& text) {
    Logger::log_p(level, kSrc, 42, text.data(), text.size());
}

class LoggerFormat : public ::testing::Test {
protected:
    // Bytes appended to the log by fn.
    std::string written_by(const std::function<void()>& fn) {
        // Discarding the earlier output first leaves only what fn added.
        log_.fresh();
        fn();
        return log_.fresh();
    }
    LogCapture log_;
};

struct FormatCase {
    const char* name;
    Switches switches;
    std::function<void()> write;
    const char* expected;  // see re()
};

TEST_F(LoggerFormat, EachWriterHeaderFollowsTheSwitches) {
    const std::string hello = "hello\n";
    const std::vector<FormatCase> cases = {
        {"warn defaults", Switches(), [&] { write_text(VORN_LOG_WARN, hello); },
         "WARN [{T}] vorn_Unit:42 {H} hello\n"},
        {"error ignores switches", all_off(), [&] { write_text(VORN_LOG_ERROR, hello); },
         "ERROR[{T}] vorn_Unit:42 {H} hello\n"},
        {"panic with ms", ms_on(), [&] { write_text(VORN_LOG_PANIC, hello); },
         "PANIC[{M}] vorn_Unit:42 {H} hello\n"},
        {"level ALL has empty text", Switches(), [&] { write_text(VORN_LOG_ALL, hello); },
         "[{T}] vorn_Unit:42 {H} hello\n"},
        {"out of range level", Switches(), [&] { write_text(static_cast<LogLevel>(7), hello); },
         "?????[{T}] vorn_Unit:42 {H} hello\n"},
        {"level far out of range", Switches(),
         [&] { write_text(static_cast<LogLevel>(200), hello); },
         "?????[{T}] vorn_Unit:42 {H} hello\n"},
        {"info defaults", Switches(),
         [&] { Logger::log_info_p(kSrc, 7, hello.data(), hello.size()); },
         "INFO [{T}] vorn_Unit:7 hello\n"},
        {"info without time stamps", ts_off(),
         [&] { Logger::log_info_p(kSrc, 7, hello.data(), hello.size()); },
         "INFO  vorn_Unit:7 hello\n"},
        {"info thread id, no line", tid_on_line_off(),
         [&] { Logger::log_info_p(kSrc, 7, hello.data(), hello.size()); },
         "INFO [{T}] {H} hello\n"},
        {"info bare", all_off(), [&] { Logger::log_info_p(kSrc, 7, hello.data(), hello.size()); },
         "INFO  hello\n"},
        {"debug names lowest bit and filter", Switches(),
         [&] { Logger::log_debg_p(kSrc, 9, hello.data(), hello.size(), DEB_DB_ALL, "A.B"); },
         "DEBUG[{T}] vorn_Unit:9 cat:DB_LOOKUP flt:A.B hello\n"},
        {"debug top bit", Switches(),
         [&] { Logger::log_debg_p(kSrc, 9, hello.data(), hello.size(), DEB_OPEN, ""); },
         "DEBUG[{T}] vorn_Unit:9 cat:OPEN hello\n"},
        {"debug no category no filter", ts_off(),
         [&] { Logger::log_debg_p(kSrc, 9, hello.data(), hello.size(), DEB_NONE, ""); },
         "DEBUG vorn_Unit:9 hello\n"},
        {"activity defaults", Switches(),
         [&] { Logger::log_activity_p(hello.data(), hello.size()); }, "[{T}] hello\n"},
        {"activity thread id", tid_on_line_off(),
         [&] { Logger::log_activity_p(hello.data(), hello.size()); }, "[{T}] {H} hello\n"},
        {"activity bare", all_off(), [&] { Logger::log_activity_p(hello.data(), hello.size()); },
         "hello\n"},
        {"printf warn", all_off(), [&] { Logger::log(VORN_LOG_WARN, "x=%d", 5); },
         "WARN [{T}] x=5\n"},
        {"printf info with time", Switches(), [&] { Logger::log(VORN_LOG_INFO, "x=%s", "y"); },
         "INFO [{T}] x=y\n"},
        {"printf info without time", ts_off(), [&] { Logger::log(VORN_LOG_INFO, "x=%s", "y"); },
         "INFO  x=y\n"},
        {"always", Switches(), [&] { Logger::log_always_p("as is"); }, "as is"},
    };
    // The switches are global and persist, so each case sets all four before writing.
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.switches.apply();
        std::string got = written_by(c.write);
        EXPECT_TRUE(std::regex_match(got, std::regex(re(c.expected)))) << got;
    }
}

// Raw writes pass NUL and 0xff through, with no header and no newline added.
TEST_F(LoggerFormat, RawBytesAreWrittenUnchanged) {
    const std::string bytes("a\0b\n\xff", 5);
    EXPECT_EQ(bytes, written_by([&] { Logger::log(bytes.data(), bytes.size()); }));
}

// The id in a line is the handle of the thread that wrote it, whichever thread that is.
TEST_F(LoggerFormat, ThreadIdIsTheWritersHandle) {
    // The surrounding spaces stop one id from matching inside a longer number. The line written on
    // the other thread must show that thread's handle and not this one's.
    auto id_text = [](sys_thread_t t) {
        char buf[32];
        std::snprintf(buf, sizeof buf, " t:0x%lx ", static_cast<unsigned long>(t));
        return std::string(buf);
    };
    std::string here = written_by([] { write_text(VORN_LOG_WARN, "x\n"); });
    EXPECT_NE(std::string::npos, here.find(id_text(sys_thread_self()))) << here;

    sys_thread_t other{};
    std::string there = written_by([&] {
        std::thread([&] {
            other = sys_thread_self();
            write_text(VORN_LOG_WARN, "y\n");
        }).join();
    });
    EXPECT_NE(std::string::npos, there.find(id_text(other))) << there;
    EXPECT_EQ(std::string::npos, there.find(id_text(sys_thread_self()))) << there;
}

// Everything up to the last slash or backslash is dropped, so ../../a/b.cpp shows as b.cpp and
// C:\dir\x.cpp as x.cpp.
TEST_F(LoggerFormat, BaseNameDropsDirectoriesAndLeadingDots) {
    const struct {
        const char* file;
        const char* shown;
    } cases[] = {{"src/vorn_Unit", "vorn_Unit"},
                 {"../../a/b.cpp", "b.cpp"},
                 {"C:\\dir\\x.cpp", "x.cpp"},
                 {"plain", "plain"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string got = written_by([&] { Logger::log_p(VORN_LOG_WARN, c.file, 3, "z\n", 2); });
        EXPECT_TRUE(std::regex_match(
            got, std::regex(re(std::string("WARN [{T}] ") + c.shown + ":3 {H} z\n"))))
            << got;
    }
}

struct GateCase {
    LogLevel severity;
    const char* writer;
    bool written;
};

// Raw writes appear only at ALL, debug only up to DEBUG and info only up to INFO, and limited
// statements follow their own level. Activity, always, and log_p at the out-of-range level 9 are
// written even at NONE.
TEST_F(LoggerFormat, SeverityGatesEachWriter) {
    const std::map<std::string, std::function<void()>> writers = {
        {"log_p WARN", [] { Logger::log_p(VORN_LOG_WARN, kSrc, 1, "x\n", 2); }},
        {"log_p INFO", [] { Logger::log_p(VORN_LOG_INFO, kSrc, 1, "x\n", 2); }},
        {"log_p 9", [] { Logger::log_p(static_cast<LogLevel>(9), kSrc, 1, "x\n", 2); }},
        {"info", [] { Logger::log_info_p(kSrc, 1, "x\n", 2); }},
        {"debug", [] { Logger::log_debg_p(kSrc, 1, "x\n", 2, DEB_TRACE, ""); }},
        {"printf WARN", [] { Logger::log(VORN_LOG_WARN, "x"); }},
        {"printf INFO", [] { Logger::log(VORN_LOG_INFO, "x"); }},
        {"raw", [] { Logger::log("x", 1); }},
        {"activity", [] { Logger::log_activity_p("x\n", 2); }},
        {"always", [] { Logger::log_always_p("x"); }},
        {"limited WARN", [] { Logger::log_limited_p(VORN_LOG_WARN, kSrc, 1, "x\n", 2, 100, "k"); }},
    };
    // Each entry pairs a severity setting with a writer and whether a line must appear.
    const GateCase cases[] = {
        {VORN_LOG_ALL, "raw", true},
        {VORN_LOG_DEBUG, "raw", false},
        {VORN_LOG_DEBUG, "debug", true},
        {VORN_LOG_INFO, "debug", false},
        {VORN_LOG_INFO, "info", true},
        {VORN_LOG_WARN, "info", false},
        {VORN_LOG_WARN, "debug", false},
        {VORN_LOG_WARN, "log_p WARN", true},
        {VORN_LOG_WARN, "log_p INFO", false},
        {VORN_LOG_WARN, "printf WARN", true},
        {VORN_LOG_WARN, "printf INFO", false},
        {VORN_LOG_WARN, "limited WARN", true},
        {VORN_LOG_ERROR, "limited WARN", false},
        {VORN_LOG_WARN, "activity", true},
        {VORN_LOG_WARN, "always", true},
        {VORN_LOG_NONE, "log_p WARN", false},
        {VORN_LOG_NONE, "log_p 9", true},
        {VORN_LOG_NONE, "activity", true},
        {VORN_LOG_NONE, "always", true},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(std::string(c.writer) + " at severity " + std::to_string(c.severity));
        Logger::log_level(c.severity);
        // Only whether anything was written is checked, not the text.
        std::string got = written_by(writers.at(c.writer));
        EXPECT_EQ(c.written, !got.empty()) << got;
    }
}

// Each setter returns the value it replaces; the first line expects ALL on entry and the last
// restores it. The out-of-range level 7 is ignored, leaving WARN, and the size limit starts at
// 40000000.
TEST(LoggerSettings, SettersReturnThePreviousValue) {
    EXPECT_EQ(VORN_LOG_ALL, Logger::log_level(VORN_LOG_WARN));
    EXPECT_EQ(VORN_LOG_WARN, Logger::log_level(static_cast<LogLevel>(7)));  // ignored
    EXPECT_EQ(VORN_LOG_WARN, Logger::log_level(VORN_LOG_NONE));
    EXPECT_EQ(VORN_LOG_NONE, Logger::log_level(VORN_LOG_ALL));

    EXPECT_EQ(40000000u, Logger::get_max_size());
    EXPECT_EQ(40000000u, Logger::set_max_size(5));
    EXPECT_EQ(5u, Logger::get_max_size());

    // log_timestamps returns the previous time-stamp switch: true on entry, then the false just
    // set.
    EXPECT_TRUE(Logger::log_timestamps(false, true));
    EXPECT_FALSE(Logger::log_timestamps(true, false));
    EXPECT_FALSE(Logger::log_thread_id(true));
    EXPECT_TRUE(Logger::log_thread_id(false));
    EXPECT_TRUE(Logger::log_lineno(false));
    EXPECT_FALSE(Logger::log_lineno(true));
}

// log_hdr_p writes a header ending in a space into the caller's stream and returns true. When the
// severity gate shuts the level out, it returns false and writes nothing.
TEST(LoggerHeader, HeaderIntoCallerStreamFollowsGateAndSwitches) {
    std::ostringstream os;
    Logger::log_level(VORN_LOG_WARN);
    EXPECT_FALSE(Logger::log_hdr_p(&os, VORN_LOG_INFO, kSrc, 5));
    EXPECT_EQ("", os.str());

    EXPECT_TRUE(Logger::log_hdr_p(&os, VORN_LOG_WARN, kSrc, 5));
    EXPECT_TRUE(std::regex_match(os.str(), std::regex(re("WARN [{T}] vorn_Unit:5 ")))) << os.str();

    Logger::log_level(VORN_LOG_ALL);
    Logger::log_timestamps(false, false);
    Logger::log_thread_id(true);
    std::ostringstream info;
    // With time stamps off and the thread id on, the INFO header has two spaces after INFO, then
    // the source and line, then the thread id.
    EXPECT_TRUE(Logger::log_hdr_p(&info, VORN_LOG_INFO, kSrc, 5));
    EXPECT_TRUE(std::regex_match(info.str(), std::regex(re("INFO  vorn_Unit:5 {H} "))))
        << info.str();

    std::ostringstream odd;
    Logger::log_lineno(false);
    EXPECT_TRUE(Logger::log_hdr_p(&odd, static_cast<LogLevel>(9), kSrc, 5));
    EXPECT_TRUE(std::regex_match(odd.str(), std::regex(re("?????[{T}] {H} ")))) << odd.str();
}

// Before any open the log is standard error, and its name reads "stderr".
TEST(LoggerStreams, FirstLineWithoutOpenGoesToStandardError) {
    FdCapture err(2);
    EXPECT_EQ("stderr", Logger::get_filename());
    Logger::log_p(VORN_LOG_ERROR, kSrc, 11, "to stderr\n", 10);
    std::string got = err.finish();
    EXPECT_TRUE(std::regex_match(got, std::regex(re("ERROR[{T}] vorn_Unit:11 {H} to stderr\n"))))
        << got;
}

// Opening "stdout" moves the log off the file, so the line reaches standard output only; opening
// "stderr" puts it back.
TEST(LoggerStreams, OpeningStdoutClosesTheFile) {
    LogDir dir;
    const std::string log = dir.file("a.log");
    ASSERT_EQ(0, Logger::open(log, false));
    EXPECT_EQ(log, Logger::get_filename());

    FdCapture out(1);
    ASSERT_EQ(0, Logger::open("stdout", false));
    EXPECT_EQ("stdout", Logger::get_filename());
    Logger::log_always_p("on stdout\n");
    EXPECT_EQ("on stdout\n", out.finish());
    EXPECT_EQ(std::string::npos, read_text_file(log).find("on stdout"));

    ASSERT_EQ(0, Logger::open("stderr", false));
    EXPECT_EQ("stderr", Logger::get_filename());
}

// The time writer gets a 19-byte buffer. Both the plain and the millisecond forms must fit in it,
// with the terminating NUL, and match their patterns.
TEST(LoggerTime, TimeTextFitsItsBufferAndHasTheDocumentedShape) {
    char buf[19];
    Logger::log_timestamps(true, false);
    current_time_r(buf);
    EXPECT_TRUE(std::regex_match(buf, std::regex(kLogTime))) << buf;
    Logger::log_timestamps(true, true);
    current_time_r(buf);
    EXPECT_TRUE(std::regex_match(buf, std::regex(kLogTimeMs))) << buf;
}

}  // namespace
