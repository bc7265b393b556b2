// The server's KILL order ends a process whose consumer has static storage duration with status
// 0, whichever thread runs the exit: the caller's thread inside a synchronous connect (which holds
// the consumer's mutex), or the connection thread while the application dispatches. Each case
// runs in a child process.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_feed_server.h"
#include "support/real_servers.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Consumer.h"

static const char VORN_SRC[] = "tests/busy_app";

using KVR::RT_Consumer;
using vorn_test::FakeFeedServer;
using vorn_test::HandshakeScript;
namespace wire = vorn_test::wire;

namespace {

RT_Consumer& static_consumer() {
    static RT_Consumer consumer("/nonexistent/vorn-test.cfg");  // destroyed by the exit
    return consumer;
}

// Where the order comes: inside the handshake, or once the login is done.
enum When { IN_HANDSHAKE, CONNECTED };

struct KillCase {
    const char* name;
    bool async_connect;
    When when;
};

// Connects the static consumer and dispatches; only the exit of a KILL ends the child with 0.
void run_until_killed(const KillCase& c) {
    HandshakeScript s;
    if (c.when == IN_HANDSHAKE)
        s.before_init = {wire::typed_message(wire::kControl, FakeFeedServer::kill(9, "closing"))};
    FakeFeedServer* server = new FakeFeedServer(s);  // outlives the exit
    RT_Consumer& consumer = static_consumer();
    const std::string where = "demo:demo@127.0.0.1:" + std::to_string(server->port());
    if (consumer.set_connection_info(where.c_str()) != KVR::RT_NO_ERROR) std::_Exit(3);
    const KVR::rt_errno rc = consumer.connect(c.async_connect, "2.5", "gcc4_x86_linux64");
    if (rc != KVR::RT_NO_ERROR) std::_Exit(4);
    if (c.when == CONNECTED) {
        if (!server->wait_logins(1)) std::_Exit(5);
        server->send_control(FakeFeedServer::kill(9, "closing"));
    }
    // The application keeps dispatching (taking and releasing the consumer's mutex) while the
    // connection thread runs the exit.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) consumer.dispatch(20);
    std::_Exit(6);  // the order never came
}

}  // namespace

TEST(ConsumerKill, StaticConsumerEndsWithStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const KillCase cases[] = {
        {"synchronous connect, order in the handshake", false, IN_HANDSHAKE},
        {"asynchronous connect, order in the handshake", true, IN_HANDSHAKE},
        {"synchronous connect, order when connected", false, CONNECTED},
        {"asynchronous connect, order when connected", true, CONNECTED},
    };
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(run_until_killed(c), ::testing::ExitedWithCode(0),
                    "Received a KILL message(.|\n)*KILL reason: closing; err: 9(.|\n)*Exiting");
    }
}

namespace {

// How the application's threads run while the order arrives; one of them slowed in some runs.
struct BusyCase {
    const char* name;
    int log_pause_us;       // between the logging thread's lines
    int dispatch_pause_us;  // between the dispatching thread's calls
};

// Status of a child whose static destructors or atexit handlers ran.
const int kDestructorsRan = 7;
const int kAtexitRan = 8;

struct EndsTheChildIfDestroyed {
    ~EndsTheChildIfDestroyed() { std::_Exit(kDestructorsRan); }
};

// Logs to log_path and keeps one thread logging and another dispatching the static consumer,
// which connects to a server whose first words are a KILL order: the process ends on the
// connection thread while both run.
[[noreturn]] void run_busy_until_killed(const BusyCase& c, const std::string& log_path) {
    if (KVR::Logger::open(log_path, false) != 0) std::_Exit(2);
    // What the application's exit handlers see: only at_quick_exit ones run.
    static EndsTheChildIfDestroyed destroyed_on_exit;
    (void)destroyed_on_exit;
    std::atexit([] { std::_Exit(kAtexitRan); });
    std::at_quick_exit([] { KVR::Logger::log_always_p("at_quick_exit handler ran\n"); });
    HandshakeScript s;
    s.before_init = {wire::typed_message(wire::kControl, FakeFeedServer::kill(9, "closing"))};
    FakeFeedServer* server = new FakeFeedServer(s);  // outlives the exit
    RT_Consumer& consumer = static_consumer();
    const std::string where = "demo:demo@127.0.0.1:" + std::to_string(server->port());
    if (consumer.set_connection_info(where.c_str()) != KVR::RT_NO_ERROR) std::_Exit(3);
    // Never joined: the threads run until the process ends.
    new std::thread([c] {
        for (unsigned long i = 0;; ++i) {
            VORN_LOG(KVR::VORN_LOG_WARN, "busy line " << i);
            if (c.log_pause_us != 0)
                std::this_thread::sleep_for(std::chrono::microseconds(c.log_pause_us));
        }
    });
    new std::thread([c, &consumer] {
        for (;;) {
            consumer.dispatch(5);
            if (c.dispatch_pause_us != 0)
                std::this_thread::sleep_for(std::chrono::microseconds(c.dispatch_pause_us));
        }
    });
    if (consumer.connect(true, "2.5", "gcc4_x86_linux64") != KVR::RT_NO_ERROR) std::_Exit(4);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::_Exit(6);  // the order never came
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// The exit of a KILL order runs while other threads of the application log and dispatch: every
// run ends with status 0 and the order's lines in the log, whichever thread is slow, and no
// static destructor or atexit handler runs under those threads (at_quick_exit handlers do).
// Runs go in child processes, a few at a time.
TEST(ConsumerKill, OrderWhileOtherThreadsLogAndDispatch) {
    const BusyCase cases[] = {
        {"both threads busy", 20, 0},
        {"slow logging thread", 2000, 0},
        {"slow dispatching thread", 20, 20000},
    };
    const int kRuns = 50;
    const int kAtOnce = 4;
    vorn_test::TempDir dir;
    struct Run {
        pid_t pid;
        int index;
    };
    std::vector<Run> running;
    int started = 0;
    int failed = 0;
    const auto log_of = [&](int i) { return dir.file("run" + std::to_string(i) + ".log"); };
    const auto reap_one = [&] {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        ASSERT_GT(pid, 0);
        for (size_t k = 0; k < running.size(); ++k) {
            if (running[k].pid != pid) continue;
            const int i = running[k].index;
            running.erase(running.begin() + static_cast<long>(k));
            SCOPED_TRACE(std::string(cases[i % 3].name) + ", run " + std::to_string(i));
            const std::string log = read_file(log_of(i));
            const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                            log.find("Received a KILL message") != std::string::npos &&
                            log.find("KILL reason: closing; err: 9") != std::string::npos &&
                            log.find("at_quick_exit handler ran") != std::string::npos;
            if (!ok) ++failed;
            EXPECT_TRUE(WIFEXITED(status))
                << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            if (WIFEXITED(status)) {
                EXPECT_EQ(0, WEXITSTATUS(status))
                    << "7: static destructors ran, 8: atexit handlers";
            }
            EXPECT_NE(std::string::npos, log.find("Received a KILL message"));
            EXPECT_NE(std::string::npos, log.find("KILL reason: closing; err: 9"));
            EXPECT_NE(std::string::npos, log.find("at_quick_exit handler ran"));
            return;
        }
        ADD_FAILURE() << "unknown child " << pid;
    };
    while (started < kRuns || !running.empty()) {
        if (started < kRuns && static_cast<int>(running.size()) < kAtOnce) {
            const int i = started++;
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) run_busy_until_killed(cases[i % 3], log_of(i));
            running.push_back(Run{pid, i});
            continue;
        }
        reap_one();
    }
    EXPECT_EQ(0, failed) << "of " << kRuns << " runs";
}
