// Connect loop, passes over the server list, one attempt with its four-state handshake, and
// dropping the link.
#include "vorn/private/ConsumerConnection.h"

#include "vorn/Logger.h"
#include "vorn/private/Handshake.h"
#include "vorn/private/HostName.h"
#include "vorn/private/LogText.h"
#include "vorn/private/StreamFraming.h"
#include "vorn/rt_fields.h"
#include "vorn/sys/errno.h"
#include "vorn/utils/numeric.h"

#include <cstdio>
#include <cstring>
#include <sstream>

static const char VORN_SRC[] = "src/vorn_ConsumerConnection";

namespace KVR {

namespace {

// Callers treat this value as microseconds: connect_loop divides a difference by 1000 to get
// milliseconds, and the handshake budget is milliseconds times 1000.
int64_t now_us() { return static_cast<int64_t>(clock_type::current().value()); }

// Milliseconds per protocol second, taken from the connection seams; zero or a negative value
// falls back to 1000, so an unset seam cannot turn every wait into zero.
int unit_ms() {
    const int u = detail::connection_seams().ms_per_second;
    return u > 0 ? u : 1000;
}

// Milliseconds of a count of protocol seconds; negative counts as 0.
int64_t seconds_ms(int secs) { return secs > 0 ? static_cast<int64_t>(secs) * unit_ms() : 0; }

// Clamps a wait to what poll and sleep take as an int: zero or less means no wait, and for example
// 3,000,000,000 becomes 2147483647.
int poll_wait_ms(int64_t ms) {
    if (ms <= 0) return 0;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

// The length comes from strlen, so the text must be NUL-terminated.
void set_login_error(RT_Message* login_msg, int code, const char* text) {
    login_msg->set_error(code, text, static_cast<int>(std::strlen(text)));
}

// Overwrites the characters with zeros before clearing, so a password or key does not stay
// readable in the string's buffer after it is emptied.
void wipe(std::string& s) {
    if (!s.empty()) std::memset(&s[0], 0, s.size());
    s.clear();
}

}  // namespace

// ---- Connect loop ----

void ConsumerConnection::connect_loop(bool post_ctrl_msg) {
    // The lock is held for the whole loop except while waiting and while a pass runs.
    ScopedLock<ConsumerConnection> lk(*this);
    // Kept in the connection while the loop runs: a pass cut short for lack of memory leaves
    // through an exception, and its report (drop_link_without_memory) must know whether the
    // failed pass is still owed to the application.
    m_report_failed_pass = post_ctrl_msg;
    // Nothing is allocated before the first wait: a thread out of memory comes back here, and
    // must wait for its pass.
    int64_t prev = now_us();
    // The first pass waits connect_retry_timer_curr seconds; if that is zero or negative,
    // remaining_ms is 0 and the first connect happens at once.
    int64_t remaining_ms = seconds_ms(connect_retry_timer_curr);
    while (!shutdown.load()) {
        if (remaining_ms > 0) {
            // A drained backlog's spares go back also while there is no link.
            const int64_t look = run_backlog_trim();
            if (shutdown.load()) break;
            // Waits for the sooner of the backlog trim's next deadline (when look is non-negative)
            // and the rest of the retry timer. For example, look 200 and remaining 5000 gives a
            // wait of 200; the loop then subtracts the time spent and waits again for the rest.
            const int64_t wait = look >= 0 && look < remaining_ms ? look : remaining_ms;
            // The lock is released during the wait so other threads can use the connection; data
            // on the notify socket ends the wait early.
            lk.unlock();
            int ev = 0;
            if (wait > 0) {
                if (thrd_comm_sock != SYS_INVALID_SOCKET)
                    sys_poll1(thrd_comm_sock, SYS_POLL_IN, &ev, poll_wait_ms(wait));
                else
                    sys_thread_sleep(static_cast<unsigned>(poll_wait_ms(wait)));
            }
            lk.lock();
            // Shutdown may have been set during the unlocked wait.
            if (shutdown.load()) break;
        }
        // Requests queued while there is no connection are discarded.
        requests.clear();
        // Reads out pending notify bytes so the next poll does not return at once for the same
        // wakeup.
        if (thrd_comm_sock != SYS_INVALID_SOCKET) drain_notify_sock(thrd_comm_sock);
        const int64_t now = now_us();
        // Time is measured from prev; if the clock has not moved forward, nothing counts as
        // elapsed.
        const int64_t elapsed_ms = now > prev ? (now - prev) / 1000 : 0;
        prev = now;
        remaining_ms -= elapsed_ms;
        // An early wakeup from the notify socket or the backlog trim comes back here with the rest
        // of the timer still to wait.
        if (remaining_ms > 0) continue;

        // What tells the application of a link lost for lack of memory is made before the link.
        if (m_lost_link_report.empty()) make_lost_link_report();
        RT_Message login_msg;
        lk.unlock();
        // Called without the lock; connect takes its own lock and releases it around each attempt.
        const int rc = this->connect(&login_msg, true);
        lk.lock();
        // After every pass the delay resets to the configured parameter, so a shorter current
        // value applies only to the first wait.
        connect_retry_timer_curr = connect_retry_timer_param;
        remaining_ms = seconds_ms(connect_retry_timer_curr);
        prev = now_us();
        if (shutdown.load()) break;
        // On success a copy of the reply is posted, tagged with the link generation only when the
        // reply starts a link, and the loop ends.
        if (rc == 0) {
            // connect began the link, if the reply starts one, on this thread: the generation
            // is the latest.
            post_control_msg(new RT_Message(login_msg),
                             is_link_start(login_msg) ? link_generation() : 0);
            break;
        }
        VORN_LOG(VORN_LOG_ERROR, "RT: ServerConnect, connect failed e:" << rc);
        // Only the first failed pass of this loop is posted, and only when the caller asked for
        // it; later failures are only logged.
        if (m_report_failed_pass) {
            post_control_msg(new RT_Message(login_msg));
            m_report_failed_pass = false;
        }
    }
    // Cleared on every exit, so a later memory report does not post for a loop that is no longer
    // running.
    m_report_failed_pass = false;
}

// ---- One pass ----

int ConsumerConnection::connect(RT_Message* login_msg, bool thread_pass) {
    ScopedLock<ConsumerConnection> lk(*this);
    if (connection_infos.empty()) {
        // The list was replaced by one without servers while the thread ran: a failed pass.
        login_msg->clear();
        login_msg->set_tag(0);
        login_msg->set_key("DISCONNECTED");
        set_login_error(login_msg, RT_E_INVAL, "no host name assigned");
        return RT_E_INVAL;
    }
    // Works on a copy so a list replaced while the lock is dropped does not disturb the loop; the
    // copy's secrets are wiped afterwards.
    std::vector<ConnectionInfo> infos = connection_infos;
    int rc = RT_E_INVAL;
    // Servers are tried in list order and the first success stops the loop; on total failure rc
    // holds the last server's error.
    for (const ConnectionInfo& ci : infos) {
        current_connection = ci;
        set_connected_host(current_connection.host);
        lk.unlock();
        rc = attempt_connection(login_msg, thread_pass);
        lk.lock();
        if (rc == 0) {
            // The host is recorded in the reply and the link is begun under the lock, before the
            // lock holders see the result.
            login_msg->set(FIDS::USER_HOST, current_connection.host.c_str());
            begin_link(*login_msg);
            break;
        }
    }
    // The copied passwords and keys are zeroed whether or not any attempt succeeded.
    for (ConnectionInfo& ci : infos) {
        wipe(ci.passwd);
        wipe(ci.key);
    }
    // On failure no server is left looking connected: host, user and password are cleared and the
    // connected host is set empty.
    if (rc != 0) {
        current_connection.host.clear();
        current_connection.user.clear();
        wipe(current_connection.passwd);
        set_connected_host(std::string());
    }
    return rc;
}

// ---- One attempt ----

int ConsumerConnection::adopt_attached_socket(RT_Message* login_msg) {
    // For an attached socket the user name carries the descriptor number; it is empty once
    // prevent_future_reconnection has consumed it.
    if (current_connection.user.empty()) {
        VORN_LOG(VORN_LOG_ERROR, "RT: connect() waiting for new socket attachment");
        set_login_error(login_msg, RT_E_INVAL, "waiting for new socket attachment");
        disconnect();
        return RT_E_INVAL;
    }
    // Strict: decimal digits only, above 2 (never standard input, output or error), an int.
    const std::string& u = current_connection.user;
    uint64_t fd = 0;
    // At most 9 digits and a limit of 999999999 keep the value within an int. For example "7"
    // passes if it is a connected stream socket, while "2" and a 10-digit string are rejected.
    bool ok = u.size() <= 9 &&
              detail::parse_decimal_digits(u.data(), u.data() + u.size(), 999999999, &fd) && fd > 2;
    int type = 0;
    bool connected = false;
    const sys_socket_t s = ok ? static_cast<sys_socket_t>(fd) : SYS_INVALID_SOCKET;
    // Short-circuit evaluation means no socket call is made on a rejected number; the descriptor
    // must be a connected stream socket.
    ok = ok && sys_so_get_type(s, &type) == 0 && type == SYS_SOCK_STREAM &&
         sys_so_get_connected(s, &connected) == 0 && connected;
    // The number is used once, whether or not it was good.
    prevent_future_reconnection();
    if (!ok) {
        VORN_LOG(VORN_LOG_ERROR,
                 "RT: connect() invalid socket attachment: [" << detail::log_escaped(u) << "]");
        set_login_error(login_msg, RT_E_INVAL, "invalid socket attachment");
        disconnect();
        return RT_E_INVAL;
    }
    // An adopted socket skips the handshake, so a CONNECTED reply with error 0 is built here.
    server_sock = s;
    m_stats_fd.store(s);
    VORN_LOG_INFO("RT: Attaching to socket: " << s);
    const int nb = sys_so_set_blocking(s, false);
    if (nb != 0)
        VORN_LOG(VORN_LOG_WARN, "RT: connect() failed to set socket to non-blocking e:" << nb);
    sys_so_set_close_on_exec(s, true);
    requests.clear();
    login_msg->clear();
    login_msg->set_tag(0);
    login_msg->set_key("CONNECTED");
    login_msg->set_error(0, "", 0);
    return 0;
}

int ConsumerConnection::attempt_connection(RT_Message* login_msg, bool thread_pass) {
    ScopedLock<ConsumerConnection> lk(*this);
    // The reply starts as DISCONNECTED with a shutdown error, so any early return leaves a defined
    // reply; later failures overwrite the error.
    login_msg->clear();
    login_msg->set_tag(0);
    login_msg->set_key("DISCONNECTED");
    set_login_error(login_msg, RT_E_SHUTDOWN, "Shutdown");
    if (shutdown.load()) return RT_E_SHUTDOWN;
    VORN_ASSERT(server_sock == SYS_INVALID_SOCKET);
    // In builds where the assertion is off, a leftover socket is closed before a new one is made.
    if (server_sock != SYS_INVALID_SOCKET) disconnect();

    // Started on every path; the failure paths reach disconnect, which ends it with inflateEd.
    z_stream_begin();

    if (current_connection.host == ConnectionInfo::ATTACH_SOCKET_HOST)
        return adopt_attached_socket(login_msg);

    // The host and user name as a log line shows them (the setters checked the host; a user
    // name may hold any byte but a NUL), the host's name and port each cut on its own.
    std::ostringstream host_text;
    host_text << detail::log_host(current_connection.host);
    VORN_LOG_INFO("Connect attempt " << detail::log_escaped(current_connection.user) << "@"
                                     << host_text.str());
    unsigned ip = 0;
    unsigned short port = 0;
    int rc = current_connection.resolve(&ip, &port);
    if (rc != 0) {
        VORN_LOG(VORN_LOG_ERROR,
                 "RT: connect() gethostbyname failure for:" << host_text.str() << " e:" << rc);
        set_login_error(login_msg, rc, "gethostbyname() failure");
        disconnect();
        return rc;
    }
    char addr[64];
    std::snprintf(addr, sizeof addr, "%u.%u.%u.%u:%u", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF,
                  (ip >> 8) & 0xFF, ip & 0xFF, static_cast<unsigned>(port));
    // For log lines only.
    const std::string connect_string = host_text.str() + "[" + addr + "]";

    sys_socket_t sock = SYS_INVALID_SOCKET;
    // The connect is asynchronous with 65536-byte buffers; its completion shows up in the poll and
    // is handled in WAIT_TCP_CONNECT.
    rc = sys_tcp_connect_async(&sock, ip, port, 65536, 65536);
    if (rc != 0) {
        VORN_LOG(VORN_LOG_ERROR, "RT: connect() failed: " << connect_string << " e:" << rc);
        set_login_error(login_msg, rc, "connect() failure");
        disconnect();
        return rc;
    }
    sys_so_set_close_on_exec(sock, true);
    // Set now so that disconnect on any later failure closes this socket.
    server_sock = sock;
    const int nb = sys_so_set_blocking(sock, false);
    if (nb != 0)
        VORN_LOG(VORN_LOG_WARN, "RT: connect() failed to set socket to non-blocking e:" << nb);

    // The handshake lives in this frame; m_handshake points at it only while the attempt runs, and
    // the Forget guard nulls the pointer on every return.
    detail::Handshake hs(sock_in_buff, read_buff, &z_strm, connect_string, login_kind());
    m_handshake = &hs;
    struct Forget {
        detail::Handshake*& h;
        ~Forget() { h = nullptr; }
    } forget{m_handshake};
    // The budget in microseconds is seconds, then milliseconds, then times 1000; for example 10 s
    // with a unit of 1000 gives 10,000,000. The deadline is also stored atomically for
    // https_time_limit_ms.
    hs.start(now_us(), seconds_ms(connect_wait_time_param) * 1000);
    m_handshake_deadline_us.store(hs.deadline_us());
    m_in_handshake = true;
    ConnectionState state = WAIT_TCP_CONNECT;

    RT_Message init_msg;
    RT_RequestRep login_req;
    bool login_req_built = false;
    bool login_complete = false;
    sys_poll_sock_t polls[2];
    // Slot 0 is the notify socket and slot 1 the server socket, whose events the handshake
    // chooses.
    polls[0] = sys_poll_sock_t{thrd_comm_sock, SYS_POLL_IN, 0};
    polls[1] = sys_poll_sock_t{sock, hs.events(), 0};

    for (;;) {
        // On success the handshake bookkeeping is cleared, queued requests are discarded, and the
        // socket is published for statistics.
        if (login_complete) {
            m_handshake_deadline_us.store(0);
            m_in_handshake = false;
            requests.clear();
            m_stats_fd.store(server_sock);
            return 0;
        }

        // Hidden while the lock is released so other lock holders do not use the half-made socket;
        // it is restored right after the poll.
        server_sock = SYS_INVALID_SOCKET;  // the socket being set up is not the lock holders'
        // The connection thread's waits give a drained backlog's spares back here too: a
        // handshake may wait its whole budget.
        const int64_t look = thread_pass ? run_backlog_trim() : -1;
        polls[0].sock = thrd_comm_sock;
        polls[0].events_ready = 0;
        polls[1].events_ready = 0;
        int nready = 0;
        const int64_t budget_ms = hs.wait_ms(now_us());
        // Outside the connection thread look is -1, so only the handshake's remaining budget
        // bounds the wait.
        const int wait = poll_wait_ms(look >= 0 && look < budget_ms ? look : budget_ms);
        lk.unlock();
        const int prc = sys_poll(polls, 2, &nready, wait);
        lk.lock();
        server_sock = sock;
        if (shutdown.load()) {
            disconnect();
            return RT_E_SHUTDOWN;
        }
        // The state handlers run only when the poll succeeded and the server socket has events; a
        // timeout or a notify wakeup goes straight to on_time.
        if (prc == 0 && polls[1].events_ready != 0) {
            switch (state) {
            case WAIT_TCP_CONNECT:
                rc = handle_state_wait_tcp_connect(polls, sock, login_msg, state);
                break;
            case READ_INIT_MSG:
                rc = handle_state_read_init_msg(init_msg, false, connect_string, login_msg, state,
                                                polls);
                break;
            case SEND_LOGIN_REQ:
                rc = handle_state_send_login_req(login_req_built, init_msg, login_req, login_msg,
                                                 connect_string, state, polls);
                break;
            case READ_LOGIN_MSG:
                rc = handle_state_read_login_msg(login_msg, &login_complete, connect_string);
                break;
            }
            // A nonzero code comes from run_handshake's REFUSED or FAIL cases, which have already
            // disconnected.
            if (rc != 0) return rc;
            // A reply taken from what was buffered when the request went out.
            login_complete = hs.state() == detail::HandshakeState::LOGGED_IN;
            if (login_complete) continue;
        }
        if (polls[0].events_ready != 0 && thrd_comm_sock != SYS_INVALID_SOCKET)
            drain_notify_sock(thrd_comm_sock);
        // Every round ends with on_time, so the deadline is enforced even when the socket stays
        // silent.
        rc = run_handshake(hs.on_time(now_us()), login_msg, state, polls);
        if (rc != 0) return rc;
    }
}

// ---- The handshake's actions ----

detail::LoginKind ConsumerConnection::login_kind() const {
    // Workstation is checked first, so an entry that is both counts as workstation.
    if (current_connection.is_workstation_connection()) return detail::LoginKind::WORKSTATION;
    if (current_connection.is_otp_connection()) return detail::LoginKind::ONE_TIME_PASSWORD;
    return detail::LoginKind::PLAIN;
}

// Feeds actions to the handshake until it asks to wait or ends: each side effect's result goes
// back to the handshake, which returns the next action.
int ConsumerConnection::run_handshake(detail::HandshakeAction a, RT_Message* login_msg,
                                      ConnectionState& state, sys_poll_sock_t* poll_socks) {
    detail::Handshake& hs = *m_handshake;
    for (;;) {
        switch (a.kind) {
        case detail::HandshakeAction::WAIT:
            // While the handshake is unfinished, its state is copied into the caller's state by a
            // value cast.
            if (!hs.finished()) state = static_cast<ConnectionState>(hs.state());
            poll_socks[1].events = a.events;
            return 0;
        case detail::HandshakeAction::LINE_CONTROL:
            a = hs.on_line_control_done(handle_line_ctrl_msg(*a.message));
            break;
        case detail::HandshakeAction::CALL_LOGIN: {
            const detail::ConnectionSeams& seams = detail::connection_seams();
            RT_RequestRep* req = &hs.request();
            // When the build_login seam is set, it replaces the login service.
            const int rc = seams.build_login != nullptr
                               ? seams.build_login(*this, hs.init_msg(), req)
                               : run_login_service(a.service, hs.init_msg(), req);
            a = hs.on_login_result(rc);
            break;
        }
        case detail::HandshakeAction::SEND: {
            bool all_written = false;
            const int rc = write_login(a.bytes, &all_written);
            a = hs.on_sent(rc, all_written);
            break;
        }
        // Success leaves the socket open; attempt_connection sees the LOGGED_IN state and
        // finishes.
        case detail::HandshakeAction::LOGGED_IN: login_msg->swap(hs.reply()); return 0;
        case detail::HandshakeAction::REFUSED:
            login_msg->swap(hs.reply());
            disconnect();
            return a.code;
        case detail::HandshakeAction::FAIL:
            set_login_error(login_msg, a.code, a.text.c_str());
            disconnect();
            return a.code;
        }
    }
}

// ---- State handlers: the socket's side of each state; the handshake decides ----

int ConsumerConnection::handle_state_wait_tcp_connect(sys_poll_sock_t* poll_socks,
                                                      sys_socket_t sock, RT_Message* login_msg,
                                                      ConnectionState& state) {
    detail::TcpConnectResult r;
    // SYS_POLL_PRI on the socket is taken as the connect error condition, and the socket error is
    // then read; otherwise a zero-byte write probes whether the connection is usable.
    r.error_condition = (poll_socks[1].events_ready & SYS_POLL_PRI) != 0;
    if (r.error_condition) {
        r.so_error_rc = sys_so_get_so_error(sock, &r.so_error);
    } else {
        int n = 0;
        static const char probe = 0;
        r.probe_rc = sys_write_socket(sock, &probe, 0, &n);
    }
    return run_handshake(m_handshake->on_tcp_connect(r), login_msg, state, poll_socks);
}

int ConsumerConnection::handle_state_read_init_msg(RT_Message& init_msg, bool, const std::string&,
                                                   RT_Message* login_msg, ConnectionState& state,
                                                   sys_poll_sock_t* poll_socks) {
    const int read_rc = read_handshake_socket();
    const int rc = run_handshake(m_handshake->on_read(read_rc, RT_Message::arrival_stamp()),
                                 login_msg, state, poll_socks);
    // The initial message is copied out once the handshake has left READ_INIT_MSG.
    if (rc == 0 && state != READ_INIT_MSG) init_msg = m_handshake->init_msg();
    return rc;
}

// The handshake holds the initial message and the request, and knows whether it was built.
int ConsumerConnection::handle_state_send_login_req(bool&, const RT_Message&, RT_RequestRep&,
                                                    RT_Message* login_msg, const std::string&,
                                                    ConnectionState& state,
                                                    sys_poll_sock_t* poll_socks) {
    return run_handshake(m_handshake->on_writable(), login_msg, state, poll_socks);
}

int ConsumerConnection::handle_state_read_login_msg(RT_Message* login_msg, bool* login_msg_complete,
                                                    const std::string&) {
    // The state and polls here are local, so any state change or event choice is dropped; the
    // caller learns the outcome through login_msg_complete and the handshake state.
    ConnectionState state = READ_LOGIN_MSG;
    sys_poll_sock_t polls[2] = {};
    polls[1].events = SYS_POLL_IN;
    const int read_rc = read_handshake_socket();
    const int rc = run_handshake(m_handshake->on_read(read_rc, RT_Message::arrival_stamp()),
                                 login_msg, state, polls);
    *login_msg_complete = rc == 0 && m_handshake->state() == detail::HandshakeState::LOGGED_IN;
    return rc;
}

// ---- Dropping the link ----

void ConsumerConnection::prevent_future_reconnection() {
    // Empties the user name in the current entry and in every list entry, which the
    // attached-socket path reads as a number already used.
    current_connection.user.clear();
    for (ConnectionInfo& ci : connection_infos) ci.user.clear();
}

int ConsumerConnection::disconnect() {
    log_held_back_lines();
    clear_otp_session();
    sys_close_socket(server_sock);
    server_sock = SYS_INVALID_SOCKET;
    m_stats_fd.store(SYS_INVALID_SOCKET);
    read_buff.clear();
    sock_in_buff.clear();
    // A login message cut short (a failed or timed-out handshake) may still be in them.
    if (m_in_handshake) {
        wipe_output_buffers();
    } else {
        write_buff.clear();
        sock_out_buff.clear();
    }
    m_in_handshake = false;
    m_handshake_deadline_us.store(0);
    // The inflateEnd result is logged only when not shutting down; disconnect itself always
    // returns 0.
    const int rc = inflateEnd(&z_strm);
    m_z_live = false;
    if (rc != Z_OK && !shutdown.load()) VORN_LOG(VORN_LOG_ERROR, "inflateEnd failed; e: " << rc);
    return 0;
}

// Zero means no error: the function returns false and does nothing. Otherwise it drops the link,
// counts the post and posts a DISCONNECTED message.
bool ConsumerConnection::disconnect_on_error(int err, const char* error_msg) {
    if (err == 0) return false;
    disconnect();
    m_drop_posts.fetch_add(1);
    post_control_msg(make_control_msg("DISCONNECTED", err, error_msg));
    return true;
}

// Without a handshake deadline the limit is 60000. Otherwise the milliseconds left are divided by
// divisor (1 or less counts as 1) and clamped to 1 to 60000; for example 9,000,000 us left with
// divisor 3 gives 3000, and a deadline already past gives 1.
int ConsumerConnection::https_time_limit_ms(int divisor) const {
    const int64_t deadline = m_handshake_deadline_us.load();
    if (deadline == 0) return 60000;
    const int64_t left = (deadline - now_us()) / 1000 / (divisor > 1 ? divisor : 1);
    return left < 1 ? 1 : (left > 60000 ? 60000 : static_cast<int>(left));
}

}  // namespace KVR
