// The connection thread: open, close, the main loop with keep-alives and the idle limit, and
// the server's line-control orders.
#include "vorn/private/ConsumerConnection.h"

#include "vorn/Logger.h"
#include "vorn/private/LogCap.h"
#include "vorn/private/LogText.h"
#include "vorn/sys/errno.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

static const char VORN_SRC[] = "src/vorn_ConsumerConnection";

namespace KVR {

namespace {

int64_t now_ms() { return static_cast<int64_t>(clock_type::current().value()) / 1000; }

int unit_ms() {
    const int u = detail::connection_seams().ms_per_second;
    return u > 0 ? u : 1000;
}

bool key_is(const char* key, int len, const char* name) {
    return static_cast<size_t>(len) == std::strlen(name) &&
           std::memcmp(key, name, static_cast<size_t>(len)) == 0;
}

}  // namespace

namespace detail {

namespace {
std::atomic<bool> g_ending_on_kill{false};
}  // namespace

bool process_ending_on_kill() { return g_ending_on_kill.load(); }

}  // namespace detail

// ---- Open and close ----

int ConsumerConnection::open(bool async, RT_Message* auth_mesg) {
    ScopedLock<ConsumerConnection> lk(*this);
    if (opened) return 0;
    if (connection_infos.empty()) {
        VORN_LOG(VORN_LOG_ERROR, "RT: ConsumerConnection::open() no host name assigned");
        return RT_E_INVAL;
    }
    // Before the first link: the thread tells of a link lost for lack of memory without any.
    if (m_lost_link_report.empty()) make_lost_link_report();
    const int prc = make_wake_pair();
    if (prc != 0) return prc;
    drain_notify_sock(app_comm_sock.load());
    drain_notify_sock(thrd_comm_sock.load());
    // A message left by an earlier disconnect must still wake a waiting dispatch.
    if (!m_messages.empty()) wake_dispatch();
    shutdown.store(false);

    if (async) {
        connect_retry_timer_curr = 0;
    } else {
        RT_Message local;
        RT_Message* msg = auth_mesg != nullptr ? auth_mesg : &local;
        lk.unlock();
        const int rc = this->connect(msg);
        lk.lock();
        if (rc != 0) return rc;
        connect_retry_timer_curr = connect_retry_timer_param;
    }

    m_opened_link_gen = m_link_gen.load();
    m_thread_running.store(true);
    const int rc = detail::connection_seams().thread_create(&thr_id, &comm_thread_start_fxn, this);
    if (rc != 0) {
        m_thread_running.store(false);
        VORN_LOG(VORN_LOG_ERROR,
                 "ConsumerConnection: error creating communication thread e:" << rc);
        // Undo the whole connect: socket, buffers, inflate stream, session and its timer.
        if (!async) disconnect();
        set_connected_host(std::string());
        return rc;
    }
    opened = true;
    m_msg_count.store(0);
    m_avg_msg_age_us.store(0.0);
    return 0;
}

int ConsumerConnection::close(bool wakeup_dispatch) {
    if (m_killed.load()) return 0;  // the process is ending from the connection thread
    // A login in progress holds the connection lock; shutdown tells its HTTPS call to give up.
    if (m_thread_running.load()) {
        shutdown.store(true);
        wake_thread();
    }
    ScopedLock<ConsumerConnection> lk(*this);
    if (!opened) return 0;
    shutdown.store(true);
    wake_thread();
    const sys_thread_t thread = thr_id;
    lk.unlock();
    const int jrc = sys_thread_join(thread, nullptr);
    VORN_ASSERT(jrc == 0);
    (void)jrc;
    lk.lock();
    disconnect();
    // No backlog's memory stays with a closed consumer: the queued entries go, the reader's
    // spares too, and the queue's beyond MAX_SPARE_BYTES (what dispatch gives back later is
    // capped there).
    m_messages.clear();
    m_reader_spares.clear();
    m_messages.end_backlog();
    requests.clear();
    m_read_paused = false;
    m_parse_pending = false;
    opened = false;
    shutdown.store(false);
    connect_retry_timer_curr = connect_retry_timer_param;
    dh.reset();
    cipher.reset();
    std::memset(ivec, 0, sizeof ivec);
    std::memset(&current_connection.passwd[0], 0, current_connection.passwd.size());
    current_connection.passwd.clear();
    set_connected_host(std::string());
    drain_notify_sock(app_comm_sock.load());
    drain_notify_sock(thrd_comm_sock.load());
    // Last step: the byte that wakes a waiting dispatch must not be drained away.
    if (wakeup_dispatch) wake_dispatch();
    return 0;
}

// ---- Thread body ----

uint32_t ConsumerConnection::comm_thread_start_fxn(void* arg) {
    ConsumerConnection* self = static_cast<ConsumerConnection*>(arg);
    // The thread-end hook pairs with the start hook (main_loop's first step) on every way out,
    // an exception included, and runs last: after the report of an exception, so that no other
    // hook of this thread (that report's notification) follows it. The connection lock is held.
    struct ThreadEnd {
        ConsumerConnection& c;
        ~ThreadEnd() {
            try {
                ScopedLock<ConsumerConnection> lk(c);
                c.call_hook(&ConsumerConnection::thread_destroy_function);
            } catch (const std::exception& e) {
                VORN_LOG(VORN_LOG_ERROR, "RT: thread end hook ended by an exception: " << e.what());
            } catch (...) {
                VORN_LOG(VORN_LOG_ERROR, "RT: thread end hook ended by an exception");
            }
            c.m_thread_running.store(false);
        }
    } thread_end{*self};
    try {
        return self->main_loop();
    } catch (const std::exception& e) {
        VORN_LOG(VORN_LOG_ERROR, "RT: connection thread ended by an exception: " << e.what());
    } catch (...) {
        VORN_LOG(VORN_LOG_ERROR, "RT: connection thread ended by an exception");
    }
    self->end_thread_after_exception();
    return 1;
}

void ConsumerConnection::end_thread_after_exception() {
    try {
        ScopedLock<ConsumerConnection> lk(*this);
        if (server_sock != SYS_INVALID_SOCKET || m_z_live) disconnect();
        m_drop_posts.fetch_add(1);
        // Queued before the notification hook runs: an application hook that throws again
        // cannot keep the message from dispatch.
        post_control_msg(make_control_msg("DISCONNECTED", RT_E_UNKNOWN,
                                          "Connection thread ended by an exception"));
    } catch (...) {
        VORN_LOG(VORN_LOG_ERROR, "RT: connection thread could not report its end");
    }
}

unsigned ConsumerConnection::main_loop() {
    VORN_LOCK_REGION(*this) {
        // After an asynchronous open the thread starts without a link: its first failed pass is
        // posted.
        m_report_failed_pass = server_sock == SYS_INVALID_SOCKET;
        // The application's thread hooks run on the connection thread itself.
        call_hook(&ConsumerConnection::thread_create_function);
    }
    for (;;) {
        try {
            link_loop();
            return 0;  // the thread-end hook runs as comm_thread_start_fxn returns
        } catch (const std::bad_alloc&) {
            drop_link_without_memory();
        }
    }
}

void ConsumerConnection::link_loop() {
    ScopedLock<ConsumerConnection> lk(*this);
    const int64_t ka_ms = static_cast<int64_t>(max_idle_time_allowed_param) * unit_ms();
    const int64_t idle_limit_ms = 4 * ka_ms;
    int64_t last_read = now_ms();

    // Bytes that followed the login reply of a synchronous open are taken at once.
    if (server_sock != SYS_INVALID_SOCKET && !read_buff.empty())
        disconnect_on_error(parse_messages(), "Error during read");

    sys_poll_sock_t polls[2];
    for (;;) {
        if (server_sock == SYS_INVALID_SOCKET) {
            const bool post_ctrl_msg = m_report_failed_pass;
            lk.unlock();
            connect_loop(post_ctrl_msg);
            lk.lock();
            if (shutdown.load()) break;
            last_read = now_ms();
            if (server_sock != SYS_INVALID_SOCKET && !read_buff.empty())
                disconnect_on_error(parse_messages(), "Error during read");
            continue;
        }
        if (write_all_requests() < 0) continue;
        const bool reading = update_read_pause(now_ms(), last_read);
        if (reading && m_parse_pending && !read_buff.empty()) {
            // Whole messages held back at the bound go first.
            if (disconnect_on_error(parse_messages(), "Error during read")) continue;
            if (m_parse_pending) continue;  // at the bound again
        }

        const bool write_flag = !sock_out_buff.empty();
        const short server_events =
            static_cast<short>((reading ? SYS_POLL_IN : 0) | (write_flag ? SYS_POLL_OUT : 0));
        // While paused with nothing to write the server socket is left out of the poll: its
        // hang-up would otherwise wake every poll at once. The rest waits in the socket.
        const int npolls = server_events != 0 ? 2 : 1;
        polls[0] = sys_poll_sock_t{thrd_comm_sock, SYS_POLL_IN, 0};
        polls[1] = sys_poll_sock_t{server_sock, server_events, 0};
        int64_t wait = ka_ms;
        if (!m_timers.empty()) {
            const int64_t t = m_timers.get_next_dispatch_time_ms();
            if (t < wait) wait = t;
        }
        // Also when no message comes to wake anyone; a trim step at a time, reading what came in
        // between.
        const int64_t look = run_backlog_trim();
        if (shutdown.load()) break;
        if (look >= 0 && look < wait) wait = look;
        int nready = 0;
        lk.unlock();
        const int prc = sys_poll(polls, npolls, &nready, static_cast<int>(wait > 0 ? wait : 0));
        lk.lock();
        if (shutdown.load()) break;
        if (prc != 0) {
            if (prc != SYS_ERROR_EINTR)
                VORN_LOG(VORN_LOG_ERROR, "RT: ConsumerConnection sys_poll() failed e:" << prc);
            continue;
        }

        // A timer may drop the link (failed session renewal): report it like any drop, and do
        // not apply this iteration's poll results to the closed descriptor.
        const uint64_t posts_before = m_drop_posts.load();
        m_timers.dispatch();
        if (server_sock == SYS_INVALID_SOCKET) {
            if (m_drop_posts.load() == posts_before) {
                m_drop_posts.fetch_add(1);
                post_control_msg(
                    make_control_msg("DISCONNECTED", RT_E_NO_CONN, "OTP session renewal failed"));
            }
            continue;
        }
        const int64_t now = now_ms();
        if (error_processing_ready_events(nready, polls, now, write_flag, last_read)) continue;

        // The idle limit does not count while reading is paused; keep-alives still go out.
        if (reading && now - last_read >= idle_limit_ms) {
            disconnect_on_error(SYS_ERROR_ETIMEDOUT, "Idle Connection Timeout");
        } else if (now - last_read >= ka_ms) {
            disconnect_on_error(write_keepalive_request(), "Error during KA write");
        }
    }
}

int64_t ConsumerConnection::run_backlog_trim() {
    const int64_t look = m_messages.backlog_hold_ms(clock_type::current());
    if (look != 0) return look;
    // The step only frees: nothing here throws while the lock is let go.
    unlock();
    const bool more = m_messages.trim_backlog_spares();
    lock();
    return more ? 0 : m_messages.backlog_hold_ms(clock_type::current());
}

// ---- Out of memory ----

void ConsumerConnection::make_lost_link_report() {
    std::unique_ptr<RT_Message> msg(
        make_control_msg("DISCONNECTED", SYS_ERROR_ENOMEM, "Error during read"));
    QueuedMsgs_t report;
    report.emplace_back(*msg, clock_type::current());
    msg.release();
    report.back().set_bytes(queued_bytes_of(*report.back()));
    m_lost_link_report.swap(report);
}

void ConsumerConnection::drop_link_without_memory() {
    ScopedLock<ConsumerConnection> lk(*this);
    // A link that was up, rather than an attempt of a pass cut short.
    const bool link_up = server_sock != SYS_INVALID_SOCKET && !m_in_handshake;
    if (server_sock != SYS_INVALID_SOCKET || m_z_live) disconnect();
    release_link_buffers();
    // The next pass comes after the usual wait, never at once: memory may still be short then.
    connect_retry_timer_curr = connect_retry_timer_param;
    if ((link_up || m_report_failed_pass) && !m_lost_link_report.empty()) {
        // Made in advance, so that telling the application needs no memory now; made again
        // before the next pass.
        m_report_failed_pass = false;
        m_lost_link_report.back().set_enqueue_time(clock_type::current());
        m_drop_posts.fetch_add(1);
        push_messages_and_notify(m_lost_link_report, 1);
    }
    // The line of a read error, or of a failed pass, as constant text: no memory to format it.
    static_assert(SYS_ERROR_ENOMEM == 12, "the code in the lines");
    static const char kLostLine[] = "RT: Read Server e:12\n";
    static const char kPassLine[] = "RT: ServerConnect, connect failed e:12\n";
    if (!Logger::would_log(VORN_LOG_ERROR)) return;
    if (link_up)
        Logger::log_p(VORN_LOG_ERROR, VORN_SRC, __LINE__, kLostLine, sizeof kLostLine - 1);
    else
        Logger::log_p(VORN_LOG_ERROR, VORN_SRC, __LINE__, kPassLine, sizeof kPassLine - 1);
}

void ConsumerConnection::release_link_buffers() {
    m_reader_spares.clear();
    for (DynBuffer* b : {&read_buff, &sock_in_buff, &write_buff, &sock_out_buff}) {
        if (b->capacity() <= LINK_BUFFER_BYTES) continue;
        try {
            DynBuffer fresh(LINK_BUFFER_BYTES);
            b->swap(fresh);
        } catch (const std::bad_alloc&) {
            return;  // not even that much: the rest keep theirs
        }
    }
}

bool ConsumerConnection::update_read_pause(int64_t now, int64_t& last_read_ms) {
    const bool was_paused = m_read_paused;
    m_read_paused = !m_messages.reader_may_read();
    if (m_read_paused && !was_paused) {
        // A pause and its resume are written or held back together.
        uint64_t held_back = 0;
        m_read_pause_logged = m_read_pause_log.admit(&held_back);
        if (m_read_pause_logged) {
            detail::log_held_back(VORN_LOG_WARN, VORN_SRC, __LINE__, READ_PAUSE_LOG_TEXT,
                                  held_back);
            VORN_LOG(VORN_LOG_WARN, "RT: message queue at its bound: "
                                        << m_messages.held_bytes() << " bytes, "
                                        << m_messages.size() << " messages (limit "
                                        << m_messages.limit()
                                        << "); reading from the server paused until dispatch "
                                           "has taken the queue below half");
        }
    } else if (was_paused && !m_read_paused) {
        if (m_read_pause_logged)
            VORN_LOG_INFO(
                "RT: message queue below half its bound: reading from the server resumed");
        m_read_pause_logged = false;
        last_read_ms = now;  // the pause does not count as idle time
    }
    return !m_read_paused;
}

bool ConsumerConnection::error_processing_ready_events(int nready,
                                                       const sys_poll_sock_t* poll_socks,
                                                       int64_t the_current_ms, bool write_flag,
                                                       int64_t& last_read_ms) {
    if (nready == 0) return false;
    if (poll_socks[0].events_ready != 0) drain_notify_sock(thrd_comm_sock);
    if ((poll_socks[1].events & SYS_POLL_IN) && (poll_socks[1].events_ready & SYS_POLL_IN)) {
        const int rc = read_messages();
        if (disconnect_on_error(rc, "Error during read")) return true;
        last_read_ms = the_current_ms;
    }
    if (write_flag && (poll_socks[1].events_ready & SYS_POLL_OUT)) {
        if (disconnect_on_error(flush_socket(), "Error during write")) return true;
    }
    return false;
}

// ---- Line-control orders ----

// The caller holds the connection lock, which a KILL lets go around the exit.
int ConsumerConnection::handle_line_ctrl_msg(const RT_Message& msg) {
    int len = 0;
    const char* key = msg.get_key(&len);
    if (key_is(key, len, "KA_REQ")) {
        VORN_LOG_DEBUG(DEB_TRACE, "Received a Keepalive request:" << msg);
        const int rc = write_keepalive_response(msg);
        if (rc != 0) VORN_LOG(VORN_LOG_ERROR, "CC: Writing keepalive response; err:" << rc);
        return rc;
    }
    if (key_is(key, len, "KA_RESP")) {
        VORN_LOG_DEBUG(DEB_TRACE, "Received a Keepalive response:" << msg);
        return 0;
    }
    if (key_is(key, len, "RECONNECT")) {
        VORN_LOG_INFO("Received a Reconnect request");
        VORN_LOG_DEBUG(DEB_TRACE, "Received a Reconnect request:" << msg);
        post_control_msg(make_control_msg("RECONNECTING", 0, "Reconnecting to server"));
        const int delay = msg.get_error();
        connect_retry_timer_curr = delay > 0 ? delay : 0;  // a negative delay counts as none
        return RT_E_NO_CONN;
    }
    if (key_is(key, len, "KILL")) {
        VORN_LOG(VORN_LOG_ERROR, "Received a KILL message");
        if (msg.get_error() != 0)
            VORN_LOG(VORN_LOG_ERROR, "KILL reason: " << msg.get_error_description()
                                                     << "; err: " << msg.get_error());
        VORN_LOG(VORN_LOG_ERROR, "Exiting");
        // Nothing run by the exit may wait for this thread or this lock.
        m_killed.store(true);
        detail::g_ending_on_kill.store(true);
        unlock();
        detail::connection_seams().exit_process(0);
        // Only a test's replacement returns.
        lock();
        detail::g_ending_on_kill.store(false);
        m_killed.store(false);
        return RT_E_SHUTDOWN;
    }
    VORN_LOG(VORN_LOG_WARN,
             "Unknown control message type: " << detail::log_text(key, len) << "; Ignoring.");
    return 0;
}

}  // namespace KVR
