// The login handshake as a step function: states, budget, message checks and the login choice.
#include "vorn/private/Handshake.h"

#include "vorn/Logger.h"
#include "vorn/detail/RT_Printers.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/LogCap.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/networking.h"
#include "vorn/utils/ostream.h"

#include <openssl/crypto.h>

#include <utility>

static const char VORN_SRC[] = "src/vorn_ConsumerConnection";

namespace KVR {
namespace detail {

// State names for the trace log; any value outside the enum prints as "?".
const char* handshake_state_name(HandshakeState s) {
    switch (s) {
    case HandshakeState::WAIT_TCP_CONNECT: return "WAIT_TCP_CONNECT";
    case HandshakeState::READ_INIT_MSG: return "READ_INIT_MSG";
    case HandshakeState::SEND_LOGIN_REQ: return "SEND_LOGIN_REQ";
    case HandshakeState::READ_LOGIN_MSG: return "READ_LOGIN_MSG";
    case HandshakeState::LOGGED_IN: return "LOGGED_IN";
    case HandshakeState::FAILED: return "FAILED";
    }
    return "?";
}

// PLAIN and any kind not listed start with TOKEN.
LoginService first_login_service(LoginKind k) {
    switch (k) {
    case LoginKind::WORKSTATION: return LoginService::KEY_AGREEMENT;
    case LoginKind::ONE_TIME_PASSWORD: return LoginService::OTP_SESSION;
    case LoginKind::PLAIN: break;
    }
    return LoginService::TOKEN;
}

// A failed TOKEN login falls back to KEY_AGREEMENT, and a failed OTP_SESSION login falls back to
// OTP_AUTHENTICATE. Neither fallback has a fallback of its own, so an attempt tries at most two
// services. A successful login returns false.
bool next_login_service(LoginService s, int rc, LoginService* next) {
    if (rc == 0) return false;
    if (s == LoginService::TOKEN) {
        VORN_LOG(VORN_LOG_WARN,
                 "Error authenticating with Tavi: " << rc << ". Trying old auth scheme");
        *next = LoginService::KEY_AGREEMENT;
        return true;
    }
    if (s == LoginService::OTP_SESSION) {
        *next = LoginService::OTP_AUTHENTICATE;
        return true;
    }
    return false;
}

// Takes at most one message from the front of the stream. With too few bytes it returns 0 with
// *complete false and changes nothing. It checks the type byte before splitting the message. Only
// on a full parse does it erase tm.total bytes, swap the message into out and set *control.
int take_handshake_message(DynBuffer& stream, RT_Message& out, bool* control, bool* complete,
                           uint64_t stamp, uint32_t* body_len) {
    *complete = false;
    if (stream.size() < MSG_HEADER_SIZE) return 0;
    const unsigned char type = stream[0];
    if (type != RT_RESP_MSG && type != RT_CTRL_MSG) {
        VORN_LOG(VORN_LOG_ERROR,
                 "RT: Bad Protocol, Closing connection.  Msg type: " << printable_byte(type));
        return RT_E_PROTOCOL;
    }
    TypedMessage tm;
    const int s = split_message(stream.data(), stream.size(), &tm);
    if (s == SPLIT_NEED_MORE) return 0;
    if (s < 0) {
        log_refused_body(s, stream.data());
        return RT_E_PROTOCOL;
    }
    RT_Message parsed;
    if (parse_body(tm, parsed, stamp) != 0) return RT_E_PROTOCOL;
    if (body_len != nullptr) *body_len = tm.body_len;
    stream.erase(tm.total);
    out.swap(parsed);
    *control = type == RT_CTRL_MSG;
    *complete = true;
    return 0;
}

// ---- Handshake ----

Handshake::Handshake(DynBuffer& raw, DynBuffer& stream, z_stream* z, std::string connect_string,
                     LoginKind kind)
    : m_raw(raw),
      m_stream(stream),
      m_z(z),
      m_connect_string(std::move(connect_string)),
      m_kind(kind) {}

// Scrubs the token and any unsent login bytes, in case the attempt ended before on_sent did so.
Handshake::~Handshake() {
    wipe_request();
    if (m_out.size() != 0) OPENSSL_cleanse(m_out.data(), m_out.size());
}

// Only the TCP connect waits on several events at once. The finished states return no events.
short Handshake::events() const {
    switch (m_state) {
    case HandshakeState::WAIT_TCP_CONNECT:
        return static_cast<short>(SYS_POLL_IN | SYS_POLL_PRI | SYS_POLL_OUT);
    case HandshakeState::READ_INIT_MSG:
    case HandshakeState::READ_LOGIN_MSG: return SYS_POLL_IN;
    case HandshakeState::SEND_LOGIN_REQ: return SYS_POLL_OUT;
    case HandshakeState::LOGGED_IN:
    case HandshakeState::FAILED: break;
    }
    return 0;
}

// Whole milliseconds left, truncated, and 0 once the deadline has passed. For example, a deadline
// of 5,000,000 µs at 4,998,500 µs gives 1.
int64_t Handshake::wait_ms(int64_t now_us) const {
    return now_us < m_deadline_us ? (m_deadline_us - now_us) / 1000 : 0;
}

// The one place where the state changes, each change logged with its reason.
HandshakeAction Handshake::change_state(HandshakeState to, const char* reason) {
    VORN_LOG_DEBUG(DEB_TRACE, "Handshake " << m_connect_string << ": "
                                           << handshake_state_name(m_state) << " -> "
                                           << handshake_state_name(to) << " (" << reason << ")");
    m_state = to;
    // The WAIT returned carries the poll events of the new state.
    return wait();
}

HandshakeAction Handshake::wait() const {
    HandshakeAction a;
    a.kind = HandshakeAction::WAIT;
    a.events = events();
    return a;
}

// Passing the same state twice tests for that one state. Input is also refused while the caller
// owes the answer to an earlier action.
bool Handshake::fits(HandshakeState a, HandshakeState b) const {
    return m_started && m_awaiting == Awaiting::NOTHING && (m_state == a || m_state == b);
}

HandshakeAction Handshake::out_of_step(const char* input) {
    VORN_LOG(VORN_LOG_ERROR, "Handshake " << m_connect_string << ": " << input
                                          << " does not fit state " << handshake_state_name(m_state)
                                          << (m_started ? "" : " (not started)")
                                          << ", failing the attempt");
    // Clears the pending expectation so that later input is judged only against the FAILED state.
    m_awaiting = Awaiting::NOTHING;
    return fail(HANDSHAKE_OUT_OF_STEP, HANDSHAKE_OUT_OF_STEP_TEXT, "input out of step");
}

HandshakeAction Handshake::fail(int code, const std::string& text, const char* reason) {
    // Only the first failure changes the state and logs the change; later calls still return a
    // FAIL carrying their own code and text.
    if (m_state != HandshakeState::FAILED) change_state(HandshakeState::FAILED, reason);
    HandshakeAction a;
    a.kind = HandshakeAction::FAIL;
    a.code = code;
    a.text = text;
    return a;
}

HandshakeAction Handshake::fail_read(int code) {
    // Any state other than reading the initial message is reported as a failure to read the login
    // reply.
    if (m_state == HandshakeState::READ_INIT_MSG) {
        VORN_LOG(VORN_LOG_ERROR, "Reading init msg " << m_connect_string << " e:" << code);
        return fail(code, "Reading init message", "initial message not read");
    }
    VORN_LOG(VORN_LOG_ERROR, "Reading login msg " << m_connect_string << " e:" << code);
    return fail(code, "Reading login message", "login reply not read");
}

HandshakeAction Handshake::start(int64_t now_us, int64_t budget_us) {
    // A second start is out of step. A negative budget counts as zero, so the deadline is now and
    // the first on_time at or after it fails.
    if (m_started) return out_of_step("start");
    m_started = true;
    m_deadline_us = now_us + (budget_us > 0 ? budget_us : 0);
    VORN_LOG_DEBUG(DEB_TRACE, "Beginning auth protocol");
    return change_state(HandshakeState::WAIT_TCP_CONNECT, "connect started");
}

HandshakeAction Handshake::on_tcp_connect(const TcpConnectResult& r) {
    if (!fits(HandshakeState::WAIT_TCP_CONNECT, HandshakeState::WAIT_TCP_CONNECT))
        return out_of_step("TCP connect result");
    int rc = 0;
    // On an error condition the socket's error is used, unless fetching it failed, in which case
    // that failure's code is used. A zero result still fails, as RT_E_UNKNOWN. Without an error
    // condition, the probe's result decides.
    if (r.error_condition) {
        rc = r.so_error;
        if (r.so_error_rc != 0) {
            VORN_LOG(VORN_LOG_ERROR,
                     "TCP Connection failed, no error available so_opt e:" << r.so_error_rc);
            rc = r.so_error_rc;
        }
        if (rc == 0) {
            VORN_LOG(VORN_LOG_ERROR, "OS reported no error on socket, set to -51");
            rc = RT_E_UNKNOWN;
        }
    } else {
        rc = r.probe_rc;
    }
    if (rc != 0) {
        VORN_LOG(VORN_LOG_ERROR, "TCP Connection failed e:" << rc);
        return fail(rc, "TCP Connection failed", "TCP connect failed");
    }
    return change_state(HandshakeState::READ_INIT_MSG, "TCP connected");
}

HandshakeAction Handshake::on_read(int read_rc, uint64_t stamp) {
    if (!fits(HandshakeState::READ_INIT_MSG, HandshakeState::READ_LOGIN_MSG))
        return out_of_step("read result");
    m_stamp = stamp;
    // Would-block and interrupt count as no error, so whatever was already buffered is still
    // parsed.
    if (read_rc != 0 && read_rc != SYS_ERROR_EWOULDBLOCK && read_rc != SYS_ERROR_EINTR) {
        VORN_LOG(VORN_LOG_ERROR, "RT: Read Server e:" << read_rc);
        return fail_read(read_rc);
    }
    // The cap counts bytes still framed in m_raw together with bytes already deframed in m_stream.
    if (m_stream.size() + m_raw.size() > HANDSHAKE_MAX_BYTES) {
        VORN_LOG(VORN_LOG_ERROR, "RT: Bad Protocol, Closing connection.  handshake data above "
                                     << HANDSHAKE_MAX_BYTES << " bytes");
        return fail_read(RT_E_PROTOCOL);
    }
    return take_messages();
}

HandshakeAction Handshake::on_bytes(const void* bytes, size_t len, uint64_t stamp) {
    if (!fits(HandshakeState::READ_INIT_MSG, HandshakeState::READ_LOGIN_MSG))
        return out_of_step("bytes read");
    m_raw.append(bytes, len);
    // The deframing result stands in for the read code, so a framing error fails the read.
    return on_read(deframe_blocks(m_raw, m_z, m_stream), stamp);
}

// Every whole message buffered: a line-control order goes to the caller, the first response
// ends the state.
HandshakeAction Handshake::take_messages() {
    // A control message pauses the handshake until on_line_control_done, which calls back here.
    // Any bytes after the first response stay in m_stream for the next state to parse.
    RT_Message m;
    bool control = false;
    bool complete = false;
    const int rc =
        take_handshake_message(m_stream, m, &control, &complete, m_stamp, &m_control_len);
    if (rc != 0) return fail_read(rc);
    if (!complete) return wait();
    if (control) {
        m_control.swap(m);
        m_awaiting = Awaiting::LINE_CONTROL_DONE;
        HandshakeAction a;
        a.kind = HandshakeAction::LINE_CONTROL;
        a.message = &m_control;
        return a;
    }
    if (m_state == HandshakeState::READ_INIT_MSG) {
        m_init.swap(m);
        return change_state(HandshakeState::SEND_LOGIN_REQ, "initial message read");
    }
    m_reply.swap(m);
    // The reply's tag is forced to 0 whatever the server sent.
    m_reply.set_tag(0);
    HandshakeAction a;
    if (m_reply.get_error() != 0) {
        VORN_LOG(VORN_LOG_ERROR, "RT: authentication failure " << m_reply);
        // Keyed as a drop, so a refusal is never taken for a login.
        m_reply.set_key("DISCONNECTED");
        change_state(HandshakeState::FAILED, "login refused");
        a.kind = HandshakeAction::REFUSED;
        a.code = m_reply.get_error();
        return a;
    }
    VORN_LOG_INFO("RT: connected to server " << m_connect_string << ":" << m_reply);
    change_state(HandshakeState::LOGGED_IN, "login accepted");
    a.kind = HandshakeAction::LOGGED_IN;
    return a;
}

HandshakeAction Handshake::on_line_control_done(int rc) {
    // The rc decides only whether buffered messages are parsed further or the read fails.
    if (m_awaiting != Awaiting::LINE_CONTROL_DONE) return out_of_step("line-control result");
    m_awaiting = Awaiting::NOTHING;
    if (rc != 0) {
        VORN_LOG(VORN_LOG_ERROR, "RT: Handle Line Ctrl Msg e:" << rc << " Sz: " << m_control_len);
        return fail_read(rc);
    }
    return take_messages();
}

HandshakeAction Handshake::call_login(LoginService s) {
    // The service is remembered so that on_login_result can pick its fallback.
    m_service = s;
    m_awaiting = Awaiting::LOGIN_RESULT;
    HandshakeAction a;
    a.kind = HandshakeAction::CALL_LOGIN;
    a.service = s;
    return a;
}

HandshakeAction Handshake::on_writable() {
    if (!fits(HandshakeState::SEND_LOGIN_REQ, HandshakeState::SEND_LOGIN_REQ))
        return out_of_step("writable socket");
    // The first writable event asks the caller to build the login request. Later ones, after a
    // partial write, return a SEND that carries no bytes from here.
    if (!m_request_built) return call_login(first_login_service(m_kind));
    m_awaiting = Awaiting::SENT;
    HandshakeAction a;  // the rest of the request: write what the socket takes
    a.kind = HandshakeAction::SEND;
    return a;
}

void Handshake::wipe_request() {
    std::string& t = m_request.auth_token;
    if (!t.empty()) OPENSSL_cleanse(&t[0], t.size());
    t.clear();
}

// On failure with a fallback available, the next service is requested. Otherwise the token is
// scrubbed and the attempt fails with m_request.key as the text. On success, the SEND points at
// m_out, which stays owned by the handshake until on_sent.
HandshakeAction Handshake::on_login_result(int rc) {
    if (m_awaiting != Awaiting::LOGIN_RESULT) return out_of_step("login service result");
    m_awaiting = Awaiting::NOTHING;
    if (rc != 0) {
        LoginService next = m_service;
        if (next_login_service(m_service, rc, &next)) return call_login(next);
        wipe_request();
        return fail(rc, m_request.key, "login request not built");
    }
    m_request_built = true;
    const int a = append_request(m_out, m_request);
    wipe_request();  // its bytes are in m_out now
    if (a != 0) {
        VORN_LOG(VORN_LOG_ERROR, "RT: Serializing req: LOGIN(" << m_request.service << ") e:" << a);
        VORN_LOG(VORN_LOG_ERROR, "Writing login req " << m_connect_string << " e:" << a);
        return fail(a, "Writing login req", "login request not written");
    }
    m_awaiting = Awaiting::SENT;
    HandshakeAction act;
    act.kind = HandshakeAction::SEND;
    act.bytes = &m_out;
    return act;
}

HandshakeAction Handshake::on_sent(int rc, bool all_written) {
    // m_out is scrubbed and emptied on every call, including a partial write and an out-of-step
    // call.
    if (m_out.size() != 0) {
        OPENSSL_cleanse(m_out.data(), m_out.size());
        m_out.clear();
    }
    if (m_awaiting != Awaiting::SENT) return out_of_step("write result");
    m_awaiting = Awaiting::NOTHING;
    if (rc != 0) {
        VORN_LOG(VORN_LOG_ERROR, "Writing login req " << m_connect_string << " e:" << rc);
        return fail(rc, "Writing login req", "login request not written");
    }
    // After a partial write the state stays SEND_LOGIN_REQ, so the next writable event asks for
    // the rest.
    if (!all_written) return wait();
    change_state(HandshakeState::READ_LOGIN_MSG, "login request sent");
    // A login reply that came with the initial message is already buffered.
    return take_messages();
}

HandshakeAction Handshake::on_time(int64_t now_us) {
    // Time is refused before start, after a finished state, and while an action is still
    // outstanding.
    if (!m_started || finished() || m_awaiting != Awaiting::NOTHING) return out_of_step("time");
    if (now_us < m_deadline_us) return wait();
    VORN_LOG(VORN_LOG_ERROR,
             "RT: connect() time out: " << m_connect_string << " e:" << SYS_ERROR_ETIMEDOUT);
    return fail(SYS_ERROR_ETIMEDOUT, "Connection Timed Out", "budget spent");
}

}  // namespace detail
}  // namespace KVR
