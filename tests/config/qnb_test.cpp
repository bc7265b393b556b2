// Process-wide properties and the application logging facade.
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/real_servers.h"
#include "vorn/Logger.h"
#include "vorn/rt_api.h"

namespace {

using KVR::QNB;
using vorn_test::read_text_file;
using vorn_test::write_text_file;

// get_property into a buffer first filled with 'x', so both the copy and the zero fill show.
struct Got {
    // Return value of get_property.
    size_t n;
    // Buffer contents up to the first zero byte, or the whole buffer if there is none.
    std::string text;
    // True when every byte after the text is zero.
    bool tail_zeroed;
};

// The buffer is filled with 'x' first, so any byte get_property leaves unwritten shows up as 'x'.
Got get(const char* name, const char* def_val) {
    char buf[QNB::MAX_PROPERTY_SIZE];
    std::memset(buf, 'x', sizeof buf);
    Got g;
    g.n = QNB::get_property(name, buf, def_val);
    // strnlen stops at the end of the buffer when no zero byte was written.
    g.text = std::string(buf, strnlen(buf, sizeof buf));
    g.tail_zeroed = true;
    for (size_t i = g.text.size(); i < sizeof buf; ++i)
        g.tail_zeroed = g.tail_zeroed && buf[i] == 0;
    return g;
}

TEST(QnbProperties, DefaultsCopyAndTruncation) {
    // The 300-character value comes back cut to 255 characters, with the rest of the buffer
    // zeroed.
    QNB::set_property("long", std::string(300, 'L').c_str());
    QNB::set_property("twice", "first");
    QNB::set_property("twice", "second");
    // A null value stores a property that reads back empty, not the default; a null name on get
    // gives the default.
    QNB::set_property("null_value", nullptr);
    QNB::set_property(nullptr, "ignored");

    struct Case {
        const char* name;
        const char* def_val;
        std::string text;
    } cases[] = {
        {"missing", nullptr, ""},   {"missing", "dflt", "dflt"},
        {nullptr, "dflt", "dflt"},  {"twice", "dflt", "second"},
        {"null_value", "dflt", ""}, {"long", nullptr, std::string(255, 'L')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        const Got g = get(c.name, c.def_val);
        EXPECT_EQ(c.text, g.text);
        EXPECT_EQ(c.text.size(), g.n);
        EXPECT_TRUE(g.tail_zeroed);
    }
    // A null buffer copies nothing, and 0 is returned even for a property that is set.
    EXPECT_EQ(0u, QNB::get_property("twice", nullptr, "dflt"));
}

class QnbLoad : public ::testing::Test {
protected:
    // A fresh temporary directory for each test.
    vorn_test::TempDir dir;
};

TEST_F(QnbLoad, FileReplacesOrAppendsWithExpansion) {
    const std::string path = dir.file("props.cfg");
    write_text_file(path,
                    "RT_HOST = \"h1:8101\", \"h2:8101\"\nRT_USER = \"%who%\"\nwho = \"alice\"\n");
    QNB::set_property("earlier", "1");

    // true appends: 'earlier' stays, RT_USER expands %who% from a parameter defined after it, and
    // RT_HOST gives its first value.
    ASSERT_EQ(KVR::RT_NO_ERROR, QNB::load_properties(path.c_str(), true));
    EXPECT_EQ("h1:8101", get("RT_HOST", nullptr).text);
    EXPECT_EQ("alice", get("RT_USER", nullptr).text);
    EXPECT_EQ("1", get("earlier", nullptr).text);

    ASSERT_EQ(KVR::RT_NO_ERROR, QNB::load_properties(("file://" + path).c_str(), false));
    EXPECT_EQ("dflt", get("earlier", "dflt").text);
    EXPECT_EQ("alice", get("RT_USER", nullptr).text);
}

TEST_F(QnbLoad, FailedLoadKeepsProperties) {
    QNB::set_property("RT_HOST", "kept");
    vorn_test::ScriptedHttpServer server;
    server.add_reply(vorn_test::make_reply(404, "Not Found", {}, "RT_HOST = \"bad\"\n"));
    const std::string missing = dir.file("missing.cfg");
    const std::string http = server.url("/p.cfg");
    // A missing file, HTTPS to port 1, an unknown scheme, a null URI and an HTTP 404 whose body
    // holds valid text all return RT_E_NOT_FOUND and leave RT_HOST as it was.
    const std::vector<const char*> uris = {missing.c_str(), "https://127.0.0.1:1/p.cfg", "reg:x",
                                           nullptr, http.c_str()};
    for (const char* uri : uris) {
        EXPECT_EQ(KVR::RT_E_NOT_FOUND, QNB::load_properties(uri, false));
        EXPECT_EQ("kept", get("RT_HOST", nullptr).text);
    }
}

// Eight threads call getGlobalState at once and must all get the same non-null pointer.
TEST(QnbState, ConcurrentFirstCallsShareOneState) {
    std::vector<KVR::RT_GlobalState*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = KVR::getGlobalState(); });
    for (std::thread& t : threads) t.join();
    for (KVR::RT_GlobalState* s : seen) EXPECT_EQ(seen[0], s);
    EXPECT_NE(nullptr, seen[0]);
    QNB::set_property("p", "v");
    KVR::RT_GlobalState* const state = seen[0];
    // set_property writes into the shared state's cfg, which is read here under the state's lock.
    KVR::ScopedLock<KVR::RT_GlobalState> lk(*state);
    EXPECT_EQ("v", state->cfg.get<std::string>("p"));
}

// --- logging ---------------------------------------------------------------------------------

class QnbLog : public ::testing::Test {
protected:
    // Each test opens a fresh log in its own directory with every level enabled.
    void SetUp() override {
        ASSERT_EQ(KVR::RT_NO_ERROR, QNB::log_open(path.c_str(), false));
        QNB::log_level(KVR::RT_LOG_ALL);
    }
    void TearDown() override { QNB::log_close(); }
    // What was written after the label line, without the closing line.
    std::string written() {
        // Closed before reading so the closing line is written; that line is then dropped along
        // with everything up to the label line.
        QNB::log_close();
        std::string out;
        bool after_label = false;
        std::istringstream in(read_text_file(path));
        for (std::string line; std::getline(in, line);) {
            if (after_label && line.find("Closing Log") == std::string::npos) out += line + "\n";
            // after_label is updated after the check, so the label line itself is not copied.
            after_label = after_label || line.find(KVR::kvrrt_label) != std::string::npos;
        }
        return out;
    }

    vorn_test::TempDir dir;
    const std::string path = dir.file("app.log");
};

TEST_F(QnbLog, OpenWritesTheClientLabel) {
    QNB::log_close();
    const std::string log = read_text_file(path);
    EXPECT_TRUE(
        std::regex_search(log, std::regex("(^|\n)INFO [^\n]*YRM Linux C\\+\\+ 4\\.1\\.0\\.4\n")))
        << log;
    EXPECT_STREQ("YRM Linux C++ 4.1.0.4", KVR::kvrrt_label);
}

TEST_F(QnbLog, LogWritesTheShortHeader) {
    KVR::Logger::log_timestamps(false, false);
    // The length argument limits the text, so 5 of "hello world" writes "hello". With timestamps
    // off, INFO has no bracket, while WARN and ERROR still show a bracketed time; a null message
    // writes empty text.
    QNB::log(KVR::RT_LOG_INFO, "hello world", 5);
    QNB::log(KVR::RT_LOG_WARN, "warned", 6);
    QNB::log(KVR::RT_LOG_ERROR, nullptr, 3);
    EXPECT_TRUE(std::regex_match(written(), std::regex("INFO  hello\n"
                                                       "WARN \\[[0-9/: .]+\\] warned\n"
                                                       "ERROR\\[[0-9/: .]+\\] \n")));
}

TEST_F(QnbLog, RtLogRoutesByLevel) {
    KVR::Logger::log_timestamps(false, false);
    KVR::Logger::log_lineno(false);
    KVR::Logger::log_thread_id(false);
    // RT_LOG_ALL writes the 10 bytes "raw\x01bytes|" as given, with no header and no line end.
    KVR::rt_log_p(KVR::RT_LOG_ALL,
                  "raw\x01"
                  "bytes|",
                  10, "app.cpp", 1);
    KVR::rt_log_p(KVR::RT_LOG_INFO, "info line\n", 10, "app.cpp", 2);
    // The macro passes this file and line, and the WARN line shows them and the thread id even
    // though both were turned off above.
    RT_LOG(KVR::RT_LOG_WARN, "warn line\n", 10);
    // log_level returns the previous level; at DEBUG the RT_LOG_ALL message is dropped, while INFO
    // still passes.
    EXPECT_EQ(KVR::RT_LOG_ALL, QNB::log_level(KVR::RT_LOG_DEBUG));
    KVR::rt_log_p(KVR::RT_LOG_ALL, "dropped", 7, "app.cpp", 3);
    KVR::rt_log_p(KVR::RT_LOG_INFO, "not dropped\n", 12, "app.cpp", 4);
    EXPECT_TRUE(std::regex_match(
        written(), std::regex("raw\x01"
                              "bytes\\|INFO  info line\n"
                              "WARN \\[[0-9/: .]+\\] qnb_test.cpp:[0-9]+ t:0x[0-9a-f]+ "
                              "warn line\n"
                              "INFO  not dropped\n")))
        << read_text_file(path);
}

// The log stays on standard error, and no label claims that it was opened.
TEST(QnbLogOpen, FailureKeepsTheLogAndWritesNoLabel) {
    vorn_test::TempDir dir;
    vorn_test::FdCapture err(2);
    // A path under a missing directory and a null name both fail, while messages keep going to
    // descriptor 2, which FdCapture collects.
    const KVR::rt_errno bad_dir = QNB::log_open(dir.file("no/such/dir/app.log").c_str(), true);
    const KVR::rt_errno null_name = QNB::log_open(nullptr, true);
    QNB::log(KVR::RT_LOG_WARN, "still here", 10);
    const std::string log = err.finish();

    EXPECT_EQ(KVR::RT_E_ACCESS, bad_dir);
    EXPECT_EQ(KVR::RT_E_ACCESS, null_name);
    EXPECT_NE(std::string::npos, log.find("still here")) << log;
    EXPECT_EQ(std::string::npos, log.find(KVR::kvrrt_label)) << log;
}

TEST(QnbSettings, ReturnPreviousValues) {
    QNB::log_level(KVR::RT_LOG_WARN);
    // log_level and log_set_max each return the value in force before the call, so restoring the
    // earlier maximum returns 12345.
    EXPECT_EQ(KVR::RT_LOG_WARN, QNB::log_level(KVR::RT_LOG_ERROR));
    EXPECT_EQ(KVR::RT_LOG_ERROR, QNB::log_level(KVR::RT_LOG_INFO));
    const size_t before = QNB::log_set_max(12345);
    EXPECT_EQ(12345u, QNB::log_set_max(before));
}

}  // namespace
