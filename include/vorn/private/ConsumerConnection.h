// A consumer's link to the feed server: the connection object, its request and message queues,
// the wake-up socket pair, control messages and statistics; the connection thread with its
// connect loop, handshake and main loop; the logins and one-time-password sessions.
//
// Threads and locks:
// - The connection lock (the object's own Lockable base, plain) guards the connection's fields
//   except those named otherwise below. The connection thread holds it at all times except while
//   it waits in poll; the application takes it in open, close, getFD, drain_notify and the
//   connection-information setters.
// - The request-queue lock, the message-queue lock, otp_app_id_lock, m_hook_lock and
//   m_proxy_lock are leaves: taken alone, or after the connection lock, never the other way round.
// - shutdown, the wake-up pair, the statistics counters and the queue sizes are atomics.
// The compiler checks these rules (VORN_GUARDED_BY, VORN_REQUIRES, VORN_EXCLUDES); fields without
// an annotation say why in their comment.
#ifndef VORN_PRIVATE_CONSUMERCONNECTION_H
#define VORN_PRIVATE_CONSUMERCONNECTION_H

#include "vorn/ConfigFile.h"
#include "vorn/DynBuffer.h"
#include "vorn/KeyCounter.h"
#include "vorn/TimerManager.h"
#include "vorn/detail/Lock.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/detail/vorn_config.h"
#include "vorn/private/ConnectionInfo.h"
#include "vorn/private/Handshake.h"
#include "vorn/private/LogCap.h"
#include "vorn/private/MessageQueue.h"
#include "vorn/private/RT_Request.h"
#include "vorn/sys/networking.h"
#include "vorn/sys/threading.h"
#include "vorn/sys/time.h"
#include "vorn/utils/cipher.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>
#include <zlib.h>

struct dh_st;
typedef struct dh_st DH;

namespace KVR {

class HttpClient2;

// The application's hooks: called with the one closure given to set_notify_function.
typedef void (*NtfyFxn)(void*);

constexpr uint32_t INVALID_TIMER_ID = 0xFFFFFFFFu;

// Login request tags (the wire protocol version of the login).
enum WIRE_PROTOCOL_VERSION : int32_t { AUTH_DH = 2, AUTH_TAVI = 3, AUTH_OTP = 4 };

// Frees a Diffie-Hellman object (DH_free); the owner type of ConsumerConnection::dh.
struct DhFree {
    void operator()(DH* d) const;
};
using DhPtr = std::unique_ptr<DH, DhFree>;

// One-time-password constants.
constexpr int OTP_LEN = 128;
constexpr int OTP_HEX_LEN = 64;
constexpr int OTP_KEY_HEX_LEN = 64;
constexpr int OTP_AUTH_MAX_RETRY = 5;
constexpr long OTP_SESSION_DURATION_SEC = 43199;

// Requests waiting to be written to the server. The base is the request-queue lock (plain, a
// leaf); list is reached only under it.
struct RequestQueue : public Lockable {
    std::list<std::shared_ptr<RT_RequestRep>> list VORN_GUARDED_BY(this);

    RequestQueue() : Lockable(false, false) {}
    ~RequestQueue() { clear(); }
    // Empties the list under the queue lock. Any thread.
    void clear() VORN_EXCLUDES(this);
};

// Writes the one byte msg_num to sock (MSG_NOSIGNAL). A failure is logged at ERROR
// "Could not send notify e:" and otherwise ignored: the peer finds the work at its next wake-up.
// Any thread.
void send_notify(sys_socket_t sock, uint8_t msg_num);
// Reads sock empty in chunks of 256; returns (sum of byte values, bytes read). An end other than
// SYS_ERROR_EWOULDBLOCK is logged at ERROR "RT: something strange is happening e:". Any thread
// that owns that end.
std::pair<size_t, size_t> drain_notify_sock(sys_socket_t sock);

class ConsumerConnection;

namespace detail {

// Internal replacement points of the connection, for tests: never settings. Plain globals:
// change them only while no connection thread runs.
struct ConnectionSeams {
    // Milliseconds of one protocol "second" for every interval of the connection (retry wait,
    // keep-alive and idle limit, handshake budget, RECONNECT delay). 1000 in production.
    int ms_per_second;
    // Ends the process for a KILL order (sys_quick_exit in production).
    void (*exit_process)(int status);
    // When set, replaces each login service call of the handshake (tests of the connection
    // machinery without login services). Same contract as build_login_request.
    int (*build_login)(ConsumerConnection& conn, const RT_Message& init_msg, RT_RequestRep* req);
    // Starts the connection thread (sys_thread_create in production).
    int (*thread_create)(sys_thread_t* thread_id, sys_threadfxn start_addr, void* param);
    // Outgoing bytes above which the link drops (ConsumerConnection::MAX_OUTGOING_BYTES).
    size_t max_outgoing_bytes;
    // When set, replaces the timer manager's add_timer for the one-time-password renewal timer
    // (same contract).
    int (*add_otp_timer)(TimerManager& timers, unsigned time_in_msecs, TimerCB cb, void* closure,
                         unsigned* timer_id);
};
ConnectionSeams& connection_seams();
ConnectionSeams connection_seams_default();

// True once a KILL order has begun to end the process. The production exit runs no static
// destructor; an exit that does (a test's replacement, an at_quick_exit handler that calls exit)
// runs them on the thread that received the order, which may hold a consumer's mutex (a
// synchronous connect) while other threads hold others: an object destroyed by that exit then
// frees nothing and takes no lock. Any thread; no lock.
bool process_ending_on_kill();

}  // namespace detail

class ConsumerConnection : public Lockable {
public:
    enum ConnectionState {
        WAIT_TCP_CONNECT = 0,
        READ_INIT_MSG = 1,
        SEND_LOGIN_REQ = 2,
        READ_LOGIN_MSG = 3
    };

    static const int READ_CACHE_SIZE = 1;

    ConsumerConnection();
    // Runs close(false), then closes the wake-up pair.
    ~ConsumerConnection();
    ConsumerConnection(const ConsumerConnection&) = delete;
    ConsumerConnection& operator=(const ConsumerConnection&) = delete;

    // ---- Application side: any thread (the consumer calls them under its mutex) ----

    // Queue a request (a shared copy of *req / the caller's pointer itself / all of reqs, which
    // is left empty) or a cancel of tag. Take the request-queue lock; write the wake-up byte when
    // the queue was empty (add_requests also for an empty list). A request or cancel decided for
    // link generation `link` is dropped (logged in the DEB_APP category) when a newer link has
    // logged in since: it is about an earlier link. ANY_LINK queues it for whichever link is
    // current. add_requests, which the library itself does not call, queues every request for
    // the link current at the call.
    void add_request(const RT_RequestRep* req, uint64_t link = ANY_LINK) VORN_EXCLUDES(requests);
    void add_request(const std::shared_ptr<RT_RequestRep>& req, uint64_t link = ANY_LINK)
        VORN_EXCLUDES(requests);
    void add_requests(std::list<std::shared_ptr<RT_RequestRep>>& reqs) VORN_EXCLUDES(requests);
    void add_cancel(int tag, uint64_t link = ANY_LINK) VORN_EXCLUDES(requests);

    // ---- Link generations: every login whose reply is_link_start accepts begins one ----

    // A request for whichever link is current.
    static constexpr uint64_t ANY_LINK = ~static_cast<uint64_t>(0);
    // Whether the consumer takes msg for the start of a link: tag 0, no error, and a key that
    // is a non-empty prefix of "CONNECTED" (the consumer's event rule).
    static bool is_link_start(const RT_Message& msg);
    // The generation of the latest login. Any thread; no lock.
    uint64_t link_generation() const { return m_link_gen.load(std::memory_order_acquire); }
    // The generation open last left: that of a synchronous open's login, or the one an
    // asynchronous open's first login will follow. Takes the connection lock.
    uint64_t opened_link_generation() VORN_EXCLUDES(this);
    // After a successful login (connection lock held): empties the request queue and, when
    // the reply starts a link, begins the next generation, both under the request-queue lock.
    void begin_link(const RT_Message& login_reply) VORN_REQUIRES(this) VORN_EXCLUDES(requests);

    // Every entry get_messages hands out counts against the queue's bound until dispatch
    // releases it (release) or gives it back (give_back). The three are called only with the
    // consumer's mutex held, one caller at a time: by dispatch, and give_back also by the
    // consumer's disconnect, which hands back what delivery held of the cut link. A release
    // wakes a reader paused at the bound once the queue is below half of it.
    //
    // Publishes the releases of the previous batch, moves every queued message to the back of
    // out and updates the delivery statistics. Takes the message-queue lock.
    void get_messages(QueuedMsgs_t& out) VORN_EXCLUDES(m_messages);
    // Hands entries dispatch is done with back for reuse (done is left empty) and publishes
    // every release (also for an empty done). Takes the message-queue lock.
    void give_back(QueuedMsgs_t& done) VORN_EXCLUDES(m_messages);
    // Counts entry, just taken from a batch by dispatch, off the queue's bound: locally while
    // the reader reads, published at once when the reader is paused or the unpublished bytes
    // reach half the bound (else by give_back or the next get_messages). So the reader pauses
    // only with more than half the bound in entries not yet released, never waits on a
    // callback that runs after the batch's last release, and resumes in the middle of a batch.
    // No lock.
    void release(QueuedMsg& entry) {
        if (m_messages.release(entry)) wake_thread();
    }
    size_t get_num_messages() const { return m_messages.size(); }
    double avg_msg_age() const { return m_avg_msg_age_us.load(std::memory_order_relaxed); }
    uint64_t msg_count() const { return m_msg_count.load(std::memory_order_relaxed); }
    // Takes the connection lock and reads the application end empty.
    void drain_notify() VORN_EXCLUDES(this);

    // ---- Wake-up pair: made by the first open, closed by the destructor ----

    // One byte 0 to the application end, which wakes the connection thread wherever it waits;
    // nothing before the first open. Any thread; no lock.
    void wake_thread();
    // One byte 0 to the thread end, which makes the application end readable and so wakes a
    // waiting dispatch; nothing before the first open. Any thread; no lock.
    void wake_dispatch();

    // ---- Statistics: no lock; torn reads are not possible (atomics) ----
    void on_clear_stats(sys_time_t ctime);
    void on_print_stats(std::ostream& os, sys_time_t ctime, int delta) VORN_EXCLUDES(m_hook_lock);
    uint64_t get_bytes_read_count() const {
        return server_bytes_read.load(std::memory_order_relaxed);
    }

    // ---- Open, close and accessors (application threads) ----

    // Starts the connection: 0, RT_E_INVAL without servers, the socket layer's code for the
    // wake-up pair, the synchronous pass's code (then *auth_mesg holds the failure), or the
    // thread layer's code (the connect is then undone). 0 at once when already open. Takes the
    // connection lock (released around a synchronous pass).
    int open(bool async, RT_Message* auth_mesg) VORN_EXCLUDES(this);
    // Stops the thread and drops the link; always 0. Frees the queued messages and a backlog's
    // spares beyond MessageQueue::MAX_SPARE_BYTES on the calling thread. Sets shutdown before
    // taking the connection lock so that a login in progress gives up; wakes a waiting dispatch
    // when asked. Not to be called from the connection thread or a hook.
    int close(bool wakeup_dispatch) VORN_EXCLUDES(this);
    // The application end of the wake-up pair, -1 before the first open. Takes the connection
    // lock.
    sys_socket_t getFD() VORN_EXCLUDES(this);
    // Host text of the server in use, or null. The text is this thread's copy, valid until its
    // next call. Takes m_hook_lock (a leaf).
    const char* get_connected_host() VORN_EXCLUDES(m_hook_lock);
    // Stores the hooks and closure; returns the previous notification hook and, through
    // old_closure when not null, the previous closure. Takes m_hook_lock.
    NtfyFxn set_notify_function(NtfyFxn notify_fxn, void* closure, NtfyFxn thread_create_fxn,
                                NtfyFxn thread_destroy_fxn, void** old_closure)
        VORN_EXCLUDES(m_hook_lock);
    // Calls the hook in the member `hook` (one of the three) with the closure when it is set,
    // on the calling thread. Both are copied under m_hook_lock (a leaf, so any other lock may be
    // held) and the call is made outside it, so a hook may call set_notify_function.
    void call_hook(NtfyFxn ConsumerConnection::*hook) VORN_EXCLUDES(m_hook_lock);

    // ---- Connection information (helper sources of the logins); results 0 or rt_errno ----

    // Under the connection lock: the list from a connection string (null: the 3-argument form
    // with nulls), from host/user/password and properties, or one-time-password entries.
    int set_connection_info(const char* uri) VORN_EXCLUDES(this);
    int set_connection_info(const char* host, const char* usr, const char* pass)
        VORN_EXCLUDES(this);
    int set_connection_info(const char* host_port, const char* user, const char* device_id,
                            const char* key, const char* counter, const char* path,
                            bool force_input, bool machine_account) VORN_EXCLUDES(this);
    // The list as a connection string (owned by the connection, valid until the next call or
    // change); its length into *dest_sz when not null. Under the connection lock.
    const char* get_connection_info(size_t* dest_sz) VORN_EXCLUDES(this);
    // Under otp_app_id_lock (a leaf).
    int set_otp_app_id(const char* app_id) VORN_EXCLUDES(otp_app_id_lock);
    std::string get_otp_app_id() VORN_EXCLUDES(otp_app_id_lock);
    // Under m_proxy_lock (a leaf), so that a login's call on the connection thread never reads
    // the proxy while it changes; the next HTTPS call uses the new proxy. The address is stored
    // as given (an empty one means no proxy); a null argument changes nothing.
    void set_http_proxy(const char* host) VORN_EXCLUDES(m_proxy_lock);
    void set_http_proxy(const char* host, const char* user, const char* password)
        VORN_EXCLUDES(m_proxy_lock);
    // Sets the proxy, when one is set, on client. Takes m_proxy_lock; any thread.
    void apply_http_proxy(HttpClient2& client) VORN_EXCLUDES(m_proxy_lock);
    // No lock: called while the consumer is built, before any thread uses the connection.
    void set_config(const std::shared_ptr<const ConfigFile>& config);

    // ---- Passcode and key services (application thread, consumer's mutex; the connection
    // lock is not taken) ----
    int request_passcode(const char* user, const char* serial)
        VORN_EXCLUDES(otp_app_id_lock, m_proxy_lock);
    int get_key_and_counter(const char* user, const char* serial, const char* passcode,
                            KeyCounter& key_counter) VORN_EXCLUDES(otp_app_id_lock, m_proxy_lock);

    // ---- Control messages ----

    // A new heap message: tag 0, key msg, and when err is not 0 the error and e_desc.
    static RT_Message* make_control_msg(const char* msg, int err, const char* e_desc);
    // Queues msg (owned from now on) stamped now; wakes the application when the queue was
    // empty. A login reply that began link generation link_start carries it (QueuedMsg::
    // link_start) for dispatch; 0 for every other message.
    void post_control_msg(RT_Message* msg, uint64_t link_start = 0)
        VORN_EXCLUDES(m_messages, m_hook_lock);
    // Moves num_msgs entries (the length of msg_list) into the message queue; when it was empty,
    // writes num_msgs % 256 to thrd_comm_sock and calls the notification hook (outside
    // m_hook_lock). Takes the message-queue lock; the connection lock may be held or not.
    void push_messages_and_notify(QueuedMsgs_t& msg_list, size_t num_msgs)
        VORN_EXCLUDES(m_messages, m_hook_lock);
    // Its two halves, for a caller that must leave a scope before the hook runs: the push (true
    // when the queue was empty before, so that the wake-up is owed) and the wake-up (the byte
    // and the hook).
    bool push_messages(QueuedMsgs_t& msg_list, size_t num_msgs) VORN_EXCLUDES(m_messages);
    void notify_pushed(size_t num_msgs) VORN_EXCLUDES(m_hook_lock);

    // ---- Write path: the thread holding the connection lock (the connection thread, or the
    // caller of a synchronous open). Results: 0, a socket-layer code (never SIGPIPE), a request or
    // message writer's code, or RT_E_LIMIT (body beyond 24 bits; outgoing bytes above
    // MAX_OUTGOING_BYTES). write_all_requests drops the link itself and returns -1. ----
    int deserialize_to_buffer(const RT_RequestRep& req) VORN_REQUIRES(this);
    int write_request(const RT_RequestRep& req) VORN_REQUIRES(this);
    int write_control(const RT_Message& msg) VORN_REQUIRES(this);
    int write_keepalive_request() VORN_REQUIRES(this);
    int write_keepalive_response(const RT_Message& ka_req) VORN_REQUIRES(this);
    int write_socket() VORN_REQUIRES(this);
    int flush_socket() VORN_REQUIRES(this);
    // Number of requests written, or -1 after dropping the link.
    int write_all_requests() VORN_REQUIRES(this) VORN_EXCLUDES(requests);
    // The handshake's write of the login message (typed, not yet framed), or of what is left of
    // it when bytes is null; *all_written tells whether nothing is left to write. Once nothing
    // is left, or the write failed, the outgoing buffers' storage is wiped: the message carries
    // a password or token.
    int write_login(const DynBuffer* bytes, bool* all_written) VORN_REQUIRES(this);
    // Empties both outgoing buffers and zeroes all of their storage.
    void wipe_output_buffers() VORN_REQUIRES(this);

    // ---- Read paths: same thread and lock. Results: 0, the read's code (SYS_ERROR_ECLOSED at
    // end of stream), zlib's code, RT_E_PROTOCOL (malformed body, a declared body above 512 KiB,
    // handshake data above MAX_HANDSHAKE_BYTES, a bad type in the handshake), or the code of a
    // line-control order (RT_E_NO_CONN for RECONNECT). The caller drops the link. ----
    int read_socket() VORN_REQUIRES(this);
    int read_messages() VORN_REQUIRES(this);
    // The handshake's reader: line-control messages already buffered are handled; *complete
    // tells whether msg holds a whole 'R' message.
    int read_single_message(RT_Message* msg, bool* complete) VORN_REQUIRES(this);
    // The handshake's socket read (read_single_message's and the handshake's): read_socket, and
    // for a read that found nothing (11 or 4) the capped ERROR line "TODO: REMOVE RECEIVED
    // UNEXPECTED ERR:" with the code. Returns read_socket's result, 11 and 4 included.
    int read_handshake_socket() VORN_REQUIRES(this);
    // The parsing halves of the two readers, over what read_buff already holds (no read).
    int parse_messages() VORN_REQUIRES(this);
    int parse_single_message(RT_Message* msg, bool* complete) VORN_REQUIRES(this);

    // ---- Connect loop and handshake: the connection thread, or the caller of a synchronous
    // open (connect). Each takes the connection lock itself and releases it while it waits.
    // connect and attempt_connection return 0 when logged in, else the failed attempt's code with
    // its description in *login_msg (key "DISCONNECTED", tag 0); the handlers return 0 to go on
    // or a code after disconnecting. The handlers, disconnect and disconnect_on_error need the
    // lock held. ----
    // connect_loop (the connection thread) posts its first failed pass when post_ctrl_msg is set
    // (kept in m_report_failed_pass while it runs), and clears it when it returns. thread_pass:
    // the pass is connect_loop's, so that its waits also look after a backlog's spares
    // (run_backlog_trim), which a synchronous open, holding the consumer's mutex, must not.
    void connect_loop(bool post_ctrl_msg) VORN_EXCLUDES(this);
    int connect(RT_Message* login_msg, bool thread_pass = false) VORN_EXCLUDES(this);
    int attempt_connection(RT_Message* login_msg, bool thread_pass = false) VORN_EXCLUDES(this);
    int handle_state_wait_tcp_connect(sys_poll_sock_t* poll_socks, sys_socket_t sock,
                                      RT_Message* login_msg, ConnectionState& state)
        VORN_REQUIRES(this);
    int handle_state_read_init_msg(RT_Message& init_msg, bool init_msg_complete,
                                   const std::string& connect_string, RT_Message* login_msg,
                                   ConnectionState& state, sys_poll_sock_t* poll_socks)
        VORN_REQUIRES(this);
    int handle_state_send_login_req(bool& login_req_built, const RT_Message& init_msg,
                                    RT_RequestRep& login_req, RT_Message* login_msg,
                                    const std::string& connect_string, ConnectionState& state,
                                    sys_poll_sock_t* poll_socks) VORN_REQUIRES(this);
    int handle_state_read_login_msg(RT_Message* login_msg, bool* login_msg_complete,
                                    const std::string& connect_string) VORN_REQUIRES(this);
    // Carries out a's actions on m_handshake until it waits (then state and poll_socks[1]
    // follow it; 0) or ends: 0 logged in (*login_msg is the reply), else the code after setting
    // *login_msg and disconnecting. Connection lock held.
    int run_handshake(detail::HandshakeAction a, RT_Message* login_msg, ConnectionState& state,
                      sys_poll_sock_t* poll_socks) VORN_REQUIRES(this);
    // The login kind of current_connection. Connection lock held.
    detail::LoginKind login_kind() const VORN_REQUIRES(this);
    void prevent_future_reconnection() VORN_REQUIRES(this);
    int disconnect() VORN_REQUIRES(this);
    bool disconnect_on_error(int err, const char* error_msg) VORN_REQUIRES(this);

    // ---- Logins (connection thread or synchronous open, connection lock held) ----

    // Chooses and builds the login request for current_connection; on failure the description
    // is in login_req->key.
    int build_login_request(const RT_Message& init_msg, RT_RequestRep* login_req)
        VORN_REQUIRES(this);
    int build_login_request_tavi(const RT_Message& init_msg, RT_RequestRep* login_req,
                                 bool has_otp_session) VORN_REQUIRES(this);
    int build_login_request_dh(const RT_Message& init_msg, RT_RequestRep* login_req)
        VORN_REQUIRES(this);
    // One service of the login choice (detail::LoginService); same contract as the builders.
    int run_login_service(detail::LoginService s, const RT_Message& init_msg,
                          RT_RequestRep* login_req) VORN_REQUIRES(this);
    int build_otp_request(std::string& error_desc) VORN_REQUIRES(this);
    int build_login_request_otp(RT_RequestRep* login_req) VORN_REQUIRES(this);
    int setup_otp_session_renew() VORN_REQUIRES(this);
    void renew_otp_session(unsigned int timer_id) VORN_REQUIRES(this);
    // The renewal timer's callback: closure is the connection, whose lock the timer dispatch
    // of the main loop holds (asserted in the debug build).
    static void on_otp_session_expire(unsigned int timer_id, void* closure, long secs, int msecs);
    void clear_otp_session() VORN_REQUIRES(this);
    void cancel_otp_timer() VORN_REQUIRES(this);
    // Application thread (the passcode and key services); takes m_proxy_lock only. The host is
    // the setting host_key names (detail::config_host).
    int make_https_post_request(const char* host_key, const std::string& path,
                                const std::string& payload, std::string& response)
        VORN_EXCLUDES(m_proxy_lock);

    // For the logins' HTTPS calls: the whole-transfer limit in ms (what is left of the current
    // handshake's budget divided by divisor, at least 1; 60 s outside a handshake), and whether
    // close has asked to stop (abort the transfer). Any thread; no lock.
    int https_time_limit_ms(int divisor = 1) const;
    bool https_abort_requested() const { return shutdown.load(std::memory_order_acquire); }

    // ---- Thread: the connection thread. link_loop takes the connection lock and releases it
    // only while it waits; handle_line_ctrl_msg needs it held (KILL releases it before the
    // exit). ----
    // Decides, once per main-loop iteration, whether the server socket is read (false while the
    // message queue is at its bound); logs the WARN of a pause and restarts the idle count at
    // the resume. Connection thread, connection lock held.
    bool update_read_pause(int64_t now_ms, int64_t& last_read_ms) VORN_REQUIRES(this);
    static uint32_t comm_thread_start_fxn(void* arg);
    // After an exception ended main_loop (the connection lock no longer held): drops the link
    // and posts "DISCONNECTED" with RT_E_UNKNOWN and "Connection thread ended by an exception",
    // so the application hears of it; close (and so a new connect) then works as after any
    // thread end. Takes the connection lock; nothing leaves it.
    void end_thread_after_exception() VORN_EXCLUDES(this);
    // Runs the start hook and link_loop; a std::bad_alloc that ends link_loop drops the link
    // (drop_link_without_memory) and link_loop runs again: the thread ends only at shutdown or
    // on another exception.
    unsigned main_loop() VORN_EXCLUDES(this);
    // The loop over the link and, while there is none, the connect loop; returns at shutdown.
    // Takes the connection lock and releases it only while it waits (and around a trim step).
    void link_loop() VORN_EXCLUDES(this);
    // The look at a drained backlog's spares and, when due, one step of their trim (MessageQueue's
    // "Reuse"), the step without the connection lock: the milliseconds within which the thread
    // calls again (0: at once, steps are left), or -1 when no backlog's spares are kept. Every wait
    // of the connection thread bounds itself by it, the link live or not. Connection thread,
    // connection lock held.
    int64_t run_backlog_trim() VORN_REQUIRES(this);
    // The "DISCONNECTED" message (SYS_ERROR_ENOMEM, "Error during read") with its queue node,
    // made in advance into m_lost_link_report: open, and each pass that finds it used. Throws
    // std::bad_alloc. Connection lock held.
    void make_lost_link_report() VORN_REQUIRES(this);
    // After a std::bad_alloc on the connection thread (the lock no longer held): drops the link
    // or the attempt, frees the link's buffers and the reader's spares, and sets the next pass
    // after the usual wait. A live link's loss is posted, as is the first failed pass after an
    // asynchronous open, with m_lost_link_report (no allocation); then the line of a read error
    // or of a failed pass, with code 12 (constant text: no allocation). Takes the connection
    // lock.
    void drop_link_without_memory() VORN_EXCLUDES(this);
    // Gives the four buffers grown beyond LINK_BUFFER_BYTES back for new ones of that size, as
    // far as memory allows, and frees the reader's spares. Connection lock held.
    void release_link_buffers() VORN_REQUIRES(this);
    bool error_processing_ready_events(int nready, const sys_poll_sock_t* poll_socks,
                                       int64_t the_current_ms, bool write_flag,
                                       int64_t& last_read_ms) VORN_REQUIRES(this);
    int handle_line_ctrl_msg(const RT_Message& msg) VORN_REQUIRES(this);

    // ---- Fields, in this order. Unannotated ones say who may touch them. ----
    // The connection thread's timers (the holder of the connection lock dispatches them).
    TimerManager m_timers VORN_GUARDED_BY(this);
    // Fixed after construction: set, if at all, before the first open.
    int connect_retry_timer_param = 15;
    int max_idle_time_allowed_param = 15;
    int connect_wait_time_param = 60;
    int connect_retry_timer_curr VORN_GUARDED_BY(this) = 15;
    DynBuffer read_buff VORN_GUARDED_BY(this){LINK_BUFFER_BYTES};
    DynBuffer sock_in_buff VORN_GUARDED_BY(this){LINK_BUFFER_BYTES};
    DynBuffer write_buff VORN_GUARDED_BY(this){LINK_BUFFER_BYTES};
    DynBuffer sock_out_buff VORN_GUARDED_BY(this){LINK_BUFFER_BYTES};
    std::string otp_auth_token VORN_GUARDED_BY(this);
    std::string otp_kvrsession_id VORN_GUARDED_BY(this);
    std::string otp_cookie VORN_GUARDED_BY(this);
    std::string otp_expire_datetime VORN_GUARDED_BY(this);
    uint32_t otp_expire_timer_id VORN_GUARDED_BY(this) = INVALID_TIMER_ID;
    Lockable otp_app_id_lock{false, false};
    std::string otp_app_id VORN_GUARDED_BY(otp_app_id_lock);
    // Leaf lock of the three proxy fields.
    Lockable m_proxy_lock{false, false};
    std::string proxy_host VORN_GUARDED_BY(m_proxy_lock);
    std::string proxy_user VORN_GUARDED_BY(m_proxy_lock);
    std::string proxy_password VORN_GUARDED_BY(m_proxy_lock);
    // Fixed after construction (set_config).
    std::shared_ptr<const ConfigFile> m_config;
    // Locks of their own (leaves).
    RequestQueue requests;
    MessageQueue m_messages;
    // The wake-up pair: written once, under the connection lock, by the first open that makes
    // it, and closed by the destructor; read by any thread without a lock.
    std::atomic<sys_socket_t> app_comm_sock{SYS_INVALID_SOCKET};
    std::atomic<sys_socket_t> thrd_comm_sock{SYS_INVALID_SOCKET};
    std::string m_connection_string VORN_GUARDED_BY(this);
    std::vector<ConnectionInfo> connection_infos VORN_GUARDED_BY(this);
    ConnectionInfo current_connection VORN_GUARDED_BY(this);
    sys_socket_t server_sock VORN_GUARDED_BY(this) = SYS_INVALID_SOCKET;
    // The three hooks and the closure.
    NtfyFxn notify_function VORN_GUARDED_BY(m_hook_lock) = nullptr;
    void* notify_function_closure VORN_GUARDED_BY(m_hook_lock) = nullptr;
    NtfyFxn thread_create_function VORN_GUARDED_BY(m_hook_lock) = nullptr;
    NtfyFxn thread_destroy_function VORN_GUARDED_BY(m_hook_lock) = nullptr;
    bool opened VORN_GUARDED_BY(this) = false;
    sys_thread_t thr_id VORN_GUARDED_BY(this){};
    std::atomic<bool> shutdown{false};
    DhPtr dh VORN_GUARDED_BY(this);
    unsigned char ivec[CIPHER_BLOCK_SIZE] VORN_GUARDED_BY(this) = {};
    std::unique_ptr<SymmetricCipher> cipher VORN_GUARDED_BY(this);
    z_stream z_strm VORN_GUARDED_BY(this){};
    std::atomic<uint64_t> server_bytes_read{0};
    // The statistics walk's own: the statistics manager makes every print and clear call under
    // its global lock.
    uint64_t l_server_bytes_read = 0;
    std::atomic<uint64_t> server_bytes_written{0};
    uint64_t l_server_bytes_written = 0;  // as l_server_bytes_read
    std::atomic<double> m_avg_msg_age_us{0.0};
    std::atomic<uint64_t> m_msg_count{0};

    // ---- Internal state beyond the fields above ----

    // Leaf lock of the hooks, their closure and m_connected_host.
    Lockable m_hook_lock{false, false};
    // Host text of the server in use (empty when none).
    std::string m_connected_host VORN_GUARDED_BY(m_hook_lock);
    // True while a handshake runs: the login request is never dumped, and a disconnect wipes the
    // outgoing buffers, which may hold part of it.
    bool m_in_handshake VORN_GUARDED_BY(this) = false;
    // The handshake of the attempt in progress (attempt_connection's own), null otherwise.
    detail::Handshake* m_handshake VORN_GUARDED_BY(this) = nullptr;
    // Whether inflateInit succeeded and inflateEnd has not run yet.
    bool m_z_live VORN_GUARDED_BY(this) = false;
    // Monotonic end of the current handshake budget in us (0 outside a handshake).
    std::atomic<int64_t> m_handshake_deadline_us{0};
    // Set by a KILL order on the connection thread: close and the destructor then neither lock
    // nor join (the process is ending from that thread).
    std::atomic<bool> m_killed{false};
    // server_sock as the statistics print it (written with server_sock by the thread).
    std::atomic<int> m_stats_fd{SYS_INVALID_SOCKET};
    // Count of "DISCONNECTED" messages posted by disconnect_on_error.
    std::atomic<uint64_t> m_drop_posts{0};
    // The connection thread is running (from its start until its thread-end hook has run).
    std::atomic<bool> m_thread_running{false};
    // Lines a server can repeat at will (unknown message types, reads that found nothing) are
    // capped per window; the count of those held back is written when the link drops. Each has
    // a lock of its own.
    detail::LogCap m_bad_type_log;
    detail::LogCap m_empty_read_log;
    // The same for the pauses of reading at the queue's bound (a WARN and an INFO line each).
    detail::LogCap m_read_pause_log;
    // The renewal timer covers only the first part of a session longer than it can count: when
    // it runs it is armed again for the rest.
    bool m_otp_timer_partial VORN_GUARDED_BY(this) = false;

    // Flow control of the message queue (connection thread): reading from the server is paused;
    // whole messages wait in read_buff because the queue reached its bound.
    bool m_read_paused VORN_GUARDED_BY(this) = false;
    bool m_parse_pending VORN_GUARDED_BY(this) = false;
    // The current pause's WARN line was written: its resume is written too.
    bool m_read_pause_logged VORN_GUARDED_BY(this) = false;
    // Start of the closing line of the pauses held back.
    static constexpr const char* READ_PAUSE_LOG_TEXT =
        "RT: message queue at its bound: reading from the server paused and resumed";
    // Entries with messages ready for the reader to parse into (connection thread); refilled
    // from the queue's spares.
    QueuedMsgs_t m_reader_spares VORN_GUARDED_BY(this);
    // One entry, or none once posted: what tells the application of a link lost for lack of
    // memory (make_lost_link_report).
    QueuedMsgs_t m_lost_link_report VORN_GUARDED_BY(this);
    // The next failed pass is posted: the first after an asynchronous open (main_loop sets it and
    // passes it to connect_loop; connect_loop and drop_link_without_memory clear it).
    bool m_report_failed_pass VORN_GUARDED_BY(this) = false;
    // Initial capacity of each of the four buffers.
    static constexpr size_t LINK_BUFFER_BYTES = 512;

    // Configuration key of the message queue's bound in bytes.
    static constexpr const char* QUEUE_LIMIT_KEY = "MESSAGE_QUEUE_MAX_BYTES";
    // Link generation of the latest login; written under the request-queue lock.
    std::atomic<uint64_t> m_link_gen{0};
    // What opened_link_generation returns.
    uint64_t m_opened_link_gen VORN_GUARDED_BY(this) = 0;

    // Outgoing bytes above which the link drops with "Error during write".
    static constexpr size_t MAX_OUTGOING_BYTES = 64u * 1024u * 1024u;
    // Bytes the handshake may buffer before the login completes.
    static constexpr size_t MAX_HANDSHAKE_BYTES = detail::HANDSHAKE_MAX_BYTES;

    // Helpers of the sources above.
    void set_connected_host(const std::string& host) VORN_EXCLUDES(m_hook_lock);
    bool z_stream_begin() VORN_REQUIRES(this);
    void z_stream_end() VORN_REQUIRES(this);
    void wipe_secrets() VORN_REQUIRES(this) VORN_EXCLUDES(m_proxy_lock);
    int adopt_attached_socket(RT_Message* login_msg) VORN_REQUIRES(this);
    // Makes the wake-up pair unless it exists: 0 or the socket layer's code. Connection lock held.
    int make_wake_pair() VORN_REQUIRES(this);
    // The capped ERROR line of a read that found nothing (rc 11 or 4), and the closing counts of
    // the capped kinds. Connection lock held.
    void log_empty_read(int rc) VORN_REQUIRES(this);
    void log_held_back_lines() VORN_REQUIRES(this);
};

namespace detail {

// For tests only: the one way a test reads or sets the connection's guarded state, each under
// the lock that guards it. Defined in the tests' support library (tests/support); the library
// itself holds no definition.
struct ConnectionProbe {
    // Makes the wake-up pair as open does; 0 or the socket layer's code.
    static int make_wake_pair(ConsumerConnection& c);
    static sys_socket_t app_end(const ConsumerConnection& c) { return c.app_comm_sock.load(); }
    static sys_socket_t thread_end(const ConsumerConnection& c) { return c.thrd_comm_sock.load(); }
    // Closes the application end and forgets it (a pair whose peer went away).
    static void close_app_end(ConsumerConnection& c);
    static bool z_live(ConsumerConnection& c);
    static sys_socket_t server_sock(ConsumerConnection& c);
    // Whether both input buffers / the outgoing buffer hold nothing.
    static bool input_empty(ConsumerConnection& c);
    static bool output_empty(ConsumerConnection& c);
    // Copies of the server list and of the entry in use.
    static std::vector<ConnectionInfo> connection_infos(ConsumerConnection& c);
    static ConnectionInfo current_connection(ConsumerConnection& c);
    // What the outgoing buffers' memory holds: the whole storage of an empty buffer (the bytes
    // it held before, as a memory dump would show them), the live bytes of another. Takes the
    // connection lock.
    static std::string output_storage(ConsumerConnection& c);

    // The rest: any thread; each takes the lock named and returns with it free.

    // Appends ci to the server list / makes ci the entry in use, as an attempt does. Connection
    // lock.
    static void add_connection_info(ConsumerConnection& c, const ConnectionInfo& ci);
    static void set_current_connection(ConsumerConnection& c, const ConnectionInfo& ci);
    // The retry delay the next attempt waits. Connection lock.
    static int retry_delay(ConsumerConnection& c);
    static void set_retry_delay(ConsumerConnection& c, int seconds);
    // Takes sock as the server socket of a link past its handshake: starts the inflate stream
    // and sets the socket. False (nothing set) when the stream cannot start. Connection lock.
    static bool attach_server_socket(ConsumerConnection& c, sys_socket_t sock);
    // Drops the link as the connection thread does; disconnect's result. Connection lock.
    static int disconnect(ConsumerConnection& c);
    // Writes the closing counts of the capped lines and starts their windows anew. Connection
    // lock.
    static void log_held_back_lines(ConsumerConnection& c);
    // Entries the reader keeps to parse into. Connection lock.
    static size_t reader_spares(ConsumerConnection& c);
    // The four buffers' capacities, summed. Connection lock.
    static size_t buffer_capacity(ConsumerConnection& c);
    // The requests queued for the server, oldest first. Request-queue lock.
    static std::vector<std::shared_ptr<RT_RequestRep>> queued_requests(ConsumerConnection& c);
    // The proxy's host and user (never its password). m_proxy_lock.
    static std::pair<std::string, std::string> proxy(ConsumerConnection& c);

    // The one-time-password session with the connection's timers, read under the connection
    // lock.
    struct OtpSession {
        std::string auth_token;
        std::string session_id;
        std::string expire_datetime;
        uint32_t timer_id;
        bool timers_empty;       // no timer at all
        uint32_t next_timer_ms;  // the timer manager's next dispatch time
        std::string timers;      // the timer manager's print_state
    };
    static OtpSession otp_session(ConsumerConnection& c);
    // Sets the session's expiry text (the renewal timer reads it when it runs). Connection lock.
    static void set_otp_expiry(ConsumerConnection& c, const std::string& expire_datetime);
    // Whether timer id is armed / adds a renewal timer that is not the session's, as a timer
    // left over would be (the timer manager's result). Connection lock.
    static bool has_timer(ConsumerConnection& c, unsigned id);
    static int add_stray_renewal_timer(ConsumerConnection& c, unsigned ms, unsigned* id);
};

}  // namespace detail

}  // namespace KVR

#endif
