// Logging control: the "LOGGER.*" commands with their replies and effects, the environment
// variables, and the logger's subscription to the bus.
#include "bus_test_util.h"

#include "support/log_capture.h"
#include "vorn/Logger.h"
#include "vorn/PostOffice.h"
#include "vorn/private/LogControl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using KVR::Logger;
using KVR::PostOffice;
using namespace bus_test;

namespace {

class LogControl : public ::testing::Test {
protected:
    // Runs the command as the bus would and returns the reply text.
    std::string command(const std::string& subject, const std::string& body) {
        rec.take();
        KVR::handle_po_msg(0, "12:asker", subject, body, nullptr);
        std::vector<Sent> sent = rec.take();
        EXPECT_EQ(1u, sent.size()) << subject;
        if (sent.size() != 1) return "<no reply>";
        EXPECT_EQ("%REPLY.ACK." + subject, sent[0].subject);
        EXPECT_EQ("12", sent[0].dest_pid);
        EXPECT_EQ("asker", sent[0].dest_app);
        return sent[0].body;
    }
    Recorder rec;
};

}  // namespace

TEST_F(LogControl, DebugCommands) {
    vorn_test::LogCapture log;
    Logger::clear_debug();
    EXPECT_EQ("Debug set for DEB_TRACE filter: FOO.*", command("LOGGER.DEBUG", "trace foo.*"));
    EXPECT_TRUE(Logger::is_debug(KVR::DEB_TRACE));
    EXPECT_EQ("FOO.*", Logger::get_filter(KVR::DEB_TRACE));

    EXPECT_EQ("Debug set for DEB_INPUT", command("LOGGER.DEBUG", "debug input"));
    EXPECT_TRUE(Logger::is_debug(KVR::DEB_INPUT));
    EXPECT_EQ("", Logger::get_filter(KVR::DEB_INPUT));

    EXPECT_EQ("Debug set for non-category debug information", command("LOGGER.DEBUG", ""));
    EXPECT_TRUE(Logger::is_debug(KVR::DEB_APP));

    EXPECT_EQ("Invalid debug category: DEB_BOGUS", command("LOGGER.DEBUG", "bogus"));

    EXPECT_EQ("Debug's cleared", command("LOGGER.DEBUG", "clear"));
    EXPECT_EQ(0, Logger::is_debug());

    EXPECT_EQ("Debug set for DEB_ALL", command("LOGGER.DEBUG_ALL", "ignored"));
    EXPECT_EQ(static_cast<int>(KVR::DEB_ALL), Logger::is_debug());
    EXPECT_EQ("", Logger::get_filter(KVR::DEB_TRACE)) << "filters removed";
    size_t per_bit = 0;
    for (size_t pos = 0;
         (pos = log.text().find("Debug set for category: ", pos)) != std::string::npos; ++pos)
        ++per_bit;
    EXPECT_GE(per_bit, 32u);

    EXPECT_EQ("Debug's cleared", command("LOGGER.CLEAR", ""));
    EXPECT_EQ(0, Logger::is_debug());
}

TEST_F(LogControl, PrintListsDescriptionsAndDebugs) {
    vorn_test::LogCapture log;
    Logger::clear_debug();
    Logger::set_debug(KVR::DEB_INIT);
    Logger::set_filt_info(KVR::DEB_TRACE, "trace subjects");
    const std::string dashes = "---------------------------------------------\n";
    const std::string expected = "The following filter descriptions are defined\n" + dashes +
                                 "  Debug Cat: TRACE  Filt Info: [trace subjects]\n"
                                 "\nThe following DEBUGS are set for this process\n" +
                                 dashes + "  Debug Cat: INIT[1]  Filt: [{None}]\n";
    EXPECT_EQ(expected, command("LOGGER.PRINT", ""));
    Logger::set_debug(KVR::DEB_APP, "a.b");
    EXPECT_EQ(expected + "  Debug Cat: APP[31]  Filt: [A.B]\n", command("LOGGER.DEBUG", "print"));
}

TEST_F(LogControl, SeverityLimitAndSwitches) {
    vorn_test::LogCapture log;
    EXPECT_EQ("Log Severity changed to VORN_LOG_WARN", command("LOGGER.SEVERITY", "warn"));
    EXPECT_FALSE(Logger::would_log(KVR::VORN_LOG_INFO));
    EXPECT_TRUE(Logger::would_log(KVR::VORN_LOG_WARN));
    EXPECT_EQ("ERROR: Invalid severity: VERBOSE", command("LOGGER.SEVERITY", "verbose"));
    EXPECT_TRUE(Logger::would_log(KVR::VORN_LOG_WARN));
    EXPECT_FALSE(Logger::would_log(KVR::VORN_LOG_INFO));
    EXPECT_EQ("Log Severity changed to VORN_LOG_ALL", command("LOGGER.SEVERITY", "all"));

    ASSERT_EQ(40000000u, Logger::get_max_size());
    EXPECT_EQ("Changed limit from 40000000 to 5000000", command("LOGGER.LIMIT", "5"));
    EXPECT_EQ(5000000u, Logger::get_max_size());
    // The last is the smallest count of MB whose bytes SIZE_MAX cannot hold.
    const char* bad[] = {
        "0", "word", "", "5MB", " 5", "-1", "+5", "99999999999999999999999", "18446744073710"};
    for (const char* b : bad) {
        EXPECT_EQ("ERROR: Invalid logger limit: 0", command("LOGGER.LIMIT", b)) << b;
        EXPECT_EQ(5000000u, Logger::get_max_size()) << b;
    }
    EXPECT_EQ("Changed limit from 5000000 to 18446744073709000000",
              command("LOGGER.LIMIT", "18446744073709"));
    EXPECT_EQ("Changed limit from 18446744073709000000 to 5000000", command("LOGGER.LIMIT", "5"));

    struct Switch {
        const char* subject;
        const char* thing;
    } switches[] = {{"LOGGER.TSTAMP", "timestamps"},
                    {"LOGGER.TSTAMP_MS", "milli-seconds"},
                    {"LOGGER.THREAD_ID", "thread-id"},
                    {"LOGGER.LINE_NUM", "file/line information"}};
    for (const Switch& s : switches) {
        EXPECT_EQ(std::string("Stop logging ") + s.thing, command(s.subject, "no"));
        EXPECT_EQ(std::string("Start logging ") + s.thing, command(s.subject, "2"));
        EXPECT_EQ(std::string("Stop logging ") + s.thing, command(s.subject, "FALSE"));
    }
    // The effects, seen through the setters' previous values.
    EXPECT_FALSE(Logger::log_thread_id(false));
    EXPECT_FALSE(Logger::log_lineno(true));
    command("LOGGER.TSTAMP", "yes");
    command("LOGGER.TSTAMP_MS", "true");
    EXPECT_TRUE(KVR::detail::logger_milli_secs());
    EXPECT_TRUE(Logger::log_timestamps(true, true)) << "milliseconds left the stamps on";

    // More than a window's worth of commands so far: their echo is capped.
    KVR::detail::restart_command_echo_cap();
    EXPECT_EQ("Invalid Logger Subject: LOGGER.FOO", command("LOGGER.FOO", "x"));
    EXPECT_TRUE(
        log.contains("LOGGER.FOO x <12:asker> reply ==>\nInvalid Logger Subject: LOGGER.FOO\n"));
}

TEST_F(LogControl, OpenIsConfinedToTheLogDirectory) {
    EXPECT_EQ("ERROR: Logfile is opened as stdout and or stderr", command("LOGGER.OPEN", ""));
    EXPECT_EQ("ERROR: opening logfile: x.log", command("LOGGER.OPEN", "x.log"))
        << "no log directory while on standard error";
    EXPECT_EQ("stderr", Logger::get_filename());

    vorn_test::LogDir dir;
    const std::string current = dir.file("app.log");
    ASSERT_EQ(0, Logger::open(current, true));
    EXPECT_EQ("Opened logfile: " + current, command("LOGGER.OPEN", ""));
    EXPECT_EQ("Opened logfile: " + current, command("LOGGER.OPEN", current));

    EXPECT_EQ("Opened logfile: " + dir.file("new.log"), command("LOGGER.OPEN", "new.log"));
    EXPECT_EQ(dir.file("new.log"), Logger::get_filename());
    struct stat st;
    ASSERT_EQ(0, stat(dir.file("new.log").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);

    const char* refused[] = {"../evil.log", "/tmp/evil.log", "sub/x.log", "..", ".", "a..b"};
    for (const char* r : refused) {
        EXPECT_EQ(std::string("ERROR: opening logfile: ") + r, command("LOGGER.OPEN", r)) << r;
        EXPECT_EQ(dir.file("new.log"), Logger::get_filename()) << r;
    }

    // A symbolic link in the directory is not followed.
    ASSERT_EQ(0, symlink(dir.file("target").c_str(), dir.file("link.log").c_str()));
    EXPECT_EQ("ERROR: opening logfile: " + dir.file("link.log"),
              command("LOGGER.OPEN", "link.log"));
    EXPECT_NE(0, access(dir.file("target").c_str(), F_OK)) << "the link's target was created";
    Logger::close();
}

TEST_F(LogControl, EnvironmentCommandsApplyWithoutReply) {
    vorn_test::LogCapture log;
    Logger::clear_debug();
    setenv("LOGGER_DEBUG_TRACE", "", 1);
    setenv("LOGGER_DEBUG_INPUT", "bus.*", 1);
    setenv("LOGGER_SEVERITY", "error", 1);
    setenv("LOGGER_LIMIT", "7", 1);
    setenv("LOGGER_THREAD_ID", "yes", 1);
    KVR::read_environment_variables();
    EXPECT_TRUE(rec.take().empty()) << "environment commands send no reply";
    EXPECT_TRUE(Logger::is_debug(KVR::DEB_TRACE));
    EXPECT_EQ("", Logger::get_filter(KVR::DEB_TRACE));
    EXPECT_EQ("BUS.*", Logger::get_filter(KVR::DEB_INPUT));
    EXPECT_FALSE(Logger::would_log(KVR::VORN_LOG_WARN));
    EXPECT_TRUE(Logger::would_log(KVR::VORN_LOG_ERROR));
    EXPECT_EQ(7000000u, Logger::get_max_size());
    EXPECT_TRUE(Logger::log_thread_id(false));
    unsetenv("LOGGER_SEVERITY");
    Logger::log_level(KVR::VORN_LOG_ALL);
    // Every open reads the environment again: variables win over earlier commands.
    Logger::set_max_size(123456789);
    vorn_test::LogCapture again;
    EXPECT_EQ(7000000u, Logger::get_max_size());
}

TEST_F(LogControl, OpenSubscribesOnceAndCloseUnsubscribes) {
    EXPECT_EQ(PostOffice::INVALID_SUBSCRIPTION_ID, KVR::detail::logger_subscription());
    {
        vorn_test::LogCapture log;
        const unsigned id = KVR::detail::logger_subscription();
        EXPECT_NE(PostOffice::INVALID_SUBSCRIPTION_ID, id);
        ASSERT_EQ(0, Logger::open(log.path(), true));
        EXPECT_EQ(id, KVR::detail::logger_subscription());
        // A command from the bus reaches the handler on the worker thread and is answered.
        receive("*", "*", "logger.severity", "info");
        ASSERT_TRUE(rec.wait_for(1));
        std::vector<Sent> sent = rec.take();
        EXPECT_EQ("%REPLY.ACK.LOGGER.SEVERITY", sent[0].subject);
        EXPECT_EQ("Log Severity changed to VORN_LOG_INFO", sent[0].body);
    }
    EXPECT_EQ(PostOffice::INVALID_SUBSCRIPTION_ID, KVR::detail::logger_subscription());
    receive("*", "*", "LOGGER.CLEAR", "");
    std::vector<Sent> sent = rec.take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("ERROR: No subscriptions for this subject", sent[0].body);
}

// Opening the log re-reads the environment while bus commands run on the worker thread and
// queued handlers take the two locks from the other side; any lock-order inversion hangs, which
// the alarm turns into a failure.
TEST_F(LogControl, NoDeadlockBetweenBusAndLogger) {
    vorn_test::LogDir dir;
    setenv("LOGGER_SEVERITY", "all", 1);
    setenv("LOGGER_DEBUG_JOB1", "", 1);
    signal(SIGALRM, SIG_DFL);
    alarm(10);
    std::atomic<bool> stop{false};
    std::thread opener([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < end) Logger::open(dir.file("d.log"), true);
        stop = true;
    });
    unsigned id = 0;
    ASSERT_EQ(0, PostOffice::subscribe("Q", "", KVR::handle_po_msg, nullptr, &id, true, false));
    while (!stop) {
        receive("*", "*", "LOGGER.TSTAMP", "yes");
        receive("*", "*", "LOGGER.OPEN", "");
        receive("*", "*", "Q", "");
        PostOffice::dispatch(0);
        Logger::set_debug(KVR::DEB_JOB2);
        rec.take();
    }
    opener.join();
    KVR::detail::BusWorker::instance().drain();
    alarm(0);
    Logger::close();
    unsetenv("LOGGER_SEVERITY");
    unsetenv("LOGGER_DEBUG_JOB1");
}

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The log opened in a scratch directory, in either append mode, with a file "neighbour" beside
// it that the logger did not create.
class BusOpen : public LogControl, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ASSERT_EQ(0, Logger::open(log_path(), append()));
        write_file(dir.file("neighbour"), kNeighbour);
    }
    void TearDown() override { Logger::close(); }
    bool append() const { return GetParam(); }
    std::string log_path() const { return dir.file("app.log"); }
    // Whether a line written now lands in the file at path.
    bool logs_into(const std::string& path) {
        const std::string marker = "marker " + std::to_string(++m_markers) + "\n";
        Logger::log_always_p(marker);
        return read(path).find(marker) != std::string::npos;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static constexpr const char* kNeighbour = "counter = \"41\"\n";
    vorn_test::LogDir dir;
    int m_markers = 0;
};

}  // namespace

// Two datagrams from another local process naming a file beside the log must not turn it into
// log text (the first used to move it to ".old", the second to replace that with the log).
TEST_P(BusOpen, DatagramsCannotTakeOverANeighbouringFile) {
    for (int i = 0; i < 2; ++i) receive("*", "*", "LOGGER.OPEN", "neighbour");
    ASSERT_TRUE(rec.wait_for(2));
    for (const Sent& s : rec.take()) {
        EXPECT_EQ("%REPLY.ACK.LOGGER.OPEN", s.subject);
        EXPECT_EQ("ERROR: opening logfile: " + dir.file("neighbour"), s.body);
    }
    EXPECT_EQ(kNeighbour, read(dir.file("neighbour")));
    EXPECT_FALSE(exists(dir.file("neighbour.old")));
    EXPECT_EQ(log_path(), Logger::get_filename());
    EXPECT_TRUE(logs_into(log_path()));
}

// A refused open leaves the log where it was and the refused name as it was.
TEST_P(BusOpen, RefusedOpenKeepsTheCurrentLog) {
    struct Case {
        const char* what;
        const char* name;
        std::function<void()> make;
        std::function<void()> check;  // the name's object is as it was made
    };
    const std::string target = dir.file("target");
    const Case cases[] = {
        {"existing file", "neighbour", [] {},
         [&] { EXPECT_EQ(kNeighbour, read(dir.file("neighbour"))); }},
        {"link to a missing file", "dangling.log",
         [&] { ASSERT_EQ(0, symlink(target.c_str(), dir.file("dangling.log").c_str())); },
         [&] { EXPECT_FALSE(exists(target)) << "the link was followed"; }},
        {"link to the neighbour", "link.log",
         [&] {
             ASSERT_EQ(0, symlink(dir.file("neighbour").c_str(), dir.file("link.log").c_str()));
         },
         [&] { EXPECT_EQ(kNeighbour, read(dir.file("neighbour"))); }},
        {"directory", "sub", [&] { ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0700)); }, [] {}},
        // Rolling a new log would later replace its ".old" partner.
        {"new name whose .old exists", "fresh.log",
         [&] { write_file(dir.file("fresh.log.old"), kNeighbour); },
         [&] {
             EXPECT_FALSE(exists(dir.file("fresh.log")));
             EXPECT_EQ(kNeighbour, read(dir.file("fresh.log.old")));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        EXPECT_EQ(std::string("ERROR: opening logfile: ") + dir.file(c.name),
                  command("LOGGER.OPEN", c.name));
        c.check();
        if (std::string(c.name) != "fresh.log") {
            EXPECT_FALSE(exists(dir.file(std::string(c.name) + ".old"))) << "moved aside";
        }
        EXPECT_EQ(log_path(), Logger::get_filename());
        EXPECT_TRUE(logs_into(log_path())) << "the log was closed";
    }
}

// The current log's name taken over by a symbolic link is refused too, and the log stays open.
TEST_P(BusOpen, ReopenRefusesALinkInPlaceOfTheLog) {
    ASSERT_EQ(0, rename(log_path().c_str(), dir.file("moved.log").c_str()));
    ASSERT_EQ(0, symlink(dir.file("neighbour").c_str(), log_path().c_str()));
    EXPECT_EQ("ERROR: opening logfile: " + log_path(), command("LOGGER.OPEN", ""));
    EXPECT_EQ(kNeighbour, read(dir.file("neighbour")));
    struct stat st;
    ASSERT_EQ(0, lstat(log_path().c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was moved";
    EXPECT_EQ(log_path(), Logger::get_filename());
    EXPECT_TRUE(logs_into(dir.file("moved.log"))) << "the open stream was closed";
}

// What the bus may open: the current log again, in its append mode (without append the old log
// moves to ".old"), or a new file beside it, created 0600.
TEST_P(BusOpen, ReopensTheLogOrCreatesANewFile) {
    ASSERT_TRUE(logs_into(log_path()));
    const std::string before = read(log_path());
    EXPECT_EQ("Opened logfile: " + log_path(), command("LOGGER.OPEN", "app.log"));
    if (append()) {
        EXPECT_EQ(0u, read(log_path()).find(before)) << "appended to";
        EXPECT_FALSE(exists(log_path() + ".old"));
    } else {
        EXPECT_EQ(before, read(log_path() + ".old").substr(0, before.size()));
        EXPECT_EQ(std::string::npos, read(log_path()).find("marker 1"));
    }
    EXPECT_TRUE(logs_into(log_path()));

    EXPECT_EQ("Opened logfile: " + dir.file("new.log"), command("LOGGER.OPEN", "new.log"));
    EXPECT_EQ(dir.file("new.log"), Logger::get_filename());
    struct stat st;
    ASSERT_EQ(0, stat(dir.file("new.log").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    EXPECT_TRUE(logs_into(dir.file("new.log")));
    EXPECT_FALSE(logs_into(log_path())) << "the old log is closed";
    // Reopened in turn, the new file is the current log.
    EXPECT_EQ("Opened logfile: " + dir.file("new.log"), command("LOGGER.OPEN", ""));
    EXPECT_TRUE(logs_into(dir.file("new.log")));
}

// Reopens of the current log from the bus, one after another, lose no line that was written:
// without append the first moves the log to ".old" and later ones are refused (with an ERROR
// line) while ".old" still holds that file; once it is taken away, a reopen moves the log again.
// A size roll is no reopen: after one, the first reopen still moves the log to ".old" (in place
// of the rolled file) and only the next is refused.
TEST_P(BusOpen, RepeatedReopensLoseNoLine) {
    const std::string old = log_path() + ".old";
    const auto all_text = [&] { return read(log_path()) + read(old); };
    struct Round {
        const char* what;
        bool rolls;
    };
    const Round rounds[] = {
        {"first rounds", false},
        {"after the log rolled", true},
        {"after .old was taken away", false},
    };
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.what);
        if (round.rolls) {
            const size_t limit = Logger::set_max_size(10000);
            for (int i = 0; i < 1000 && !exists(old); ++i)
                Logger::log_always_p("line " + std::to_string(i) + std::string(60, 'x') + "\n");
            Logger::set_max_size(limit);
            ASSERT_TRUE(exists(old)) << "never rolled";
        }
        std::vector<std::string> written;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(logs_into(log_path()));
            written.push_back("marker " + std::to_string(m_markers) + "\n");
            receive("*", "*", "LOGGER.OPEN", "");
            ASSERT_TRUE(rec.wait_for(1));
            const std::vector<Sent> replies = rec.take();
            ASSERT_EQ(1u, replies.size());
            const bool moves = !append() && i == 0;
            const bool refused = !append() && i > 0;
            EXPECT_EQ((refused ? "ERROR: opening logfile: " : "Opened logfile: ") + log_path(),
                      replies[0].body);
            if (moves) {
                EXPECT_NE(std::string::npos, read(old).find(written.back()));
            }
            if (refused) {
                EXPECT_NE(std::string::npos,
                          read(log_path())
                              .find("Logger::open Unable to reopen " + log_path() + ": " + old +
                                    " still holds this process's earlier log err:17"));
            }
        }
        ASSERT_TRUE(logs_into(log_path()));
        written.push_back("marker " + std::to_string(m_markers) + "\n");
        const std::string text = all_text();
        for (const std::string& line : written)
            EXPECT_NE(std::string::npos, text.find(line)) << "lost: " << line;
        EXPECT_EQ(append() && !round.rolls, !exists(old));
        // What an operator's rotation does: the old file goes elsewhere.
        if (exists(old)) {
            ASSERT_EQ(0, rename(old.c_str(), dir.file("kept").c_str()));
        }
    }
    EXPECT_EQ(log_path(), Logger::get_filename());
}

// A log the bus created (private, 0600) stays private when it is rolled.
TEST_P(BusOpen, RolledLogKeepsTheModeTheBusGaveIt) {
    const mode_t saved_mask = umask(022);
    EXPECT_EQ("Opened logfile: " + dir.file("new.log"), command("LOGGER.OPEN", "new.log"));
    Logger::set_max_size(10000);
    const std::string old = dir.file("new.log.old");
    for (int i = 0; i < 1000 && !exists(old); ++i)
        Logger::log_always_p("line " + std::to_string(i) + std::string(60, 'x') + "\n");
    umask(saved_mask);
    ASSERT_TRUE(exists(old)) << "never rolled";
    struct stat st;
    ASSERT_EQ(0, stat(old.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777u);
    ASSERT_EQ(0, stat(dir.file("new.log").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777u);
    EXPECT_TRUE(logs_into(dir.file("new.log")));
}

INSTANTIATE_TEST_SUITE_P(AppendModes, BusOpen, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Append" : "NoAppend");
                         });
