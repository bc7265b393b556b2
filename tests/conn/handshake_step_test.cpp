// The handshake as a step function, without sockets or clocks: hand-written golden streams
// (annotated byte by byte) and times in, actions out; every truncated prefix of a golden block
// leaves the handshake waiting; failures carry the codes and texts the connection reports; input
// that does not fit the state fails the attempt.
#include "support/log_capture.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/Handshake.h"
#include "vorn/rt_fields.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/networking.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using namespace KVR;
using namespace KVR::detail;
using Bytes = std::vector<unsigned char>;
using Kind = HandshakeAction::Kind;

namespace {

const int64_t kSecond = 1000000;
const int64_t kBudget = 60 * kSecond;
// An arrival stamp (seconds << 32 | microseconds) no clock would give during the test.
const uint64_t kStamp = (uint64_t(1000) << 32) | 7;
const char kConnect[] = "feed1[10.1.2.3:6681]";

// Initial message: field AUTH_SERVICE 8998 = "ah".
const Bytes kInitBlock = {
    0x00, 0x14,              // block header: 20 payload bytes, not compressed
    'R',  0x00, 0x00, 0x10,  // typed message 'R', body of 16 bytes
    0x00, 0x00, 0x00, 0x00,  // tag 0
    0x00,                    // flags
    0x66,                    // marker
    0x00, 0x00,              // key: empty
    0x00, 0x06,              // data_len = 1 + 2 + 3
    0x01,                    // count
    0x26, 0x23,              // id 8998, little-endian
    0x02, 'a',  'h',         // slot: "ah"
};

// Login reply accepted: key "CONNECTED".
const Bytes kReplyBlock = {
    0x00, 0x18,              // block header: 24 payload bytes
    'R',  0x00, 0x00, 0x14,  // typed message 'R', body of 20 bytes
    0x00, 0x00, 0x00, 0x07,  // tag 7
    0x20,                    // MSG_COMPLETE
    0x66,                    // marker
    0x00, 0x09, 'C',  'O',  'N', 'N', 'E', 'C', 'T', 'E', 'D',  // key
    0x00, 0x01,                                                 // data_len
    0x00,                                                       // count
};

// Login reply refused: error -64 "no".
const Bytes kRefusedBlock = {
    0x00, 0x1e,              // block header: 30 payload bytes
    'R',  0x00, 0x00, 0x1a,  // typed message 'R', body of 26 bytes
    0x00, 0x00, 0x00, 0x00,  // tag 0
    0xc0,                    // MSG_ERROR | MSG_CLOSED
    0x66,                    // marker
    0x00, 0x09, 'C',  'O',  'N', 'N', 'E', 'C', 'T', 'E', 'D',  // key
    0xff, 0xc0,                                                 // error -64
    0x00, 0x02, 'n',  'o',                                      // error description
    0x00, 0x01,                                                 // data_len
    0x00,                                                       // count
};

// Line control KA_REQ with permissions "p".
const Bytes kKeepAliveBlock = {
    0x00, 0x18,                                  // block header: 24 payload bytes
    'C',  0x00, 0x00, 0x14,                      // typed message 'C', body of 20 bytes
    0x00, 0x00, 0x00, 0x00,                      // tag 0
    0x08,                                        // MSG_PERMISSIONS_SET
    0x66,                                        // marker
    0x00, 0x06, 'K',  'A',  '_', 'R', 'E', 'Q',  // key
    0x00, 0x01, 'p',                             // permissions
    0x00, 0x01,                                  // data_len
    0x00,                                        // count
};

// The initial message inside a compressed block: a zlib stream of one stored (not final)
// deflate block, as a sync flush leaves it.
Bytes compressed_init_block() {
    const Bytes typed(kInitBlock.begin() + 2, kInitBlock.end());  // 20 bytes
    Bytes b = {
        0x08, 0x1b,  // block header: zlib flag 0x800, 27 payload bytes
        0x78, 0x01,  // zlib header: deflate, 32 KiB window, no dictionary
        0x00,        // deflate block: not final, stored
        0x14, 0x00,  // LEN 20, little-endian
        0xeb, 0xff,  // NLEN (one's complement of LEN)
    };
    b.insert(b.end(), typed.begin(), typed.end());
    return b;
}

Bytes cat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// One handshake over buffers and an inflate stream of its own.
class Step {
public:
    explicit Step(LoginKind kind = LoginKind::PLAIN) {
        EXPECT_EQ(inflateInit(&z), Z_OK);
        hs = std::make_unique<Handshake>(raw, stream, &z, kConnect, kind);
    }
    ~Step() {
        hs.reset();
        inflateEnd(&z);
    }
    Handshake& operator*() { return *hs; }
    Handshake* operator->() { return hs.get(); }

    // Started and connected: waiting for the initial message.
    void to_read_init() {
        EXPECT_EQ(hs->start(0, kBudget).kind, Kind::WAIT);
        EXPECT_EQ(hs->on_tcp_connect(TcpConnectResult()).kind, Kind::WAIT);
    }
    // The initial message read: the socket is writable.
    HandshakeAction to_send(const Bytes& read = kInitBlock) {
        to_read_init();
        const HandshakeAction a = feed(read);
        EXPECT_EQ(hs->state(), HandshakeState::SEND_LOGIN_REQ);
        return a;
    }
    // A built request, written whole: waiting for the reply.
    HandshakeAction to_read_login(const Bytes& read = kInitBlock) {
        to_send(read);
        EXPECT_EQ(hs->on_writable().kind, Kind::CALL_LOGIN);
        build();
        const HandshakeAction a = hs->on_login_result(0);
        EXPECT_EQ(a.kind, Kind::SEND);
        return hs->on_sent(0, true);
    }
    void build() {
        RT_RequestRep& r = hs->request();
        r.tag = 3;
        r.type = RT_Request::REQUEST_TYPE_LOGIN;
        r.service = "LOGIN";
        r.auth_token = "TOKEN";
    }
    HandshakeAction feed(const Bytes& b, uint64_t stamp = kStamp) {
        return hs->on_bytes(b.data(), b.size(), stamp);
    }

    DynBuffer raw{64};
    DynBuffer stream{64};
    z_stream z{};
    std::unique_ptr<Handshake> hs;
};

TEST(HandshakeStep, GoldenLoginFromConnectToReply) {
    vorn_test::LogCapture log(VORN_LOG_ALL, DEB_TRACE);
    Step s;
    HandshakeAction a = s->start(0, kBudget);
    EXPECT_EQ(a.kind, Kind::WAIT);
    EXPECT_EQ(a.events, SYS_POLL_IN | SYS_POLL_PRI | SYS_POLL_OUT);
    EXPECT_EQ(s->state(), HandshakeState::WAIT_TCP_CONNECT);
    a = s->on_tcp_connect(TcpConnectResult());
    EXPECT_EQ(a.kind, Kind::WAIT);
    EXPECT_EQ(a.events, SYS_POLL_IN);

    a = s.feed(kInitBlock);
    EXPECT_EQ(a.kind, Kind::WAIT);
    EXPECT_EQ(a.events, SYS_POLL_OUT);
    EXPECT_EQ(s->init_msg().get(FIDS::AUTH_SERVICE).to_string(), "ah");

    a = s->on_writable();
    ASSERT_EQ(a.kind, Kind::CALL_LOGIN);
    EXPECT_EQ(a.service, LoginService::TOKEN);
    s.build();
    a = s->on_login_result(0);
    ASSERT_EQ(a.kind, Kind::SEND);
    ASSERT_NE(a.bytes, nullptr);
    ASSERT_GE(a.bytes->size(), 4u);
    EXPECT_EQ((*a.bytes)[0], 'Q');                 // a typed request message, not yet in blocks
    EXPECT_TRUE(s->request().auth_token.empty());  // wiped once framed

    a = s->on_sent(0, true);
    EXPECT_EQ(a.kind, Kind::WAIT);
    EXPECT_EQ(a.events, SYS_POLL_IN);
    EXPECT_EQ(s->state(), HandshakeState::READ_LOGIN_MSG);

    a = s.feed(kReplyBlock);
    ASSERT_EQ(a.kind, Kind::LOGGED_IN);
    EXPECT_TRUE(s->finished());
    EXPECT_STREQ(s->reply().get_key(), "CONNECTED");
    EXPECT_EQ(s->reply().get_tag(), 0);
    EXPECT_EQ(s.raw.size() + s.stream.size(), 0u);

    const std::string t = log.text();
    EXPECT_NE(t.find("Beginning auth protocol"), std::string::npos);
    for (const char* change : {"WAIT_TCP_CONNECT -> READ_INIT_MSG (TCP connected)",
                               "READ_INIT_MSG -> SEND_LOGIN_REQ (initial message read)",
                               "SEND_LOGIN_REQ -> READ_LOGIN_MSG (login request sent)",
                               "READ_LOGIN_MSG -> LOGGED_IN (login accepted)"})
        EXPECT_NE(t.find(std::string("Handshake ") + kConnect + ": " + change), std::string::npos)
            << change;
    EXPECT_NE(t.find(std::string("RT: connected to server ") + kConnect + ":"), std::string::npos);
    EXPECT_EQ(t.find("TOKEN"), std::string::npos);
}

// Every cut of each golden block, fed at once or byte by byte, leaves the state waiting for more;
// the rest completes it.
TEST(HandshakeStep, EveryTruncatedPrefixWaits) {
    const struct {
        const char* what;
        Bytes block;
        bool reply;
    } cases[] = {
        {"initial message", kInitBlock, false},
        {"compressed initial message", compressed_init_block(), false},
        {"login reply", kReplyBlock, true},
    };
    for (const auto& c : cases) {
        for (size_t cut = 0; cut < c.block.size(); ++cut) {
            SCOPED_TRACE(std::string(c.what) + " cut at " + std::to_string(cut));
            Step s;
            if (c.reply)
                s.to_read_login();
            else
                s.to_read_init();
            const HandshakeState before = s->state();
            const Bytes head(c.block.begin(), c.block.begin() + static_cast<long>(cut));
            for (unsigned char b : head) {
                const HandshakeAction a = s.feed(Bytes{b});
                ASSERT_EQ(a.kind, Kind::WAIT);
                ASSERT_EQ(s->state(), before);
            }
            const Bytes tail(c.block.begin() + static_cast<long>(cut), c.block.end());
            const HandshakeAction a = s.feed(tail);
            if (c.reply) {
                EXPECT_EQ(a.kind, Kind::LOGGED_IN);
            } else {
                EXPECT_EQ(s->state(), HandshakeState::SEND_LOGIN_REQ);
                EXPECT_EQ(s->init_msg().get(FIDS::AUTH_SERVICE).to_string(), "ah");
            }
        }
    }
}

// The login choice: which services run in turn, and the outcome is the last one's.
TEST(HandshakeStep, LoginChoiceAndFallback) {
    const struct {
        LoginKind kind;
        std::vector<LoginService> calls;  // each fails; the last failure is the outcome
        bool warns;
    } cases[] = {
        {LoginKind::PLAIN, {LoginService::TOKEN, LoginService::KEY_AGREEMENT}, true},
        {LoginKind::WORKSTATION, {LoginService::KEY_AGREEMENT}, false},
        {LoginKind::ONE_TIME_PASSWORD,
         {LoginService::OTP_SESSION, LoginService::OTP_AUTHENTICATE},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        vorn_test::LogCapture log;
        Step s(c.kind);
        s.to_send();
        HandshakeAction a = s->on_writable();
        for (size_t i = 0; i < c.calls.size(); ++i) {
            ASSERT_EQ(a.kind, Kind::CALL_LOGIN);
            EXPECT_EQ(a.service, c.calls[i]);
            s->request().key = "text " + std::to_string(i);
            s->request().auth_token = "secret";
            a = s->on_login_result(RT_E_NO_CONN - static_cast<int>(i));
        }
        ASSERT_EQ(a.kind, Kind::FAIL);
        EXPECT_EQ(a.code, RT_E_NO_CONN - static_cast<int>(c.calls.size() - 1));
        EXPECT_EQ(a.text, "text " + std::to_string(c.calls.size() - 1));
        EXPECT_TRUE(s->request().auth_token.empty());
        EXPECT_EQ(s->state(), HandshakeState::FAILED);
        EXPECT_EQ(log.contains("Error authenticating with Tavi: " + std::to_string(RT_E_NO_CONN) +
                               ". Trying old auth scheme"),
                  c.warns);
    }
    // A service that succeeds ends the choice.
    Step s;
    s.to_send();
    ASSERT_EQ(s->on_writable().kind, Kind::CALL_LOGIN);
    ASSERT_EQ(s->on_login_result(RT_E_ACCESS).service, LoginService::KEY_AGREEMENT);
    s.build();
    EXPECT_EQ(s->on_login_result(0).kind, Kind::SEND);
}

TEST(HandshakeStep, TcpConnectOutcomes) {
    const struct {
        const char* what;
        TcpConnectResult r;
        int code;
        const char* line;
    } cases[] = {
        {"refused", {true, 0, 111, 0}, 111, "TCP Connection failed e:111"},
        {"no pending error",
         {true, 0, 0, 0},
         RT_E_UNKNOWN,
         "OS reported no error on socket, set to -51"},
        {"error not readable",
         {true, 9, 0, 0},
         9,
         "TCP Connection failed, no error available so_opt e:9"},
        {"probe failed", {false, 0, 0, 32}, 32, "TCP Connection failed e:32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vorn_test::LogCapture log;
        Step s;
        s->start(0, kBudget);
        const HandshakeAction a = s->on_tcp_connect(c.r);
        ASSERT_EQ(a.kind, Kind::FAIL);
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(a.text, "TCP Connection failed");
        EXPECT_TRUE(log.contains(c.line));
    }
}

TEST(HandshakeStep, ReadFailuresNameTheirState) {
    Bytes bad_type = kInitBlock;
    bad_type[2] = 'X';
    Bytes bad_body = kInitBlock;
    bad_body[13] = 0x7f;                               // key length beyond the body
    Bytes huge = {0x00, 0x04, 'R', 0x7f, 0xff, 0xff};  // body of 8 MiB declared
    const struct {
        const char* what;
        bool login;
        int read_rc;
        Bytes bytes;
        int code;
        const char* line;
    } cases[] = {
        {"closed before init",
         false,
         SYS_ERROR_ECLOSED,
         {},
         SYS_ERROR_ECLOSED,
         "Reading init msg feed1[10.1.2.3:6681] e:"},
        {"closed before reply",
         true,
         SYS_ERROR_ECLOSED,
         {},
         SYS_ERROR_ECLOSED,
         "Reading login msg feed1[10.1.2.3:6681] e:"},
        {"other type", false, 0, bad_type, RT_E_PROTOCOL,
         "RT: Bad Protocol, Closing connection.  Msg type: X"},
        {"bad body", true, 0, bad_body, RT_E_PROTOCOL, "RT: Msg Deserialization e:"},
        {"body above the cap", false, 0, huge, RT_E_PROTOCOL, "bytes refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vorn_test::LogCapture log;
        Step s;
        if (c.login)
            s.to_read_login();
        else
            s.to_read_init();
        const HandshakeAction a = c.bytes.empty() ? s->on_read(c.read_rc, kStamp) : s.feed(c.bytes);
        ASSERT_EQ(a.kind, Kind::FAIL);
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(a.text, c.login ? "Reading login message" : "Reading init message");
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    // Nothing to read yet is no failure.
    Step s;
    s.to_read_init();
    EXPECT_EQ(s->on_read(SYS_ERROR_EWOULDBLOCK, kStamp).kind, Kind::WAIT);
    EXPECT_EQ(s->on_read(SYS_ERROR_EINTR, kStamp).kind, Kind::WAIT);
}

// More handshake data than the cap in one read (a compressed block can inflate to that much) is
// refused before any of it is parsed.
TEST(HandshakeStep, HandshakeBytesAreBounded) {
    vorn_test::LogCapture log;
    Step s;
    s.to_read_init();
    Bytes read = {0x00, 0x04, 'R', 0x08, 0x00, 0x00};  // a message of 512 KiB begins
    const size_t blocks = HANDSHAKE_MAX_BYTES / 2047 + 1;
    for (size_t i = 0; i < blocks; ++i) {
        read.push_back(0x07);  // block header: 2047 payload bytes
        read.push_back(0xff);
        read.resize(read.size() + 2047, 0);
    }
    const HandshakeAction a = s.feed(read);
    ASSERT_EQ(a.kind, Kind::FAIL);
    EXPECT_EQ(a.code, RT_E_PROTOCOL);
    EXPECT_EQ(a.text, "Reading init message");
    EXPECT_TRUE(log.contains("handshake data above"));
    EXPECT_FALSE(log.contains("Deserialization"));
}

TEST(HandshakeStep, LineControlBeforeTheInitialMessage) {
    Step s;
    s.to_read_init();
    HandshakeAction a = s.feed(cat(kKeepAliveBlock, kInitBlock));
    ASSERT_EQ(a.kind, Kind::LINE_CONTROL);
    ASSERT_NE(a.message, nullptr);
    EXPECT_STREQ(a.message->get_key(), "KA_REQ");
    EXPECT_STREQ(a.message->get_permissions(), "p");
    EXPECT_EQ(s->state(), HandshakeState::READ_INIT_MSG);
    a = s->on_line_control_done(0);
    EXPECT_EQ(a.kind, Kind::WAIT);
    EXPECT_EQ(s->state(), HandshakeState::SEND_LOGIN_REQ);

    // An order that ends the link ends the handshake with its code.
    vorn_test::LogCapture log;
    Step t;
    t.to_read_init();
    ASSERT_EQ(t.feed(kKeepAliveBlock).kind, Kind::LINE_CONTROL);
    a = t->on_line_control_done(RT_E_NO_CONN);
    ASSERT_EQ(a.kind, Kind::FAIL);
    EXPECT_EQ(a.code, RT_E_NO_CONN);
    EXPECT_EQ(a.text, "Reading init message");
    EXPECT_TRUE(
        log.contains("RT: Handle Line Ctrl Msg e:" + std::to_string(RT_E_NO_CONN) + " Sz: 20"));
}

// A reply that arrived with the initial message is taken as soon as the request is out.
TEST(HandshakeStep, ReplyBufferedWithTheInitialMessage) {
    Step s;
    s.to_send(cat(kInitBlock, kReplyBlock));
    ASSERT_EQ(s->on_writable().kind, Kind::CALL_LOGIN);
    s.build();
    ASSERT_EQ(s->on_login_result(0).kind, Kind::SEND);
    EXPECT_EQ(s->on_sent(0, true).kind, Kind::LOGGED_IN);
}

TEST(HandshakeStep, PartialAndFailedWrites) {
    Step s;
    s.to_send();
    s->on_writable();
    s.build();
    ASSERT_EQ(s->on_login_result(0).kind, Kind::SEND);
    HandshakeAction a = s->on_sent(0, false);
    EXPECT_EQ(a.kind, Kind::WAIT);
    EXPECT_EQ(a.events, SYS_POLL_OUT);
    a = s->on_writable();
    ASSERT_EQ(a.kind, Kind::SEND);
    EXPECT_EQ(a.bytes, nullptr);  // only the rest of what is buffered
    EXPECT_EQ(s->on_sent(0, true).kind, Kind::WAIT);
    EXPECT_EQ(s->state(), HandshakeState::READ_LOGIN_MSG);

    vorn_test::LogCapture log;
    Step t;
    t.to_send();
    t->on_writable();
    t.build();
    t->on_login_result(0);
    a = t->on_sent(32, false);
    ASSERT_EQ(a.kind, Kind::FAIL);
    EXPECT_EQ(a.code, 32);
    EXPECT_EQ(a.text, "Writing login req");
    EXPECT_TRUE(log.contains(std::string("Writing login req ") + kConnect + " e:32"));
}

TEST(HandshakeStep, RefusedLogin) {
    vorn_test::LogCapture log;
    Step s;
    s.to_read_login();
    const HandshakeAction a = s.feed(kRefusedBlock);
    ASSERT_EQ(a.kind, Kind::REFUSED);
    EXPECT_EQ(a.code, RT_E_ACCESS);
    EXPECT_STREQ(s->reply().get_key(), "DISCONNECTED");
    EXPECT_STREQ(s->reply().get_error_description(), "no");
    EXPECT_EQ(s->state(), HandshakeState::FAILED);
    EXPECT_TRUE(log.contains("RT: authentication failure "));
}

// One budget over all states: 50 s spent reaching the reply leaves 10.
TEST(HandshakeStep, OneBudgetForAllStates) {
    vorn_test::LogCapture log;
    Step s;
    s->start(0, kBudget);
    EXPECT_EQ(s->wait_ms(0), 60000);
    EXPECT_EQ(s->on_time(10 * kSecond).kind, Kind::WAIT);
    s->on_tcp_connect(TcpConnectResult());
    s.feed(kInitBlock);
    s->on_writable();
    s.build();
    s->on_login_result(0);
    s->on_sent(0, true);
    EXPECT_EQ(s->on_time(50 * kSecond).kind, Kind::WAIT);
    EXPECT_EQ(s->wait_ms(50 * kSecond), 10000);
    EXPECT_EQ(s->on_time(kBudget - 1).kind, Kind::WAIT);
    const HandshakeAction a = s->on_time(kBudget);
    ASSERT_EQ(a.kind, Kind::FAIL);
    EXPECT_EQ(a.code, SYS_ERROR_ETIMEDOUT);
    EXPECT_EQ(a.text, "Connection Timed Out");
    EXPECT_EQ(s->wait_ms(kBudget + 1), 0);
    EXPECT_TRUE(log.contains(std::string("RT: connect() time out: ") + kConnect + " e:110"));
}

// The times come in with the inputs: the budget runs on the clock start() was given, and each
// message carries the stamp of the read whose bytes completed it, also when it is taken later.
TEST(HandshakeStep, TimesAreInputs) {
    const int64_t base = 987654321 * kSecond;  // far from any clock the machine has
    const uint64_t later = kStamp + (uint64_t(5) << 32);
    Step s;
    s->start(base, kBudget);
    EXPECT_EQ(s->wait_ms(base), 60000);
    EXPECT_EQ(s->wait_ms(base + 59 * kSecond), 1000);
    s->on_tcp_connect(TcpConnectResult());
    // The initial message and a reply in one read; the reply is taken after the send.
    ASSERT_EQ(s.feed(cat(kInitBlock, kReplyBlock), kStamp).kind, Kind::WAIT);
    EXPECT_EQ(s->init_msg().get_msg_time(), kStamp);
    s->on_writable();
    s.build();
    s->on_login_result(0);
    ASSERT_EQ(s->on_sent(0, true).kind, Kind::LOGGED_IN);
    EXPECT_EQ(s->reply().get_msg_time(), kStamp);

    // A reply read on its own carries its own read's stamp, whatever came before.
    Step t;
    t->start(base, kBudget);
    t->on_tcp_connect(TcpConnectResult());
    t.feed(kInitBlock, kStamp);
    t->on_writable();
    t.build();
    t->on_login_result(0);
    t->on_sent(0, true);
    const Bytes head(kReplyBlock.begin(), kReplyBlock.begin() + 5);
    const Bytes tail(kReplyBlock.begin() + 5, kReplyBlock.end());
    ASSERT_EQ(t.feed(head, kStamp + 1).kind, Kind::WAIT);
    EXPECT_EQ(t->on_time(base + kBudget - 1).kind, Kind::WAIT);
    ASSERT_EQ(t.feed(tail, later).kind, Kind::LOGGED_IN);
    EXPECT_EQ(t->reply().get_msg_time(), later);
}

// Input that does not fit the state, or comes while an action waits for its answer, is a mistake
// of the caller: it fails the attempt with a line naming the input, in every state, ended ones
// included (where a wait would ask for no socket events and stall until the budget ran out).
TEST(HandshakeStep, InputOutOfStepFailsLoudly) {
    using Input = HandshakeAction (*)(Step&);
    const Input tcp = [](Step& s) { return s->on_tcp_connect(TcpConnectResult()); };
    const Input read = [](Step& s) { return s->on_read(0, kStamp); };
    const Input bytes = [](Step& s) { return s.feed(kInitBlock); };
    const Input writable = [](Step& s) { return s->on_writable(); };
    const Input login = [](Step& s) { return s->on_login_result(0); };
    const Input sent = [](Step& s) { return s->on_sent(0, true); };
    const Input control = [](Step& s) { return s->on_line_control_done(0); };
    const Input time = [](Step& s) { return s->on_time(0); };
    const Input restart = [](Step& s) { return s->start(0, kBudget); };

    using Setup = void (*)(Step&);
    const Setup none = [](Step&) {};
    const Setup connecting = [](Step& s) { s->start(0, kBudget); };
    const Setup reading_init = [](Step& s) { s.to_read_init(); };
    const Setup sending = [](Step& s) { s.to_send(); };
    const Setup calling = [](Step& s) {
        s.to_send();
        s->on_writable();  // CALL_LOGIN: the service's result is awaited
    };
    const Setup writing = [](Step& s) {
        s.to_send();
        s->on_writable();
        s.build();
        s->on_login_result(0);  // SEND: the write's result is awaited
    };
    const Setup obeying = [](Step& s) {
        s.to_read_init();
        s.feed(kKeepAliveBlock);  // LINE_CONTROL: the order's result is awaited
    };
    const Setup logged_in = [](Step& s) {
        s.to_read_login();
        s.feed(kReplyBlock);
    };
    const Setup failed = [](Step& s) {
        s->start(0, kBudget);
        s->on_time(kBudget);
    };
    const struct {
        const char* what;
        Setup setup;
        Input input;
        const char* line;  // after "Handshake <connect string>: "
    } cases[] = {
        {"TCP result before start", none, tcp,
         "TCP connect result does not fit state WAIT_TCP_CONNECT (not started)"},
        {"time before start", none, time, "time does not fit state WAIT_TCP_CONNECT (not started)"},
        {"second start", reading_init, restart, "start does not fit state READ_INIT_MSG"},
        {"read while connecting", connecting, read,
         "read result does not fit state WAIT_TCP_CONNECT"},
        {"writable while connecting", connecting, writable,
         "writable socket does not fit state WAIT_TCP_CONNECT"},
        {"second TCP result", reading_init, tcp,
         "TCP connect result does not fit state READ_INIT_MSG"},
        {"writable while reading", reading_init, writable,
         "writable socket does not fit state READ_INIT_MSG"},
        {"login result never asked for", reading_init, login,
         "login service result does not fit state READ_INIT_MSG"},
        {"write result never asked for", sending, sent,
         "write result does not fit state SEND_LOGIN_REQ"},
        {"order result never asked for", reading_init, control,
         "line-control result does not fit state READ_INIT_MSG"},
        {"bytes while sending", sending, bytes, "bytes read does not fit state SEND_LOGIN_REQ"},
        {"time while a service runs", calling, time, "time does not fit state SEND_LOGIN_REQ"},
        {"writable while a service runs", calling, writable,
         "writable socket does not fit state SEND_LOGIN_REQ"},
        {"service result while writing", writing, login,
         "login service result does not fit state SEND_LOGIN_REQ"},
        {"bytes while an order runs", obeying, bytes,
         "bytes read does not fit state READ_INIT_MSG"},
        {"time after login", logged_in, time, "time does not fit state LOGGED_IN"},
        {"bytes after login", logged_in, bytes, "bytes read does not fit state LOGGED_IN"},
        {"read after failure", failed, read, "read result does not fit state FAILED"},
        {"time after failure", failed, time, "time does not fit state FAILED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Step s;
        c.setup(s);
        vorn_test::LogCapture log;
        const HandshakeAction a = c.input(s);
        ASSERT_EQ(a.kind, Kind::FAIL);
        EXPECT_EQ(a.code, RT_E_UNKNOWN);
        EXPECT_EQ(a.text, "Handshake out of step");
        EXPECT_EQ(s->state(), HandshakeState::FAILED);
        EXPECT_TRUE(s->finished());
        const std::vector<std::string> errors = log.lines("ERROR");
        ASSERT_EQ(errors.size(), 1u) << log.text();
        EXPECT_EQ(errors[0],
                  std::string("Handshake ") + kConnect + ": " + c.line + ", failing the attempt");
    }
}

}  // namespace
