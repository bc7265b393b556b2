/*
 * A loopback TCP server, driven by one background thread, that plays a scripted login handshake to
 * each client and records what clients send. The constructor opens the wake pipe and the listener,
 * then starts run(). Each pass of run() works under m_mu: it closes dropped sessions, flushes
 * output that is due, builds a poll set (wake pipe, listener unless refusing, each open session),
 * polls with the lock released, and then accepts, reads and writes. Received bytes go through a
 * Deframer and a TypedSplitter into handle_message, which sends a session's first non-control
 * message to handle_login and records later requests. Test threads change state under m_mu and
 * call wake(); hooks run after the lock is released.
 */
#include "support/fake_feed_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace vorn_test {

using Clock = std::chrono::steady_clock;

namespace {

// Limit given to each session's TypedSplitter: a larger declared body makes next() report kError,
// and the session closes with "declared body too large".
constexpr uint32_t kMaxClientBody = 1u << 20;  // far above any request the client may send
// Bytes per recv; a read that fills the whole chunk means more may be waiting, so read_session
// reads again.
constexpr size_t kReadChunk = 65536;
// Caps reads per session per loop pass (16 × 64 KiB = 1 MiB), so one busy client cannot hold the
// thread from the others.
constexpr int kReadsPerWake = 16;

}  // namespace

// Keeps the requested port, which is 0 when the kernel was to choose, together with the errno from
// open_listener.
ListenError::ListenError(uint16_t port, int err)
    : std::system_error(err, std::generic_category(),
                        "fake feed server: cannot listen on 127.0.0.1:" + std::to_string(port)),
      port(port) {}

// Per-connection state, owned by m_sessions and kept after close so its login record stays
// queryable; fd -1 marks a closed session, and every reader checks fd before touching the buffers.
struct FakeFeedServer::Session {
    enum class Phase { kAwaitLogin, kLoggedIn, kRefused };
    int id = 0;
    int fd = -1;
    Phase phase = Phase::kAwaitLogin;
    // Copied at accept, so set_script affects only later connections.
    HandshakeScript script;
    std::unique_ptr<FakeKeyAgreement> ka;
    LoginRecord login;
    std::unique_ptr<wire::Deframer> deframer{new wire::Deframer()};
    std::unique_ptr<wire::TypedSplitter> splitter{new wire::TypedSplitter(kMaxClientBody)};
    std::unique_ptr<wire::Deflater> deflater;
    // Under kAlternate, whether the next block is compressed; it persists across calls, so the
    // alternation runs over the whole link, not per message.
    bool alternate_zlib_next = true;
    OutputPlan plan;
    // Timed segments awaiting send; out_off counts bytes of the front segment already sent after a
    // partial send.
    std::deque<Segment> out;
    size_t out_off = 0;
    // Due time of the last queued segment; queue_bytes never schedules new bytes before it, so
    // output stays in order whatever the delays.
    Clock::time_point last_due{};
    bool stalled = false;
    bool paused = false;
    bool close_after_output = false;
    bool drop_requested = false;
    bool reset_requested = false;
    // Filled by track_stream and cleared by close_session.
    std::map<int32_t, std::string> streams;  // open streams, tag to key
};

FakeFeedServer::FakeFeedServer(HandshakeScript script, uint16_t port)
    : m_script(std::move(script)), m_port(port) {
    // The pipe comes first so that wake() works from the start; both ends are non-blocking, so
    // wake() and the drain loop never block.
    if (::pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error("fake feed server: pipe failed");
    // On a listen failure the pipe is closed here, because the destructor will not run for a
    // constructor that throws.
    if (const int err = open_listener()) {
        ::close(m_wake[0]);
        ::close(m_wake[1]);
        throw ListenError(port, err);
    }
    // Started last: run() polls both the wake pipe and m_listen_fd.
    m_thread = std::thread([this] { run(); });
}

FakeFeedServer::~FakeFeedServer() {
    // Joins the thread before the pipe closes, since run() polls m_wake[0].
    stop();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

// Sets the flag under the lock and then wakes poll; join runs only while the thread is joinable,
// so a second call does nothing.
void FakeFeedServer::stop() {
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_stop = true;
    }
    wake();
    if (m_thread.joinable()) m_thread.join();
}

void FakeFeedServer::wake() {
    char b = 1;
    // One byte is enough: the loop drains the pipe and rebuilds its poll set.
    ssize_t n = ::write(m_wake[1], &b, 1);
    (void)n;  // a full pipe already wakes the thread
}

// Returns 0 on success or the errno. With port 0 the kernel picks a port, and getsockname writes
// it back: m_port 0 becomes, say, 40123, which port() reports from then on.
int FakeFeedServer::open_listener() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(m_port.load());
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    m_port = ntohs(a.sin_port);
    m_listen_fd = fd;
    return 0;
}

// ---- configuration ----

void FakeFeedServer::set_script(const HandshakeScript& script) {
    std::lock_guard<std::mutex> lk(m_mu);
    // Takes effect at the next accept; existing sessions keep their copy.
    m_script = script;
}

HandshakeScript FakeFeedServer::script() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_script;
}

void FakeFeedServer::set_default_output(const OutputPlan& plan) {
    std::lock_guard<std::mutex> lk(m_mu);
    // Applies to sessions accepted afterwards; set_output changes one existing session.
    m_default_output = plan;
}

void FakeFeedServer::set_output(int session, const OutputPlan& plan) {
    std::lock_guard<std::mutex> lk(m_mu);
    // A session id of 0 means the latest session (see find); an unknown id is ignored.
    if (Session* s = find(session)) s->plan = plan;
}

void FakeFeedServer::on_request(RequestHook hook) {
    std::lock_guard<std::mutex> lk(m_mu);
    // Hooks run on the server thread with m_mu released, so they may call back into this server.
    m_request_hook = std::move(hook);
}

void FakeFeedServer::on_login(SessionHook hook) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_login_hook = std::move(hook);
}

// ---- listening ----

void FakeFeedServer::refuse_connections() {
    {
        std::lock_guard<std::mutex> lk(m_mu);
        // No-op without a listener or while already refusing.
        if (m_listen_fd < 0 || m_refusing) return;
        // The socket stays bound but stops listening: connects are refused, and the port cannot
        // be handed out as a client's ephemeral port, which with the listener closed could let a
        // client connect to itself.
        ::shutdown(m_listen_fd, SHUT_RD);
        // A port first chosen by the kernel is released by the shutdown: take it back at once,
        // explicitly, which also keeps it through later refusals. (EINVAL: still bound.)
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(m_port.load());
        if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINVAL)
            m_errors.push_back("listener lost its port while refusing connections");
        // Takes the listener out of the poll set (its entry gets fd -1) and stops accept_one.
        m_refusing = true;
    }
    // Makes run() rebuild its poll set without the listener.
    wake();
}

// True when already listening; after a refusal it listens again and checks that the port is
// unchanged. On failure m_refusing stays set, so connects keep being refused.
bool FakeFeedServer::listen() {
    bool ok;
    {
        std::lock_guard<std::mutex> lk(m_mu);
        if (m_listen_fd < 0) return false;
        if (!m_refusing) return true;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ok = ::listen(m_listen_fd, 64) == 0 &&
             ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
             ntohs(a.sin_port) == m_port.load();
        if (ok) m_refusing = false;
    }
    wake();
    return ok;
}

// ---- sessions ----

FakeFeedServer::Session* FakeFeedServer::find(int session) {
    // Id 0 stands for the latest accepted session; ids are consecutive, so that is m_next_session
    // - 1. The caller holds m_mu.
    if (session == 0) session = m_next_session - 1;
    auto it = m_sessions.find(session);
    return it == m_sessions.end() ? nullptr : it->second.get();
}

const FakeFeedServer::Session* FakeFeedServer::find(int session) const {
    // Only casts away const; the non-const find changes nothing.
    return const_cast<FakeFeedServer*>(this)->find(session);
}

int FakeFeedServer::accepted() const {
    std::lock_guard<std::mutex> lk(m_mu);
    // Ids are consecutive, so this counts every accepted connection, including those closed at
    // accept by the script.
    return m_next_session - 1;
}

int FakeFeedServer::logins() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_logins;
}

int FakeFeedServer::latest_session() const { return accepted(); }

// False for an unknown session as well as for a closed one.
bool FakeFeedServer::is_open(int session) const {
    std::lock_guard<std::mutex> lk(m_mu);
    const Session* s = find(session);
    return s && s->fd >= 0;
}

bool FakeFeedServer::wait_accepted(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(m_mu);
    // Each wait_* blocks on m_cv, which the server thread notifies on each relevant change, and
    // returns false on timeout.
    return m_cv.wait_for(lk, timeout, [&] { return m_next_session - 1 >= n; });
}

bool FakeFeedServer::wait_logins(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(m_mu);
    return m_cv.wait_for(lk, timeout, [&] { return m_logins >= n; });
}

bool FakeFeedServer::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(m_mu);
    return m_cv.wait_for(lk, timeout, [&] { return m_requests.size() >= n; });
}

bool FakeFeedServer::wait_controls(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(m_mu);
    return m_cv.wait_for(lk, timeout, [&] { return m_controls.size() >= n; });
}

bool FakeFeedServer::wait_closed(int session, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(m_mu);
    // An unknown id keeps the predicate false, so this also waits for the session to appear and
    // then close.
    return m_cv.wait_for(lk, timeout, [&] {
        const Session* s = find(session);
        return s && s->fd < 0;
    });
}

bool FakeFeedServer::wait_flushed(int session, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(m_mu);
    return m_cv.wait_for(lk, timeout, [&] {
        const Session* s = find(session);
        // Also true once the session is closed, because close_session clears its queue.
        return s && (s->out.empty() || s->fd < 0);
    });
}

std::vector<ReceivedRequest> FakeFeedServer::requests() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_requests;
}

std::vector<ReceivedControl> FakeFeedServer::controls() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_controls;
}

std::vector<LoginRecord> FakeFeedServer::login_records() const {
    std::lock_guard<std::mutex> lk(m_mu);
    std::vector<LoginRecord> out;
    // One record per accepted session in id order, including sessions that never sent a login
    // (received stays false).
    for (const auto& kv : m_sessions) out.push_back(kv.second->login);
    return out;
}

LoginRecord FakeFeedServer::login_record(int session) const {
    std::lock_guard<std::mutex> lk(m_mu);
    const Session* s = find(session);
    return s ? s->login : LoginRecord();
}

std::map<int32_t, std::string> FakeFeedServer::open_streams(int session) const {
    std::lock_guard<std::mutex> lk(m_mu);
    const Session* s = find(session);
    return s ? s->streams : std::map<int32_t, std::string>();
}

std::vector<std::string> FakeFeedServer::errors() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_errors;
}

// Forgets received requests and controls only; sessions, login records and counters stay.
void FakeFeedServer::clear_received() {
    std::lock_guard<std::mutex> lk(m_mu);
    m_requests.clear();
    m_controls.clear();
}

// ---- sending ----

void FakeFeedServer::queue_bytes(Session& s, const std::string& bytes, int delay_ms) {
    // Empty input queues nothing and leaves last_due unchanged.
    if (bytes.empty()) return;
    // Example: segment_size 4, segment_delay_ms 10, delay 0 and 10 bytes give segments of 4, 4 and
    // 2 bytes due at now, now+10 ms and now+20 ms, and last_due becomes now+20 ms.
    Clock::time_point due =
        std::max(Clock::now() + std::chrono::milliseconds(delay_ms), s.last_due);
    size_t seg = s.plan.segment_size == 0 ? bytes.size() : s.plan.segment_size;
    for (size_t pos = 0; pos < bytes.size(); pos += seg) {
        if (pos > 0) due += std::chrono::milliseconds(s.plan.segment_delay_ms);
        s.out.push_back(Segment{bytes.substr(pos, seg), due});
    }
    s.last_due = due;
}

void FakeFeedServer::queue_typed(Session& s, const std::string& typed, int delay_ms) {
    // Block size is clamped to [1, kMaxBlockPayload]; a size of 0 becomes 1.
    const size_t bs =
        std::min<size_t>(std::max<size_t>(s.plan.block_size, 1), wire::kMaxBlockPayload);
    std::string framed;
    // Created once per session and kept, so every compressed block on the link shares one
    // compression stream.
    auto deflater = [&]() -> wire::Deflater& {
        if (!s.deflater) s.deflater.reset(new wire::Deflater());
        return *s.deflater;
    };
    switch (s.plan.compression) {
    case OutputPlan::Compression::kPlain: framed = wire::frame_plain(typed, bs); break;
    case OutputPlan::Compression::kZlib:
        framed = wire::frame_compressed(deflater(), typed, bs);
        break;
    // Splits the typed bytes into block-size pieces framed by turns; with bs 3 and "abcdefg",
    // starting compressed: "abc" compressed, "def" plain, "g" compressed.
    case OutputPlan::Compression::kAlternate:
        for (size_t pos = 0; pos < typed.size(); pos += bs) {
            std::string piece = typed.substr(pos, bs);
            framed += s.alternate_zlib_next ? wire::frame_compressed(deflater(), piece, bs)
                                            : wire::frame_plain(piece, bs);
            s.alternate_zlib_next = !s.alternate_zlib_next;
        }
        break;
    }
    queue_bytes(s, framed, delay_ms);
}

// False for an unknown or closed session; otherwise the bytes are framed by the session's plan and
// the thread is woken to send them.
bool FakeFeedServer::send_typed(const std::string& typed, int session) {
    {
        std::lock_guard<std::mutex> lk(m_mu);
        Session* s = find(session);
        if (!s || s->fd < 0) return false;
        queue_typed(*s, typed);
    }
    wake();
    return true;
}

// Sends bytes with no block framing, though still split and delayed by the plan's segment
// settings.
bool FakeFeedServer::send_raw(const std::string& bytes, int session) {
    {
        std::lock_guard<std::mutex> lk(m_mu);
        Session* s = find(session);
        if (!s || s->fd < 0) return false;
        queue_bytes(*s, bytes, 0);
    }
    wake();
    return true;
}

// ---- the link ----

void FakeFeedServer::drop(int session, Drop how) {
    // kAfterOutput only marks the session to close once its queue drains and returns; other kinds
    // close at the next loop pass, and kReset also makes the close send a reset.
    std::unique_lock<std::mutex> lk(m_mu);
    Session* s = find(session);
    if (!s || s->fd < 0) return;
    int id = s->id;
    if (how == Drop::kAfterOutput) {
        s->close_after_output = true;
    } else {
        s->drop_requested = true;
        s->reset_requested = how == Drop::kReset;
    }
    lk.unlock();
    wake();
    // Waits up to 5 s for the close, except on the server thread (from a hook), where the close
    // cannot happen until this call returns.
    if (how != Drop::kAfterOutput && m_thread.get_id() != std::this_thread::get_id())
        wait_closed(id, std::chrono::seconds(5));
}

void FakeFeedServer::drop_all(Drop how) {
    // Ids are collected under the lock and dropped after it is released, because drop locks m_mu
    // itself and may wait.
    std::vector<int> ids;
    {
        std::lock_guard<std::mutex> lk(m_mu);
        for (const auto& kv : m_sessions)
            if (kv.second->fd >= 0) ids.push_back(kv.first);
    }
    for (int id : ids) drop(id, how);
}

void FakeFeedServer::stall_output(bool stall, int session) {
    {
        std::lock_guard<std::mutex> lk(m_mu);
        // A stalled session sends nothing and is left out of the timeout computation; its queue
        // only grows until output resumes.
        if (Session* s = find(session)) s->stalled = stall;
    }
    wake();
}

void FakeFeedServer::pause_reading(bool pause, int session) {
    {
        std::lock_guard<std::mutex> lk(m_mu);
        // A paused session is polled for no events, so its data stays in the kernel buffer; a
        // hang-up is still reported and closes it.
        if (Session* s = find(session)) s->paused = pause;
    }
    wake();
}

// ---- message builders ----

wire::Message FakeFeedServer::response(int32_t tag, const std::string& key,
                                       std::vector<std::pair<uint16_t, std::string>> fields) {
    wire::Message m;
    m.tag = tag;
    // Both flags: an initial image that is also complete.
    m.flags = wire::kFlagInitial | wire::kFlagComplete;
    m.key = key;
    m.fields = std::move(fields);
    return m;
}

wire::Message FakeFeedServer::update(int32_t tag, const std::string& key,
                                     std::vector<std::pair<uint16_t, std::string>> fields) {
    // No flags: a plain update on an open stream.
    wire::Message m;
    m.tag = tag;
    m.key = key;
    m.fields = std::move(fields);
    return m;
}

wire::Message FakeFeedServer::closing(int32_t tag, const std::string& key, int16_t code,
                                      const std::string& text) {
    wire::Message m;
    m.tag = tag;
    m.key = key;
    // The code and text travel through set_error; the default arguments come from the class
    // declaration.
    m.set_error(code, text);
    return m;
}

wire::Message FakeFeedServer::service_event(const std::string& event,
                                            const std::vector<std::string>& services,
                                            const std::string& default_service) {
    wire::Message m;
    m.key = event;
    for (const auto& s : services) m.add(wire::kFidServiceName, s);
    // An empty default service adds no default-service field.
    if (!default_service.empty()) m.add(wire::kFidDefaultService, default_service);
    return m;
}

wire::Message FakeFeedServer::keepalive_request(const std::string& perms) {
    wire::Message m;
    m.key = "KA_REQ";
    m.set_perms(perms);
    return m;
}

wire::Message FakeFeedServer::reconnect(int16_t delay_seconds) {
    wire::Message m;
    m.key = "RECONNECT";
    // The delay travels as set_error's code; a delay of 0 carries empty text.
    m.set_error(delay_seconds, delay_seconds ? "Reconnect" : "");
    return m;
}

wire::Message FakeFeedServer::kill(int16_t code, const std::string& text) {
    wire::Message m;
    m.key = "KILL";
    // Code 0 sends a bare KILL with no error.
    if (code != 0) m.set_error(code, text);
    return m;
}

// ---- the thread ----

int FakeFeedServer::next_wait_ms() const {
    // Poll timeout: at most 200 ms, otherwise until the earliest due front segment of an open,
    // non-stalled session. The +1 keeps poll from returning just before a segment is due: due in
    // 37 ms gives 38, overdue by 5 ms gives -4, clamped to 0.
    int wait = 200;
    Clock::time_point now = Clock::now();
    for (const auto& kv : m_sessions) {
        const Session& s = *kv.second;
        if (s.fd < 0 || s.out.empty() || s.stalled) continue;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.out.front().due - now);
        wait = std::min<int>(wait, static_cast<int>(std::max<long long>(ms.count() + 1, 0)));
    }
    return wait;
}

// Called with m_mu held; it may run on a session already closed, where only the clearing and
// notify happen.
void FakeFeedServer::close_session(Session& s, const std::string& error) {
    if (s.fd >= 0) {
        if (s.reset_requested) {
            // Linger on with timeout 0 makes close() send a reset instead of an orderly shutdown.
            linger lg{1, 0};
            ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        ::close(s.fd);
        s.fd = -1;
    }
    s.out.clear();
    s.out_off = 0;
    s.streams.clear();  // a stream does not outlive its link
    // A closed session keeps only its record: the zlib states and buffers go, so that hundreds of
    // reconnects do not pile up memory in the test process.
    s.deflater.reset();
    s.ka.reset();
    s.deframer.reset();  // the readers stop at a closed descriptor before touching these
    s.splitter.reset();
    // Errors are recorded only when a reason is given; a peer that hangs up or is dropped adds
    // none.
    if (!error.empty()) m_errors.push_back("session " + std::to_string(s.id) + ": " + error);
    m_cv.notify_all();
}

// Called with m_mu held after poll reports the listener readable; an accept that fails returns
// silently.
void FakeFeedServer::accept_one() {
    int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before any data arrives, so the script's receive buffer governs the whole link.
    if (m_script.receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &m_script.receive_buffer,
                     sizeof m_script.receive_buffer);
    std::unique_ptr<Session> sp(new Session);
    Session& s = *sp;
    s.id = m_next_session++;
    s.fd = fd;
    s.script = m_script;
    s.plan = m_default_output;
    s.login.session = s.id;
    // Registered before close_at_accept is checked, so even a connection closed at once counts as
    // accepted and is waitable.
    m_sessions[s.id] = std::move(sp);
    m_cv.notify_all();
    if (s.script.close_at_accept) {
        close_session(s, "");
        return;
    }
    wire::Message init;
    // A custom init replaces the whole message, key-agreement fields and hosts included.
    if (s.script.use_custom_init) {
        init = s.script.custom_init;
    } else {
        // prime_bytes 0 offers no key-agreement parameters; a key-agreement login then fails in
        // handle_login.
        if (s.script.prime_bytes != 0) {
            try {
                s.ka.reset(new FakeKeyAgreement(s.script.prime_bytes));
            } catch (const std::exception& e) {
                close_session(s, std::string("key agreement: ") + e.what());
                return;
            }
            init.key = s.ka->public_hex();
            init.set_perms(s.ka->prime_hex());
            init.add(wire::kFidGenerator, s.ka->generator_hex());
            init.add(wire::kFidSalt, s.ka->salt());
        }
        if (!s.script.auth_host.empty()) init.add(wire::kFidAuthService, s.script.auth_host);
        if (!s.script.otp_host.empty()) init.add(wire::kFidUserHost, s.script.otp_host);
    }
    // With send_init off nothing is queued, yet the session still awaits a login.
    if (!s.script.send_init) return;
    std::string out;
    // Typed messages from before_init go ahead of the init in the same queued output, with the
    // same delay.
    for (const auto& t : s.script.before_init) out += t;
    out += wire::typed_message(wire::kResponse, init);
    queue_typed(s, out, s.script.init_delay_ms);
}

// Runs for the first non-control message; checks go in order: type, decoding, login service, then
// the scheme. Any failure sets the session to kRefused, with the reason in the login record.
void FakeFeedServer::handle_login(Session& s, const wire::Typed& t, std::vector<int>& logins) {
    const HandshakeScript& sc = s.script;
    LoginRecord& rec = s.login;
    rec.received = true;
    std::string why;
    bool ok = false;
    if (t.type != wire::kRequest) {
        why = std::string("login request of type '") + t.type + "'";
    } else if (!wire::decode_request(t.body.data(), t.body.size(), false, &rec.req, &why)) {
        why = "login request: " + why;
    } else if (rec.req.type != wire::kReqLogin || rec.req.service != "LOGIN") {
        why = "not a login request";
    } else if (sc.accept_any_login) {
        ok = true;
    } else if (rec.req.tag == wire::kAuthKeyAgreement) {
        if (!s.ka) {
            why = "key-agreement login without key-agreement parameters";
        } else if (s.ka->open_login(rec.req.key, rec.req.auth_token, &rec.creds, &why)) {
            // With a serial the expected user is "user-serial": user "demo" and serial "7" give
            // "demo-7".
            std::string user = sc.user + (sc.serial.empty() ? "" : "-" + sc.serial);
            if (rec.creds.user == user && rec.creds.password == sc.password)
                ok = true;
            else
                why = "wrong user or password";
        }
    } else if (rec.req.tag == wire::kAuthToken) {
        // Token logins succeed only for tokens listed in the script.
        ok = sc.tokens.count(rec.req.auth_token) != 0;
        if (!ok) why = "unknown token";
    } else {
        why = "unknown login scheme " + std::to_string(rec.req.tag);
    }
    rec.why = why;
    wire::Message reply;
    // Correct credentials with a nonzero refuse_code are still refused, with refuse_code and
    // refuse_text; failed credentials use bad_login_code and bad_login_text; both replies use
    // refuse_key.
    if (ok && sc.refuse_code == 0) {
        rec.accepted = true;
        s.phase = Session::Phase::kLoggedIn;
        ++m_logins;
        // Collected so the login hook can run after m_mu is released.
        logins.push_back(s.id);
        reply.key = "CONNECTED";
        for (const auto& svc : sc.services) reply.add(wire::kFidServiceName, svc);
        if (!sc.default_service.empty()) reply.add(wire::kFidDefaultService, sc.default_service);
        for (const auto& f : sc.reply_fields) reply.add(f.first, f.second);
    } else {
        s.phase = Session::Phase::kRefused;
        reply.key = sc.refuse_key;
        if (ok)
            reply.set_error(sc.refuse_code, sc.refuse_text);
        else
            reply.set_error(sc.bad_login_code, sc.bad_login_text);
    }
    m_cv.notify_all();
    // Returning here also skips close_after_output, so without a reply a refused link stays open.
    if (!sc.send_login_reply) return;
    std::string out = wire::typed_message(wire::kResponse, reply);
    // after_reply messages follow only an accepting reply, in the same queued output.
    if (s.phase == Session::Phase::kLoggedIn)
        for (const auto& x : sc.after_reply) out += x;
    queue_typed(s, out, sc.login_reply_delay_ms);
    // The refused link closes in write_session once the reply has been sent.
    if (s.phase == Session::Phase::kRefused) s.close_after_output = true;
}

void FakeFeedServer::handle_message(Session& s, const wire::Typed& t,
                                    std::vector<ReceivedRequest>& hooks, std::vector<int>& logins) {
    // Control messages are accepted in any phase, even before login, and never count as the login.
    if (t.type == wire::kControl) {
        ReceivedControl c;
        c.session = s.id;
        std::string why;
        if (!wire::decode_message(t.body.data(), t.body.size(), &c.msg, &why)) {
            close_session(s, "control message: " + why);
            return;
        }
        m_controls.push_back(c);
        m_cv.notify_all();
        // The keepalive answer echoes the request's perms field.
        if (c.msg.key == "KA_REQ" && s.script.answer_keepalives) {
            wire::Message rsp;
            rsp.key = "KA_RESP";
            rsp.set_perms(c.msg.perms);
            queue_typed(s, wire::typed_message(wire::kControl, rsp));
        }
        return;
    }
    if (s.phase == Session::Phase::kAwaitLogin) {
        handle_login(s, t, logins);
        return;
    }
    // After a refusal, further messages are read and dropped until the close.
    if (s.phase == Session::Phase::kRefused) return;  // the link closes once the refusal is out
    // Only request types are valid after login; anything else closes the link with an error.
    if (t.type != wire::kRequest && t.type != wire::kRequestExt) {
        close_session(s, std::string("unexpected message type '") + t.type + "'");
        return;
    }
    ReceivedRequest r;
    r.session = s.id;
    r.type = t.type;
    r.version = t.version;
    std::string why;
    if (!wire::decode_request(t.body.data(), t.body.size(), t.type == wire::kRequestExt, &r.req,
                              &why)) {
        close_session(s, "request: " + why);
        return;
    }
    // Checked after decoding, so a malformed body reports the decoding error first.
    if (t.type == wire::kRequestExt && t.version != 1) {
        close_session(s, "extended request version " + std::to_string(t.version));
        return;
    }
    m_requests.push_back(r);
    // Queued for the request hook, which run() calls after releasing the lock.
    hooks.push_back(r);
    track_stream(s, r.req);
    m_cv.notify_all();
}

void FakeFeedServer::track_stream(Session& s, const wire::Request& req) {
    // A cancel forgets the tag and, if the script says so, answers with a closing message carrying
    // the stream's key, empty for an unknown tag.
    if (req.type == wire::kReqCancel) {
        std::string key;
        const auto it = s.streams.find(req.tag);
        if (it != s.streams.end()) {
            key = it->second;
            s.streams.erase(it);
        }
        if (s.script.answer_cancels)
            queue_typed(s, wire::typed_message(wire::kResponse, closing(req.tag, key)));
        return;
    }
    if (req.type != wire::kReqWatch) return;
    // A plain watch maps its one tag to its key; a repeated tag replaces the earlier key.
    if (!req.extended) {
        s.streams[req.tag] = req.key;
        return;
    }
    // An extended watch pairs tags with comma-separated keys by position: tags {5, 6} and key
    // "A,B" give 5→A and 6→B. With fewer keys than tags the loop stops at the last key and the
    // extra tags stay unmapped.
    size_t from = 0;
    for (int32_t tag : req.tags) {
        const size_t comma = req.key.find(',', from);
        s.streams[tag] = req.key.substr(from, comma == std::string::npos ? comma : comma - from);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
}

void FakeFeedServer::read_session(Session& s, std::vector<ReceivedRequest>& hooks,
                                  std::vector<int>& logins) {
    std::string buf(kReadChunk, '\0');
    for (int i = 0; i < kReadsPerWake && s.fd >= 0; ++i) {
        ssize_t n = ::recv(s.fd, &buf[0], buf.size(), 0);
        // Zero bytes is an orderly close by the peer.
        if (n == 0) {
            close_session(s, "");
            return;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            close_session(s, "");  // reset by the peer
            return;
        }
        std::string stream;
        // Turns wire blocks, plain or compressed, into the typed byte stream; a corrupt block ends
        // the link.
        if (s.deframer->feed(buf.data(), static_cast<size_t>(n), stream) !=
            wire::Deframer::Status::kOk) {
            close_session(s, "corrupt compressed block");
            return;
        }
        s.splitter->feed(stream.data(), stream.size());
        wire::Typed t;
        for (;;) {
            auto st = s.splitter->next(&t);
            if (st == wire::TypedSplitter::Status::kNeedMore) break;
            if (st == wire::TypedSplitter::Status::kError) {
                close_session(s, "declared body too large");
                return;
            }
            handle_message(s, t, hooks, logins);
            // handle_message may close the session, which resets the splitter and deframer, so
            // nothing further may be read.
            if (s.fd < 0) return;
        }
        // A short read means the socket is drained for now.
        if (static_cast<size_t>(n) < buf.size()) return;
    }
}

void FakeFeedServer::write_session(Session& s) {
    Clock::time_point now = Clock::now();
    // Sends only segments already due, in order; a segment not yet due blocks everything behind
    // it.
    while (s.fd >= 0 && !s.stalled && !s.out.empty() && s.out.front().due <= now) {
        Segment& seg = s.out.front();
        ssize_t n = ::send(s.fd, seg.bytes.data() + s.out_off, seg.bytes.size() - s.out_off,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            // The kernel buffer is full; the rest goes when poll reports POLLOUT.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            close_session(s, "");
            return;
        }
        s.out_off += static_cast<size_t>(n);
        if (s.out_off == seg.bytes.size()) {
            s.out.pop_front();
            s.out_off = 0;
            // Wakes wait_flushed once everything queued has gone out.
            if (s.out.empty()) m_cv.notify_all();
        }
    }
    // Also closes a session marked for closing whose queue was already empty.
    if (s.fd >= 0 && s.out.empty() && s.close_after_output) close_session(s, "");
}

void FakeFeedServer::run() {
    std::vector<pollfd> pfds;
    // Entries 0 and 1 are the wake pipe and the listener, so session entries start at index 2.
    std::vector<int> ids;  // session id per poll entry from index 2
    for (;;) {
        std::vector<ReceivedRequest> hooks;
        std::vector<int> logins;
        int wait_ms;
        {
            std::lock_guard<std::mutex> lk(m_mu);
            if (m_stop) break;
            // Dropped sessions close first, and due output is sent here too, so timed segments go
            // out even when poll reports no POLLOUT.
            for (auto& kv : m_sessions) {
                Session& s = *kv.second;
                if (s.fd >= 0 && s.drop_requested)
                    close_session(s, "");
                else
                    write_session(s);
            }
            pfds.assign(2, pollfd{});
            ids.clear();
            pfds[0] = {m_wake[0], POLLIN, 0};
            // An fd of -1 makes poll skip the listener while refusing.
            pfds[1] = {m_refusing ? -1 : m_listen_fd, POLLIN, 0};
            for (auto& kv : m_sessions) {
                Session& s = *kv.second;
                if (s.fd < 0) continue;
                // With no requested events, poll still reports POLLHUP and POLLERR.
                short ev = s.paused ? 0 : POLLIN;
                // Output not yet due is left to the timeout from next_wait_ms.
                if (!s.stalled && !s.out.empty() && s.out.front().due <= Clock::now())
                    ev |= POLLOUT;
                pfds.push_back({s.fd, ev, 0});
                ids.push_back(s.id);
            }
            wait_ms = next_wait_ms();
        }
        // Polls without the lock, so test threads can queue output and wake the loop meanwhile.
        int rc = ::poll(pfds.data(), pfds.size(), wait_ms);
        // An interrupted poll just goes round again; any other error ends the thread.
        if (rc < 0 && errno != EINTR) break;
        {
            std::lock_guard<std::mutex> lk(m_mu);
            if (m_stop) break;
            if (pfds[0].revents & POLLIN) {
                char drain[256];
                while (::read(m_wake[0], drain, sizeof drain) > 0) {}
            }
            if ((pfds[1].revents & POLLIN) && !m_refusing && m_listen_fd >= 0) accept_one();
            for (size_t i = 2; i < pfds.size(); ++i) {
                Session* s = find(ids[i - 2]);
                // Skips sessions closed or replaced while the lock was released.
                if (!s || s->fd != pfds[i].fd || s->fd < 0) continue;
                if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    if (!s->paused)
                        read_session(*s, hooks, logins);
                    else if (pfds[i].revents & (POLLHUP | POLLERR))
                        close_session(*s, "");  // gone while paused; poll would not wait again
                }
                if (s->fd >= 0 && (pfds[i].revents & POLLOUT)) write_session(*s);
            }
        }
        // Hooks are copied under the lock and called without it, so they may send, drop or wait on
        // this server.
        RequestHook rh;
        SessionHook lh;
        if (!hooks.empty() || !logins.empty()) {
            std::lock_guard<std::mutex> lk(m_mu);
            rh = m_request_hook;
            lh = m_login_hook;
        }
        // Login hooks run before request hooks for the same pass.
        if (lh)
            for (int id : logins) lh(*this, id);
        if (rh)
            for (const auto& r : hooks) rh(*this, r);
    }
    // On exit every session and the listener are closed, and waiters are woken to see the closed
    // state.
    std::lock_guard<std::mutex> lk(m_mu);
    for (auto& kv : m_sessions) close_session(*kv.second, "");
    if (m_listen_fd >= 0) {
        ::close(m_listen_fd);
        m_listen_fd = -1;
    }
    m_cv.notify_all();
}

}  // namespace vorn_test
