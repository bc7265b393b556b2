// A scriptable fake feed server on 127.0.0.1 for connection and consumer tests. It speaks the
// wire through its own encoder and decoder (support/fake_wire.h), runs the server side of the
// handshake (initial message, login check, login reply), answers keep-alives, records every
// request it receives, and lets a test send anything at any time, shaped as it likes: block
// sizes, plain or zlib blocks, TCP segments with delays, stalls and dropped links.
//
// Threads: one background thread owns the sockets. Every public member may be called from any
// thread (one mutex inside); hooks run on the background thread with no lock held and may call
// any member except stop() and the destructor.
#ifndef VORN_TEST_SUPPORT_FAKE_FEED_SERVER_H
#define VORN_TEST_SUPPORT_FAKE_FEED_SERVER_H

#include "support/fake_key_agreement.h"
#include "support/fake_wire.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vorn_test {

// The server cannot listen on its port: code() is the reason (EADDRINUSE: something else holds
// the port), what() names the address and the reason.
struct ListenError : std::system_error {
    ListenError(uint16_t port, int err);
    uint16_t port;
};

// How the server's output is cut. Applied to every send of a session.
struct OutputPlan {
    enum class Compression { kPlain, kZlib, kAlternate };  // kAlternate: zlib, plain, zlib, ...
    size_t block_size = 2047;                              // payload bytes per block, 1 to 2047
    Compression compression = Compression::kPlain;
    size_t segment_size = 0;   // bytes per write to the socket; 0: everything at once
    int segment_delay_ms = 0;  // pause before each further segment
};

// The server side of the handshake, used for every connection accepted while it is set.
struct HandshakeScript {
    // Initial message. Key-agreement fields when prime_bytes is 128, 192 or 256 (0: none); token
    // host fields 8998 and 8999 when not empty.
    int prime_bytes = 128;
    std::string auth_host;
    std::string otp_host;
    // Replaces the initial message built from the fields above (malformed parameters and the
    // like); a key-agreement login cannot then be checked and is refused unless accept_any_login.
    bool use_custom_init = false;
    wire::Message custom_init;

    // Accepted credentials. Key agreement: "user" or "user-serial", and the password. Token
    // login: any of tokens.
    std::string user = "demo";
    std::string serial;
    std::string password = "demo";
    std::set<std::string> tokens;
    bool accept_any_login = false;

    // Reply. Accepted: key "CONNECTED", services in fields 9000, the default service in 9010 (when
    // not empty) and reply_fields. Refused (a failed check, or refuse_code not 0): refuse_key with
    // the error code and text.
    std::vector<std::string> services = {"DEMO"};
    std::string default_service = "DEMO";
    std::vector<std::pair<uint16_t, std::string>> reply_fields;
    int16_t refuse_code = 0;
    std::string refuse_text = "Login refused";
    std::string refuse_key = "CONNECTED";
    int16_t bad_login_code = -64;
    std::string bad_login_text = "Invalid credentials";

    // Timing and extras.
    bool close_at_accept = false;  // accept, then close at once
    int receive_buffer = 0;        // SO_RCVBUF of accepted sockets (0: the system's), so that a
                                   // paused reader fills up quickly
    bool send_init = true;         // false: stay silent after accepting
    int init_delay_ms = 0;
    std::vector<std::string> before_init;  // typed messages written with the initial message, first
    bool send_login_reply = true;          // false: read the login and never answer
    int login_reply_delay_ms = 0;
    std::vector<std::string> after_reply;  // typed messages written with the login reply, after it
    bool answer_keepalives = true;  // KA_REQ from the client gets KA_RESP with its permissions
    // Every CANCEL gets a closing message, as a feed server answers one: with the stream's key
    // when the tag was open, with an empty key otherwise.
    bool answer_cancels = false;
};

// One request received after the login.
struct ReceivedRequest {
    int session = 0;
    char type = 0;         // 'Q' or 'V'
    uint32_t version = 0;  // 'V' only
    wire::Request req;
};

// One control message from the client (keep-alives), at any time.
struct ReceivedControl {
    int session = 0;
    wire::Message msg;
};

// The login of one session.
struct LoginRecord {
    int session = 0;
    bool received = false;  // a login request arrived
    bool accepted = false;
    std::string why;       // reason of a refusal
    wire::Request req;     // as received
    DecryptedLogin creds;  // key agreement: what the token decrypted to
};

class FakeFeedServer {
public:
    using RequestHook = std::function<void(FakeFeedServer&, const ReceivedRequest&)>;
    using SessionHook = std::function<void(FakeFeedServer&, int session)>;

    // Listens on 127.0.0.1 on the given port (0: chosen by the kernel) and starts the thread.
    // Throws ListenError when it cannot listen there, std::runtime_error on another failure.
    explicit FakeFeedServer(HandshakeScript script = HandshakeScript(), uint16_t port = 0);
    ~FakeFeedServer();
    FakeFeedServer(const FakeFeedServer&) = delete;
    FakeFeedServer& operator=(const FakeFeedServer&) = delete;

    uint16_t port() const { return m_port.load(); }
    // Closes every connection and joins the thread; idempotent. Not from a hook.
    void stop();

    // ---- configuration (takes effect for connections accepted later) ----
    void set_script(const HandshakeScript& script);
    HandshakeScript script() const;
    // Output shaping for sessions accepted later, and for one existing session.
    void set_default_output(const OutputPlan& plan);
    void set_output(int session, const OutputPlan& plan);
    // Hooks, run on the server thread: each request after a login; each accepted login.
    void on_request(RequestHook hook);
    void on_login(SessionHook hook);

    // ---- listening ----
    // Stops listening, so connects to the port are refused (the port stays reserved); listen()
    // listens again on the same port (false when that fails).
    void refuse_connections();
    bool listen();

    // ---- sessions: one per accepted connection, numbered from 1; 0 means the latest ----
    int accepted() const;        // connections accepted so far
    int logins() const;          // logins accepted so far
    int latest_session() const;  // 0 before the first connection
    bool is_open(int session = 0) const;
    // Waits (bounded by timeout) for a count to be reached; false on time-out.
    bool wait_accepted(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool wait_logins(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool wait_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool wait_controls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Until the session's connection is closed (by either side).
    bool wait_closed(int session = 0,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Until every queued output byte of the session has gone to the socket.
    bool wait_flushed(int session = 0,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // ---- what arrived ----
    std::vector<ReceivedRequest> requests() const;
    std::vector<ReceivedControl> controls() const;
    std::vector<LoginRecord> login_records() const;
    LoginRecord login_record(int session = 0) const;
    // The streams the session has open as the server sees them (tag to key): a WATCH opens its
    // tag (every tag of an extended one), a CANCEL closes it.
    std::map<int32_t, std::string> open_streams(int session = 0) const;
    // Protocol faults seen in the client's stream (each also ends that connection).
    std::vector<std::string> errors() const;
    void clear_received();  // forgets requests and controls

    // ---- sending; false when the session is not open ----
    // A typed message (or several, concatenated), framed and cut by the session's output plan.
    bool send_typed(const std::string& typed, int session = 0);
    bool send_response(const wire::Message& m, int session = 0) {
        return send_typed(wire::typed_message(wire::kResponse, m), session);
    }
    bool send_control(const wire::Message& m, int session = 0) {
        return send_typed(wire::typed_message(wire::kControl, m), session);
    }
    // Bytes as given (hand-made blocks, a torn header...), cut into segments only.
    bool send_raw(const std::string& bytes, int session = 0);

    // ---- the link ----
    // kNow and kReset (an abortive close, RST) return once the socket is closed, waiting for the
    // server thread unless called from a hook: do not call them holding a lock that a hook takes.
    // kAfterOutput closes once the queued output is written and returns at once.
    enum class Drop { kNow, kAfterOutput, kReset };
    void drop(int session = 0, Drop how = Drop::kNow);
    void drop_all(Drop how = Drop::kNow);
    // Holds queued output back (true) or releases it (false).
    void stall_output(bool stall, int session = 0);
    // Stops reading the session's socket (its receive buffer then fills up) or resumes.
    void pause_reading(bool pause, int session = 0);

    // ---- message builders ----
    // A first response: initial and complete flags.
    static wire::Message response(int32_t tag, const std::string& key,
                                  std::vector<std::pair<uint16_t, std::string>> fields);
    static wire::Message update(int32_t tag, const std::string& key,
                                std::vector<std::pair<uint16_t, std::string>> fields);
    // The closing message of a stream (closed flag; with an error when code is not 0).
    static wire::Message closing(int32_t tag, const std::string& key, int16_t code = 0,
                                 const std::string& text = std::string());
    // A service control message (tag 0): "SERVICE_ENABLE" and the like with fields 9000.
    static wire::Message service_event(const std::string& event,
                                       const std::vector<std::string>& services,
                                       const std::string& default_service = std::string());
    // Line-control orders.
    static wire::Message keepalive_request(const std::string& perms);
    static wire::Message reconnect(int16_t delay_seconds);
    static wire::Message kill(int16_t code = 0, const std::string& text = std::string());

private:
    struct Segment {
        std::string bytes;
        std::chrono::steady_clock::time_point due;
    };
    struct Session;

    void run();
    void wake();
    int open_listener();  // 0, or the errno of the failed step
    void accept_one();
    void read_session(Session& s, std::vector<ReceivedRequest>& hooks, std::vector<int>& logins);
    void handle_message(Session& s, const wire::Typed& t, std::vector<ReceivedRequest>& hooks,
                        std::vector<int>& logins);
    void handle_login(Session& s, const wire::Typed& t, std::vector<int>& logins);
    void track_stream(Session& s, const wire::Request& req);
    void write_session(Session& s);
    void close_session(Session& s, const std::string& error);
    void queue_typed(Session& s, const std::string& typed, int delay_ms = 0);
    void queue_bytes(Session& s, const std::string& bytes, int delay_ms);
    Session* find(int session);
    const Session* find(int session) const;
    int next_wait_ms() const;

    mutable std::mutex m_mu;
    mutable std::condition_variable m_cv;
    HandshakeScript m_script;
    OutputPlan m_default_output;
    RequestHook m_request_hook;
    SessionHook m_login_hook;
    std::map<int, std::unique_ptr<Session>> m_sessions;
    int m_next_session = 1;
    int m_logins = 0;
    std::vector<ReceivedRequest> m_requests;
    std::vector<ReceivedControl> m_controls;
    std::vector<std::string> m_errors;
    int m_listen_fd = -1;
    bool m_refusing = false;
    std::atomic<uint16_t> m_port{0};
    int m_wake[2] = {-1, -1};
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace vorn_test

#endif
