// The server's KILL order ends the process with status 0, from the connection thread in the
// connected state or from the caller's thread during a synchronous handshake, without hanging
// in a destructor run by the exit. Each case runs in a child process whose connection has static
// storage duration.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_feed_server.h"
#include "vorn/private/ConsumerConnection.h"

using KVR::ConsumerConnection;
using vorn_test::FakeFeedServer;
using vorn_test::HandshakeScript;
namespace wire = vorn_test::wire;

namespace {

ConsumerConnection& static_connection() {
    static ConsumerConnection conn;  // destroyed by the exit that KILL causes
    return conn;
}

void connect_and_wait(FakeFeedServer* server, bool kill_when_connected) {
    ConsumerConnection& conn = static_connection();
    const std::string where = "demo:demo@127.0.0.1:" + std::to_string(server->port());
    if (conn.set_connection_info(where.c_str()) != 0) std::_Exit(3);
    KVR::RT_Message login;
    if (conn.open(false, &login) != 0) std::_Exit(4);
    if (kill_when_connected) server->send_control(FakeFeedServer::kill(7, "maintenance"));
    for (int i = 0; i < 100; ++i) ::usleep(100000);
    std::_Exit(5);  // the order never came
}

}  // namespace

TEST(KillOrder, ConnectedEndsTheProcessWithStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(connect_and_wait(new FakeFeedServer(), true), ::testing::ExitedWithCode(0),
                "Received a KILL message(.|\n)*KILL reason: maintenance; err: 7(.|\n)*Exiting");
}

TEST(KillOrder, DuringTheHandshakeEndsTheProcessWithStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HandshakeScript s;
    s.before_init = {wire::typed_message(wire::kControl, FakeFeedServer::kill())};
    EXPECT_EXIT(connect_and_wait(new FakeFeedServer(s), false), ::testing::ExitedWithCode(0),
                "Received a KILL message");
}

TEST(KillOrder, NearMissKeysDoNotEndTheProcess) {
    FakeFeedServer server;
    ConsumerConnection conn;
    const std::string where = "demo:demo@127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(0, conn.set_connection_info(where.c_str()));
    KVR::RT_Message login;
    ASSERT_EQ(0, conn.open(false, &login));
    wire::Message ki;
    ki.key = "KI";
    wire::Message killx;
    killx.key = "KILLX";
    server.send_control(ki);
    server.send_control(killx);
    server.send_control(FakeFeedServer::keepalive_request("after"));
    ASSERT_TRUE(server.wait_controls(1));  // still alive and answering
    EXPECT_EQ("after", server.controls()[0].msg.perms);
    conn.close(false);
}
