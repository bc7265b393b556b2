// The login handshake without I/O: its four states, its time budget, the checks of the server's
// messages and the choice of the login, as a step function. Each call takes what happened (the
// result of the TCP connect, bytes read, a login service's result, a write's outcome, the time)
// and returns what to do next (wait for these socket events, obey a line-control message, call a
// login service, send bytes, done, fail with a code and a text). The connection's handshake
// members do the socket calls and run the services; everything they decide is decided here.
// The step function reads no clock: every time it uses comes in with an input.
#ifndef VORN_PRIVATE_HANDSHAKE_H
#define VORN_PRIVATE_HANDSHAKE_H

#include "vorn/DynBuffer.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/RT_Request.h"
#include "vorn/private/StreamFraming.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <zlib.h>

namespace KVR {
namespace detail {

// Bytes the handshake may buffer before the login completes.
constexpr size_t HANDSHAKE_MAX_BYTES = 1024u * 1024u;

// The states; the first four have the values of ConsumerConnection::ConnectionState.
enum class HandshakeState : int {
    WAIT_TCP_CONNECT = 0,
    READ_INIT_MSG = 1,
    SEND_LOGIN_REQ = 2,
    READ_LOGIN_MSG = 3,
    LOGGED_IN = 4,
    FAILED = 5
};
const char* handshake_state_name(HandshakeState s);

// How the entry in use logs in.
enum class LoginKind { PLAIN, WORKSTATION, ONE_TIME_PASSWORD };

// One login service call that fills the login request (or fails with its text in its key).
enum class LoginService {
    KEY_AGREEMENT,     // build_login_request_dh (never for a user name holding ':')
    TOKEN,             // build_login_request_tavi without a session
    OTP_SESSION,       // the stored one-time-password session, when usable, then its token login
    OTP_AUTHENTICATE,  // a new one-time-password session, then its token login
};

// The first service of a login of kind k.
LoginService first_login_service(LoginKind k);
// After service s ended with rc: true with *next set when another service is to run (a failed
// token login falls back to the key agreement, with its WARN line; an unusable stored session
// leads to a new one), false when rc is the login's outcome.
bool next_login_service(LoginService s, int rc, LoginService* next);

struct HandshakeAction {
    enum Kind {
        WAIT,          // poll the server socket for `events` (SYS_POLL_* flags), at most wait_ms
        LINE_CONTROL,  // obey `message` (a line-control order), then on_line_control_done
        CALL_LOGIN,    // run `service` over init_msg() into request(), then on_login_result
        SEND,          // append `bytes` (when not null) to the outgoing stream and write what
                       // the socket takes, then on_sent
        LOGGED_IN,     // reply() is the accepted login reply
        REFUSED,       // reply() is the refusing login reply; `code` is its error
        FAIL,          // the attempt failed: `code` and `text`
    };
    Kind kind = WAIT;
    short events = 0;
    LoginService service = LoginService::TOKEN;
    const RT_Message* message = nullptr;
    const DynBuffer* bytes = nullptr;
    int code = 0;
    std::string text;
};

// What the WAIT_TCP_CONNECT state learnt from the socket: an error condition (then the result of
// reading the pending error and that error), or readiness (then the result of a zero-length
// send).
struct TcpConnectResult {
    bool error_condition = false;
    int so_error_rc = 0;
    int so_error = 0;
    int probe_rc = 0;
};

// What an input that does not fit the handshake's state is answered with: FAIL with this code
// and text, after an ERROR line naming the input and the state.
constexpr int HANDSHAKE_OUT_OF_STEP = RT_E_UNKNOWN;
constexpr const char* HANDSHAKE_OUT_OF_STEP_TEXT = "Handshake out of step";

// One attempt's handshake. The stream buffers and inflate stream are the connection's (or a
// test's): raw holds socket bytes not yet de-framed, stream the de-framed message bytes; what
// follows the login reply stays in them for the main loop. Not thread-safe: one thread at a time
// (the one holding the connection lock).
//
// Each input is taken in the states named beside it, and only while no action waits for its
// answer (LINE_CONTROL, CALL_LOGIN and SEND wait for on_line_control_done, on_login_result and
// on_sent). Any other input, including every input once finished, is a mistake of the caller:
// it fails the handshake (FAIL, HANDSHAKE_OUT_OF_STEP) so that the mistake ends the attempt at
// once instead of leaving it waiting for events nobody asked for.
class Handshake {
public:
    Handshake(DynBuffer& raw, DynBuffer& stream, z_stream* z, std::string connect_string,
              LoginKind kind);
    ~Handshake();
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;

    // Starts in WAIT_TCP_CONNECT with budget_us to run from now_us; logs the trace "Beginning
    // auth protocol". The first input; once only.
    HandshakeAction start(int64_t now_us, int64_t budget_us);
    // WAIT_TCP_CONNECT: the server socket reported an event.
    HandshakeAction on_tcp_connect(const TcpConnectResult& r);
    // READ_INIT_MSG and READ_LOGIN_MSG: a read into raw ended with read_rc (0, would-block,
    // interrupted, a socket code, or the de-framer's zlib code). Every whole message is taken.
    // stamp is the read's time as RT_Message::arrival_stamp() gives it: the messages these
    // bytes complete carry it, also those taken later (after a line-control order or the send).
    HandshakeAction on_read(int read_rc, uint64_t stamp);
    // Test and fuzz form of on_read: appends bytes to raw and de-frames them first.
    HandshakeAction on_bytes(const void* bytes, size_t len, uint64_t stamp);
    // After a LINE_CONTROL action: the order's result (0 to go on).
    HandshakeAction on_line_control_done(int rc);
    // SEND_LOGIN_REQ: the server socket is writable.
    HandshakeAction on_writable();
    // After a CALL_LOGIN action: the service's result (its text in request().key on failure).
    HandshakeAction on_login_result(int rc);
    // After a SEND action: the write's result and whether nothing is left to write.
    HandshakeAction on_sent(int rc, bool all_written);
    // Any state before the end, after every wait: FAIL with 110 once the budget is spent, else
    // WAIT. now_us is on the clock start() was given.
    HandshakeAction on_time(int64_t now_us);

    HandshakeState state() const { return m_state; }
    bool finished() const {
        return m_state == HandshakeState::LOGGED_IN || m_state == HandshakeState::FAILED;
    }
    // Socket events the current state waits for.
    short events() const;
    // Milliseconds of budget left at now_us (0 when spent).
    int64_t wait_ms(int64_t now_us) const;
    int64_t deadline_us() const { return m_deadline_us; }
    const RT_Message& init_msg() const { return m_init; }
    RT_RequestRep& request() { return m_request; }
    RT_Message& reply() { return m_reply; }

private:
    // The answer an action waits for, if any.
    enum class Awaiting { NOTHING, LINE_CONTROL_DONE, LOGIN_RESULT, SENT };

    // True when the input may be taken now: in state a or b, nothing awaited.
    bool fits(HandshakeState a, HandshakeState b) const;
    HandshakeAction out_of_step(const char* input);
    HandshakeAction change_state(HandshakeState to, const char* reason);
    HandshakeAction wait() const;
    HandshakeAction fail(int code, const std::string& text, const char* reason);
    HandshakeAction fail_read(int code);
    HandshakeAction take_messages();
    HandshakeAction call_login(LoginService s);
    void wipe_request();

    DynBuffer& m_raw;
    DynBuffer& m_stream;
    z_stream* m_z;
    const std::string m_connect_string;
    const LoginKind m_kind;
    HandshakeState m_state = HandshakeState::WAIT_TCP_CONNECT;
    int64_t m_deadline_us = 0;
    bool m_request_built = false;
    LoginService m_service = LoginService::TOKEN;
    RT_Message m_init;
    RT_Message m_reply;
    RT_Message m_control;
    uint32_t m_control_len = 0;
    Awaiting m_awaiting = Awaiting::NOTHING;
    uint64_t m_stamp = 0;  // of the latest read
    bool m_started = false;
    RT_RequestRep m_request;
    DynBuffer m_out{256};
};

// The handshake's reader over the message bytes in stream: the first whole message, when its
// type is 'R' or 'C', parsed into out (with the arrival stamp given) and removed from stream.
// Returns 0 with *complete false when more bytes are needed, 0 with *complete true and *control
// telling its type, or RT_E_PROTOCOL after an ERROR line (another type, a body above the cap, a
// malformed body). *body_len, when not null, receives the body length of a message taken.
int take_handshake_message(DynBuffer& stream, RT_Message& out, bool* control, bool* complete,
                           uint64_t stamp, uint32_t* body_len = nullptr);

}  // namespace detail
}  // namespace KVR

#endif
