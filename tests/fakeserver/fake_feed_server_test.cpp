// The fake feed server driven over loopback by a hand-written raw client (plain sockets and the
// fake's own wire helpers, not the library), so connection tests can trust what it says.
#include "support/fake_feed_server.h"
#include "fakeserver/raw_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vorn_test {
namespace {

using namespace std::chrono_literals;
using wire::Message;
using wire::Request;

Request watch(int32_t tag, const std::string& service, const std::string& key) {
    Request r;
    r.tag = tag;
    r.type = wire::kReqWatch;
    r.service = service;
    r.key = key;
    return r;
}

// Each prime size gets a fresh server, so its login count and login record start empty and the
// checks below see only this round's login.
TEST(FakeFeedServerHandshake, KeyAgreementLoginWithEachPrimeSize) {
    // A 128, 192 or 256-byte prime arrives as hex in the permissions, so the expected length is
    // twice the byte count, for example 256 characters for 128 bytes.
    for (int bytes : {128, 192, 256}) {
        HandshakeScript sc;
        sc.prime_bytes = bytes;
        sc.user = "alice";
        sc.serial = "7";
        sc.password = "secret";
        sc.services = {"DEMO", "NEWS"};
        sc.default_service = "NEWS";
        FakeFeedServer server(sc);
        RawClient c(server.port());
        ASSERT_TRUE(c.connected());
        Message init;
        ASSERT_TRUE(c.next_message(wire::kResponse, &init));
        // The initial message: public value as the key, prime as the permissions, generator and
        // 32 salt bytes in 9008 and 9009.
        EXPECT_EQ(size_t(bytes * 2), init.perms.size()) << bytes;
        // The generator "02" checked here is the same literal passed to client_login below, so
        // both sides compute with the same base.
        EXPECT_EQ("02", *init.field(wire::kFidGenerator));
        EXPECT_EQ(32u, init.field(wire::kFidSalt)->size());
        EXPECT_FALSE(init.key.empty());
        std::string token;
        // client_login works from the server's prime, public value and salt plus the user,
        // password and the time value 1234567; it returns the client's public value and fills
        // token. The server's login record must later show that same time, so it decoded the
        // token.
        std::string pub =
            FakeKeyAgreement::client_login(init.perms, "02", init.key, *init.field(wire::kFidSalt),
                                           "alice-7", "secret", 1234567, &token);
        Request login;
        // A login request's tag names the auth scheme rather than a stream, and login_record
        // reports it back as req.tag.
        login.tag = wire::kAuthKeyAgreement;
        login.type = wire::kReqLogin;
        login.service = "LOGIN";
        login.key = pub;
        login.auth_token = token;
        c.send_typed(wire::typed_request(login));
        Message reply;
        ASSERT_TRUE(c.next_message(wire::kResponse, &reply));
        EXPECT_EQ("CONNECTED", reply.key);
        EXPECT_EQ(0, reply.error);
        // The service names come back as a repeated field, in the order the script listed them.
        EXPECT_EQ((std::vector<std::string>{"DEMO", "NEWS"}), reply.all(wire::kFidServiceName));
        EXPECT_EQ("NEWS", *reply.field(wire::kFidDefaultService));
        // This waits until the server thread has counted the login, so login_record is only read
        // after the server has handled it.
        ASSERT_TRUE(server.wait_logins(1));
        LoginRecord rec = server.login_record();
        EXPECT_TRUE(rec.accepted) << rec.why;
        EXPECT_EQ("alice-7", rec.creds.user);
        EXPECT_EQ("secret", rec.creds.password);
        EXPECT_EQ(1234567u, rec.creds.time);
        EXPECT_TRUE(server.errors().empty());
    }
}

// Each case differs from the accepted demo/demo pair: a wrong password, a wrong user, or the user
// with a suffix added.
TEST(FakeFeedServerHandshake, WrongCredentialsAreRefusedAndTheLinkCloses) {
    struct Case {
        const char* user;
        const char* password;
    } cases[] = {{"demo", "wrong"}, {"other", "demo"}, {"demo-1", "demo"}};
    for (const auto& k : cases) {
        FakeFeedServer server;
        RawClient c(server.port());
        // login_key_agreement runs the whole handshake, from the initial message to the login
        // request, and returns the server's reply.
        Message reply = c.login_key_agreement(k.user, k.password);
        // A refusal still comes under the CONNECTED key; only the error code -64 and the error
        // text mark it as refused.
        EXPECT_EQ("CONNECTED", reply.key);
        EXPECT_EQ(-64, reply.error) << k.user;
        EXPECT_EQ("Invalid credentials", reply.error_text);
        EXPECT_TRUE(c.closed_by_peer());
        // logins() counts accepted logins only, while login_record() still keeps the refused
        // attempt and why it failed.
        EXPECT_EQ(0, server.logins());
        EXPECT_EQ("wrong user or password", server.login_record().why);
    }
}

// With prime_bytes at 0 the initial message carries no salt, as checked below, and names the auth
// and OTP hosts instead; only token logins remain.
TEST(FakeFeedServerHandshake, TokenLoginAndScriptedRefusal) {
    HandshakeScript sc;
    sc.prime_bytes = 0;
    // The auth host is only echoed in the initial message; nothing in this test connects to it.
    sc.auth_host = "127.0.0.1:1";
    sc.otp_host = "otp.invalid";
    sc.tokens = {"good-token"};
    FakeFeedServer server(sc);
    // Two connections go to the same server, and only the token listed in sc.tokens is accepted,
    // so logins() ends at 1.
    for (const char* token : {"bad-token", "good-token"}) {
        RawClient c(server.port());
        Message init;
        ASSERT_TRUE(c.next_message(wire::kResponse, &init));
        EXPECT_EQ("127.0.0.1:1", *init.field(wire::kFidAuthService));
        EXPECT_EQ("otp.invalid", *init.field(wire::kFidUserHost));
        EXPECT_EQ(nullptr, init.field(wire::kFidSalt));
        Request login;
        login.tag = wire::kAuthToken;
        login.type = wire::kReqLogin;
        login.service = "LOGIN";
        login.auth_token = token;
        c.send_typed(wire::typed_request(login));
        Message reply;
        ASSERT_TRUE(c.next_message(wire::kResponse, &reply));
        EXPECT_EQ(std::string(token) == "good-token" ? 0 : -64, reply.error) << token;
    }
    EXPECT_EQ(1, server.logins());

    // set_script swaps the script on the running server for later connections; the refusal fields
    // make even a listed token fail with the scripted key, code and text.
    sc.tokens = {"t"};
    sc.refuse_code = -58;
    sc.refuse_text = "Too many sessions";
    sc.refuse_key = "LOGIN_FAILED";
    server.set_script(sc);
    RawClient c(server.port());
    Message init;
    ASSERT_TRUE(c.next_message(wire::kResponse, &init));
    Request login;
    login.tag = wire::kAuthToken;
    login.type = wire::kReqLogin;
    login.service = "LOGIN";
    login.auth_token = "t";
    c.send_typed(wire::typed_request(login));
    Message reply;
    ASSERT_TRUE(c.next_message(wire::kResponse, &reply));
    EXPECT_EQ("LOGIN_FAILED", reply.key);
    EXPECT_EQ(-58, reply.error);
    EXPECT_EQ("Too many sessions", reply.error_text);
}

// before_init queues a keep-alive request ahead of the initial response, and both go out together,
// which the read count confirms.
TEST(FakeFeedServerHandshake, KeepAliveBeforeTheInitialMessageInOneWrite) {
    HandshakeScript sc;
    sc.before_init = {
        wire::typed_message(wire::kControl, FakeFeedServer::keepalive_request("srv"))};
    FakeFeedServer server(sc);
    RawClient c(server.port());
    Message ka, init;
    ASSERT_TRUE(c.next_message(wire::kControl, &ka));
    EXPECT_EQ("KA_REQ", ka.key);
    EXPECT_EQ("srv", ka.perms);
    ASSERT_TRUE(c.next_message(wire::kResponse, &init));
    EXPECT_EQ(1u, c.reads());  // both arrived in one read
}

// With send_init false the server accepts the connection but never writes, so the 300 ms wait ends
// empty.
TEST(FakeFeedServerHandshake, SilentServerAndUnansweredLogin) {
    HandshakeScript sc;
    sc.send_init = false;
    FakeFeedServer server(sc);
    RawClient c(server.port());
    wire::Typed t;
    EXPECT_FALSE(c.next(&t, 300ms));
    // The same script object is changed and installed again; it governs only the new connection
    // c2.
    sc.send_init = true;
    sc.send_login_reply = false;
    server.set_script(sc);
    RawClient c2(server.port());
    c2.login_key_agreement("demo", "demo", false);  // no reply comes
    // The record shows the login was received and accepted, even though send_login_reply false
    // kept the server from answering.
    EXPECT_TRUE(server.login_record().received);
    EXPECT_TRUE(server.login_record().accepted);
}

// use_custom_init makes the server send custom_init exactly as built instead of generated
// parameters; each field below is malformed on purpose.
TEST(FakeFeedServerHandshake, CustomInitialMessageIsSentAsGiven) {
    HandshakeScript sc;
    sc.use_custom_init = true;
    sc.custom_init.key = "";         // no public value
    sc.custom_init.set_perms("ZZ");  // not hex
    sc.custom_init.add(wire::kFidGenerator, "02");
    sc.custom_init.add(wire::kFidSalt, std::string(31, 'S'));  // one byte short
    FakeFeedServer server(sc);
    RawClient c(server.port());
    Message init;
    ASSERT_TRUE(c.next_message(wire::kResponse, &init));
    // The whole Message is compared with ==, so any field added, dropped or changed in transit
    // fails the test.
    EXPECT_TRUE(init == sc.custom_init);
    // A key-agreement login cannot be checked against hand-made parameters: refused.
    Request login;
    login.tag = wire::kAuthKeyAgreement;
    login.type = wire::kReqLogin;
    login.service = "LOGIN";
    // A made-up public value and a 16-byte token; with hand-made parameters the server cannot
    // check them and refuses.
    login.key = "0A";
    login.auth_token = std::string(16, 'x');
    c.send_typed(wire::typed_request(login));
    Message reply;
    ASSERT_TRUE(c.next_message(wire::kResponse, &reply));
    EXPECT_EQ(-64, reply.error);
    EXPECT_EQ("key-agreement login without key-agreement parameters", server.login_record().why);
}

// The two scenarios sit in their own scopes, so the first server is destroyed before the second
// starts.
TEST(FakeFeedServerHandshake, TimingAndExtrasOfTheHandshake) {
    {
        HandshakeScript sc;
        // close_at_accept makes the server close the socket right after accepting, before any
        // message.
        sc.close_at_accept = true;
        FakeFeedServer server(sc);
        RawClient c(server.port());
        EXPECT_TRUE(c.closed_by_peer());
    }
    {
        HandshakeScript sc;
        // The two 150 ms delays, one before the initial message and one before the login reply,
        // add up to the 300 ms minimum checked below.
        sc.init_delay_ms = 150;
        sc.login_reply_delay_ms = 150;
        sc.after_reply = {wire::typed_message(
            wire::kResponse, FakeFeedServer::service_event("SERVICE_ENABLE", {"NEWS"}))};
        FakeFeedServer server(sc);
        auto t0 = std::chrono::steady_clock::now();
        RawClient c(server.port());
        wire::Typed first;
        // 50 ms is well inside the 150 ms delay before the initial message, so nothing has arrived
        // yet.
        EXPECT_FALSE(c.next(&first, 50ms));  // the initial message waits
        // The timed-out wait read nothing, so this count is expected to be zero.
        size_t reads_before = c.reads();
        Message reply = c.login_key_agreement("demo", "demo");
        EXPECT_EQ("CONNECTED", reply.key);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
        // The extra message came in the same write as the reply: already buffered, no new read.
        size_t reads_after_reply = c.reads();
        Message extra;
        ASSERT_TRUE(c.next_message(wire::kResponse, &extra));
        EXPECT_EQ(reads_after_reply, c.reads());
        EXPECT_EQ("SERVICE_ENABLE", extra.key);
        EXPECT_EQ((std::vector<std::string>{"NEWS"}), extra.all(wire::kFidServiceName));
        EXPECT_EQ(0u, reads_before);
    }
}

// One write carries a basic request, an extended request and a keep-alive control; the server
// records requests and controls in separate lists.
TEST(FakeFeedServerSession, RecordsRequestsAndAnswersKeepAlives) {
    FakeFeedServer server;
    RawClient c(server.port());
    ASSERT_EQ("CONNECTED", c.login_key_agreement("demo", "demo").key);
    Request ext;
    ext.extended = true;
    ext.tags = {4, 5};
    ext.type = wire::kReqSnap;
    ext.service = "DEMO";
    ext.key = "AAPL.O,MSFT.O";
    // The text given to the keep-alive request comes back unchanged in the KA_RESP permissions.
    Message ka = FakeFeedServer::keepalive_request("demo:127.0.0.1");
    c.send_typed(wire::typed_request(watch(3, "DEMO", "VOD.L")) + wire::typed_request(ext) +
                 wire::typed_message(wire::kControl, ka));
    ASSERT_TRUE(server.wait_requests(2));
    auto reqs = server.requests();
    ASSERT_EQ(2u, reqs.size());
    // 'Q' marks a basic request and 'V' an extended one, which also carries a version number.
    EXPECT_EQ('Q', reqs[0].type);
    EXPECT_EQ(3, reqs[0].req.tag);
    EXPECT_EQ("VOD.L", reqs[0].req.key);
    EXPECT_EQ(wire::kReqWatch, reqs[0].req.type);
    EXPECT_EQ('V', reqs[1].type);
    EXPECT_EQ(1u, reqs[1].version);
    EXPECT_EQ((std::vector<int32_t>{4, 5}), reqs[1].req.tags);
    EXPECT_EQ("AAPL.O,MSFT.O", reqs[1].req.key);
    Message resp;
    ASSERT_TRUE(c.next_message(wire::kControl, &resp));
    EXPECT_EQ("KA_RESP", resp.key);
    EXPECT_EQ("demo:127.0.0.1", resp.perms);
    ASSERT_TRUE(server.wait_controls(1));
    EXPECT_EQ("KA_REQ", server.controls()[0].msg.key);
}

TEST(FakeFeedServerSession, TracksOpenStreamsAndAnswersCancelsWhenAsked) {
    HandshakeScript script;
    // answer_cancels makes the server reply to each cancel with a response that has the closed
    // flag set.
    script.answer_cancels = true;
    FakeFeedServer server(script);
    RawClient c(server.port());
    ASSERT_EQ("CONNECTED", c.login_key_agreement("demo", "demo").key);
    // This extended request leaves its type at the default; tags 4 and 5 pair in order with the
    // comma-separated keys, as open_streams shows.
    Request ext;
    ext.extended = true;
    ext.tags = {4, 5};
    ext.service = "DEMO";
    ext.key = "AAPL.O,MSFT.O";
    Request cancel;
    cancel.type = wire::kReqCancel;
    cancel.tag = 3;
    c.send_typed(wire::typed_request(watch(3, "DEMO", "VOD.L")) + wire::typed_request(ext));
    ASSERT_TRUE(server.wait_requests(2));
    // open_streams maps each open tag to its single key; the extended request's key list is split
    // so each tag gets its own key.
    EXPECT_EQ((std::map<int32_t, std::string>{{3, "VOD.L"}, {4, "AAPL.O"}, {5, "MSFT.O"}}),
              server.open_streams());
    c.send_typed(wire::typed_request(cancel));
    Message m;
    ASSERT_TRUE(c.next_message(wire::kResponse, &m));
    EXPECT_EQ(3, m.tag);
    EXPECT_EQ("VOD.L", m.key);
    EXPECT_EQ(wire::kFlagClosed, m.flags & wire::kFlagClosed);
    // A cancel of a tag that is not open is answered too, with an empty key.
    cancel.tag = 9;
    c.send_typed(wire::typed_request(cancel));
    ASSERT_TRUE(c.next_message(wire::kResponse, &m));
    EXPECT_EQ(9, m.tag);
    EXPECT_EQ("", m.key);
    EXPECT_EQ((std::map<int32_t, std::string>{{4, "AAPL.O"}, {5, "MSFT.O"}}),
              server.open_streams());
    // drop ends the session, and its open streams are cleared with it.
    server.drop();
    EXPECT_TRUE(server.open_streams().empty());
}

// Each compression mode gets a fresh server. A block size of 5 and a segment size of 3, with 1 ms
// between segments, cut even a small response into many blocks and writes.
TEST(FakeFeedServerSession, OutputPlansSplitAcrossBlocksAndSegments) {
    using C = OutputPlan::Compression;
    for (C comp : {C::kPlain, C::kZlib, C::kAlternate}) {
        FakeFeedServer server;
        RawClient c(server.port());
        ASSERT_EQ("CONNECTED", c.login_key_agreement("demo", "demo").key);
        OutputPlan plan;
        plan.block_size = 5;
        plan.compression = comp;
        plan.segment_size = 3;
        plan.segment_delay_ms = 1;
        server.set_output(0, plan);
        Message m = FakeFeedServer::response(9, "VOD.L", {{22, "101.5"}, {25, "101.7"}});
        ASSERT_TRUE(server.send_response(m));
        // reconnect(5) places 5 in the error field of a RECONNECT control, which is read back
        // below.
        ASSERT_TRUE(server.send_control(FakeFeedServer::reconnect(5)));
        Message got, order;
        ASSERT_TRUE(c.next_message(wire::kResponse, &got));
        EXPECT_TRUE(got == m);
        ASSERT_TRUE(c.next_message(wire::kControl, &order));
        EXPECT_EQ("RECONNECT", order.key);
        EXPECT_EQ(5, order.error);
        EXPECT_GT(c.reads(), 5u);  // the segments really arrived apart
        EXPECT_GT(c.deframer().blocks(), 8u);
        // Only plain mode leaves compressed_blocks at zero; kZlib and kAlternate must each send at
        // least one compressed block.
        EXPECT_EQ(comp == C::kPlain, c.deframer().compressed_blocks() == 0);
    }
}

TEST(FakeFeedServerSession, RawBytesStallAndDrop) {
    FakeFeedServer server;
    RawClient c(server.port());
    ASSERT_EQ("CONNECTED", c.login_key_agreement("demo", "demo").key);
    // While output is stalled, bytes given to send_raw are held back; the short wait below must
    // therefore time out.
    server.stall_output(true);
    // A typed 'R' message around an empty Message, framed by hand as one plain block, so the bytes
    // go out as given.
    ASSERT_TRUE(server.send_raw(wire::encode_block(wire::typed_message('R', Message()), false)));
    wire::Typed t;
    EXPECT_FALSE(c.next(&t, 200ms));
    server.stall_output(false);
    EXPECT_TRUE(c.next(&t));
    server.drop();
    EXPECT_FALSE(server.is_open());
    EXPECT_TRUE(c.closed_by_peer());
    // After drop the session is closed and every later send reports failure.
    EXPECT_FALSE(server.send_response(Message()));
}

TEST(FakeFeedServerSession, PausedReaderMakesTheClientsSocketFill) {
    HandshakeScript sc;
    // A 4096-byte receive buffer on the server makes the client's writes back up soon once reading
    // is paused.
    sc.receive_buffer = 4096;
    FakeFeedServer server(sc);
    RawClient c(server.port());
    ASSERT_EQ("CONNECTED", c.login_key_agreement("demo", "demo").key);
    int small = 4096;  // a small send buffer too, so that little is in flight when it is full
    ASSERT_EQ(0, ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    server.pause_reading(true);
    // Watch requests of about 1 KiB until the client's non-blocking send is refused.
    Request r = watch(1, "DEMO", std::string(1000, 'K'));
    std::string frame = wire::frame_plain(wire::typed_request(r));
    size_t sent_requests = 0;
    std::string pending;
    // The 100000 limit only bounds the loop; a refused or partial send normally ends it far
    // sooner.
    for (int i = 0; i < 100000; ++i) {
        // MSG_DONTWAIT returns at once instead of blocking when the socket is full, and
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        ssize_t n = ::send(c.fd(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) break;
        if (static_cast<size_t>(n) < frame.size()) {  // a partial write: keep the rest for later
            pending = frame.substr(static_cast<size_t>(n));
            break;
        }
        ++sent_requests;
    }
    EXPECT_GT(sent_requests, 0u);
    // While reading is paused, the server has parsed none of the requests sent.
    EXPECT_EQ(0u, server.requests().size());
    server.pause_reading(false);
    // The rest of a partly written frame is sent now, so that last request reaches the server
    // whole.
    if (!pending.empty()) c.write(pending);
    // The partial frame counts as one more request once its rest is written, for example 40 full
    // sends plus one partial means 41.
    size_t expect = sent_requests + (pending.empty() ? 0 : 1);
    ASSERT_TRUE(server.wait_requests(expect))
        << server.requests().size() << " of " << expect << " "
        << (server.errors().empty() ? "" : server.errors()[0]);
    EXPECT_EQ(expect, server.requests().size());
    EXPECT_TRUE(server.errors().empty());
}

TEST(FakeFeedServerSession, DelayedSegmentsKeepTheirOrder) {
    FakeFeedServer server;
    RawClient c(server.port());
    ASSERT_EQ("CONNECTED", c.login_key_agreement("demo", "demo").key);
    // The first response goes out in 4-byte segments 5 ms apart; the plan is reset to the default
    // while that response is still being sent.
    OutputPlan slow;
    slow.segment_size = 4;
    slow.segment_delay_ms = 5;
    server.set_output(0, slow);
    ASSERT_TRUE(server.send_response(FakeFeedServer::update(1, "A", {})));
    server.set_output(0, OutputPlan());
    ASSERT_TRUE(server.send_response(FakeFeedServer::update(2, "B", {})));  // must not overtake
    Message a, b;
    ASSERT_TRUE(c.next_message(wire::kResponse, &a));
    ASSERT_TRUE(c.next_message(wire::kResponse, &b));
    EXPECT_EQ(1, a.tag);
    EXPECT_EQ(2, b.tag);
    // wait_flushed confirms that all queued output has been written to the socket.
    EXPECT_TRUE(server.wait_flushed());
}

TEST(FakeFeedServerSession, ProtocolFaultsAreRecordedAndEndTheLink) {
    FakeFeedServer server;
    RawClient c(server.port());
    ASSERT_EQ("CONNECTED", c.login_key_agreement("demo", "demo").key);
    // 'X' is not a message type the server accepts, so it records exactly one error and closes the
    // link.
    c.send_typed(wire::encode_typed('X', "junk"));
    EXPECT_TRUE(c.closed_by_peer());
    ASSERT_EQ(1u, server.errors().size());
    EXPECT_NE(std::string::npos, server.errors()[0].find("unexpected message type 'X'"));
}

TEST(FakeFeedServerListening, RefuseAndListenAgainOnTheSamePort) {
    FakeFeedServer server;
    uint16_t port = server.port();
    for (int round = 1; round <= 2; ++round) {
        // While refusing, each of the 20 connection attempts must fail.
        server.refuse_connections();
        for (int i = 0; i < 20; ++i) {  // never accepted, never connected to itself
            RawClient refused(port);
            EXPECT_FALSE(refused.connected()) << round;
        }
        // listen must reopen the same port; accepted() then reports the running total of accepted
        // connections, so it equals the round number.
        ASSERT_TRUE(server.listen());
        EXPECT_EQ(port, server.port());
        RawClient c(port);
        ASSERT_TRUE(c.connected());
        EXPECT_EQ("CONNECTED", c.login_key_agreement("demo", "demo").key);
        EXPECT_EQ(round, server.accepted());
    }
    EXPECT_TRUE(server.errors().empty());
}

TEST(FakeFeedServerHooks, RequestHookCanAnswerOnTheServerThread) {
    FakeFeedServer server;
    // The hook runs on the server thread for each received request, and passing r.session sends
    // the answer to the session that asked.
    server.on_request([](FakeFeedServer& s, const ReceivedRequest& r) {
        s.send_response(FakeFeedServer::response(r.req.tag, r.req.key, {{22, "1"}}), r.session);
    });
    RawClient c(server.port());
    ASSERT_EQ("CONNECTED", c.login_key_agreement("demo", "demo").key);
    c.send_typed(wire::typed_request(watch(11, "DEMO", "MSFT.O")));
    Message m;
    ASSERT_TRUE(c.next_message(wire::kResponse, &m));
    EXPECT_EQ(11, m.tag);
    EXPECT_EQ("MSFT.O", m.key);
    // response() sets both the initial and the complete flag on what it builds.
    EXPECT_EQ(wire::kFlagInitial | wire::kFlagComplete, m.flags);
}

TEST(FakeFeedServerStop, StopsWithClientsStillConnected) {
    auto server = std::make_unique<FakeFeedServer>();
    RawClient c(server->port());
    ASSERT_TRUE(c.connected());
    // Waiting until the server has accepted the client means reset tears down a live session
    // rather than a pending connection.
    ASSERT_TRUE(server->wait_accepted(1));
    server.reset();
    EXPECT_TRUE(c.closed_by_peer());
}

}  // namespace
}  // namespace vorn_test
