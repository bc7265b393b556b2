// The server's KILL order ends a process whose consumer has static storage duration with status
// 0, whichever thread runs the exit: the caller's thread inside a synchronous connect (which holds
// the consumer's mutex), or the connection thread while the application dispatches. Each case
// runs in a child process.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_feed_server.h"
#include "vorn/detail/RT_Consumer.h"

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
