// Connection object: construction, the request and message queues, the wake-up protocol,
// control messages, hooks and statistics.
#include "vorn/private/ConsumerConnection.h"

#include "vorn/Logger.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/RT_Message.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/process.h"

#include <cstring>

static const char VORN_SRC[] = "src/vorn_ConsumerConnection";

namespace KVR {

namespace detail {

// The defaults from which connection_seams() builds its shared instance; each call returns a fresh
// copy, so changing the shared seams never alters these values.
ConnectionSeams connection_seams_default() {
    return ConnectionSeams{1000,
                           &sys_quick_exit,
                           nullptr,
                           &sys_thread_create,
                           ConsumerConnection::MAX_OUTGOING_BYTES,
                           nullptr};
}

ConnectionSeams& connection_seams() {
    // A function-local static is initialised once, on the first call. Every caller gets a
    // reference to this same object, so a change made through it is seen by all later callers.
    static ConnectionSeams seams = connection_seams_default();
    return seams;
}

}  // namespace detail

// ---- Queues ----

void RequestQueue::clear() {
    // Swapping empties requests.list in constant time while the lock is held, and leaves `gone`
    // holding the old nodes.
    std::list<std::shared_ptr<RT_RequestRep>> gone;
    VORN_LOCK_REGION(*this) { gone.swap(list); }
    // The representations are released outside the lock.
}

// ---- Wake-up protocol ----

void send_notify(sys_socket_t sock, uint8_t msg_num) {
    // One byte per notification. A failed write is only logged, so that wake-up is lost; the count
    // of bytes written is not checked.
    int n = 0;
    const int rc = sys_write(sock, &msg_num, 1, &n);
    if (rc != 0) VORN_LOG(VORN_LOG_ERROR, "Could not send notify e:" << rc);
}

// Reads until a read returns non-zero and returns the sum of the byte values read together with
// the count of bytes read. For example, reading bytes 3 and 0 gives (3, 2). Would-block is the
// expected way out once the socket is empty; any other code is logged.
std::pair<size_t, size_t> drain_notify_sock(sys_socket_t sock) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    std::pair<size_t, size_t> res(0, 0);
    unsigned char buf[256];
    for (;;) {
        int n = 0;
        const int rc = sys_read(sock, buf, sizeof buf, &n);
        for (int i = 0; i < n; ++i) res.first += buf[i];
        res.second += static_cast<size_t>(n);
        if (rc != 0) {
            if (rc != SYS_ERROR_EWOULDBLOCK)
                VORN_LOG(VORN_LOG_ERROR,
                         "RT: something strange is happening e:" << rc << " nb:" << n);
            break;
        }
    }
    return res;
}

// ---- Object ----

ConsumerConnection::ConsumerConnection() : Lockable(false, false) { on_clear_stats(0); }

ConsumerConnection::~ConsumerConnection() {
    if (m_killed.load()) return;  // the process is ending from the connection thread itself
    // The connection is closed before its secrets are wiped and its inflate stream ended, and both
    // of those happen under the object's lock.
    this->close(false);
    VORN_LOCK_REGION(*this) {
        wipe_secrets();
        z_stream_end();
    }
    // exchange leaves each atomic at SYS_INVALID_SOCKET before the handle is closed, so
    // wake_thread, wake_dispatch and getFD skip it if they load it afterwards.
    sys_close_socket(app_comm_sock.exchange(SYS_INVALID_SOCKET));
    sys_close_socket(thrd_comm_sock.exchange(SYS_INVALID_SOCKET));
}

// Each string's bytes are zeroed in place before clear(), because clear() alone leaves the old
// characters in the allocation. The proxy password is guarded by its own lock, not by the object
// lock the destructor holds.
void ConsumerConnection::wipe_secrets() {
    auto wipe = [](std::string& s) {
        if (!s.empty()) std::memset(&s[0], 0, s.size());
        s.clear();
    };
    wipe(otp_auth_token);
    wipe(otp_kvrsession_id);
    wipe(otp_cookie);
    wipe(current_connection.passwd);
    wipe(current_connection.key);
    for (ConnectionInfo& ci : connection_infos) {
        wipe(ci.passwd);
        wipe(ci.key);
    }
    VORN_LOCK_REGION(m_proxy_lock) { wipe(proxy_password); }
    std::memset(ivec, 0, sizeof ivec);
}

// ---- Application side ----

void ConsumerConnection::add_request(const RT_RequestRep* req, uint64_t link) {
    // A null request is ignored. Otherwise the request is copied into a new shared representation,
    // and the caller keeps its own.
    if (req == nullptr) return;
    add_request(std::make_shared<RT_RequestRep>(*req), link);
}

// A request tagged with a link older than the current generation is dropped, and ANY_LINK is never
// dropped. For example, with the generation at 3, link 2 is dropped while link 3 is queued. The
// thread is woken only when the queue goes from empty to non-empty; later pushes rely on that
// pending wake-up.
void ConsumerConnection::add_request(const std::shared_ptr<RT_RequestRep>& req, uint64_t link) {
    ScopedLock<RequestQueue> lk(requests);
    const uint64_t current = m_link_gen.load(std::memory_order_relaxed);
    if (link != ANY_LINK && link < current) {
        VORN_LOG_DEBUG(DEB_APP, "Request of tag " << req->tag << " for link " << link
                                                  << " dropped: link " << current
                                                  << " has logged in since");
        return;
    }
    const bool was_empty = requests.list.empty();
    requests.list.push_back(req);
    if (was_empty) wake_thread();
}

// splice moves the nodes and leaves reqs empty. Unlike add_request, no link check is made here,
// and the wake-up is sent after the lock is released.
void ConsumerConnection::add_requests(std::list<std::shared_ptr<RT_RequestRep>>& reqs) {
    bool was_empty = false;
    VORN_LOCK_REGION(requests) {
        was_empty = requests.list.empty();
        requests.list.splice(requests.list.end(), reqs);
    }
    if (was_empty) wake_thread();
}

void ConsumerConnection::add_cancel(int tag, uint64_t link) {
    // A cancel carries only its tag and type, and it goes through the same stale-link check as any
    // other request.
    auto rep = std::make_shared<RT_RequestRep>();
    rep->tag = tag;
    rep->type = RT_Request::REQUEST_TYPE_CANCEL;
    add_request(rep, link);
}

// ---- Link generations ----

bool ConsumerConnection::is_link_start(const RT_Message& msg) {
    // True for a tag-0, error-free message whose key is a non-empty prefix of "CONNECTED". Because
    // len must be below sizeof NAME, which is 10, "CONN" and "CONNECTED" both match, while
    // "DISCONNECTED" does not.
    static const char NAME[] = "CONNECTED";
    int len = 0;
    const char* key = msg.get_key(&len);
    return msg.get_tag() == 0 && msg.get_error() == 0 && len > 0 &&
           static_cast<size_t>(len) < sizeof NAME && std::memcmp(key, NAME, len) == 0;
}

uint64_t ConsumerConnection::opened_link_generation() {
    ScopedLock<ConsumerConnection> lk(*this);
    return m_opened_link_gen;
}

// The pending requests are discarded whether or not this reply starts a link. The generation is
// bumped in the same locked region, so an add_request with the old link either lands before the
// swap and is discarded, or sees the new generation and is dropped.
void ConsumerConnection::begin_link(const RT_Message& login_reply) {
    std::list<std::shared_ptr<RT_RequestRep>> gone;
    VORN_LOCK_REGION(requests) {
        gone.swap(requests.list);
        if (is_link_start(login_reply)) m_link_gen.fetch_add(1, std::memory_order_acq_rel);
    }
}

void ConsumerConnection::get_messages(QueuedMsgs_t& out) {
    // The previous batch's releases are published before the next is taken.
    if (m_messages.publish_released()) wake_thread();
    // pop_all returns the number of messages taken and a combined age, which is folded into the
    // running mean as a sum.
    const std::pair<size_t, double> r = m_messages.pop_all(out);
    // An empty batch leaves the statistics alone; this also avoids dividing by zero when no
    // message has been counted yet.
    if (r.first == 0) return;
    const double count = static_cast<double>(m_msg_count.load(std::memory_order_relaxed));
    const double avg = m_avg_msg_age_us.load(std::memory_order_relaxed);
    // A weighted mean: with 10 earlier messages averaging 50 and a new batch of 2 whose ages total
    // 300, the result is (300 + 500) / 12, about 66.7.
    m_avg_msg_age_us.store((r.second + count * avg) / (static_cast<double>(r.first) + count),
                           std::memory_order_relaxed);
    m_msg_count.fetch_add(r.first, std::memory_order_relaxed);
}

void ConsumerConnection::give_back(QueuedMsgs_t& done) {
    // The thread is woken only when the message queue reports that giving the batch back needs it.
    if (m_messages.give_back(done)) wake_thread();
}

void ConsumerConnection::drain_notify() {
    ScopedLock<ConsumerConnection> lk(*this);
    const sys_socket_t app = app_comm_sock.load(std::memory_order_acquire);
    // Empties the application end of pending wake-up bytes; the sum and count are discarded.
    if (app != SYS_INVALID_SOCKET) drain_notify_sock(app);
}

// ---- Wake-up pair ----

int ConsumerConnection::make_wake_pair() {
    // Does nothing, and returns 0, when the application end already exists.
    if (app_comm_sock.load(std::memory_order_relaxed) != SYS_INVALID_SOCKET) return 0;
    sys_socket_t a = SYS_INVALID_SOCKET;
    sys_socket_t t = SYS_INVALID_SOCKET;
    const int rc = sys_tcp_pipe_open(&a, &t, false);
    if (rc != 0) {
        VORN_LOG(VORN_LOG_ERROR, "RT: ConsumerConnection(), Error creating TCP pipe e: " << rc);
        return rc;
    }
    // Close-on-exec keeps both ends out of any program executed from a forked child.
    sys_so_set_close_on_exec(a, true);
    sys_so_set_close_on_exec(t, true);
    // The thread end first: whoever sees the application end finds both.
    thrd_comm_sock.store(t, std::memory_order_release);
    app_comm_sock.store(a, std::memory_order_release);
    return 0;
}

void ConsumerConnection::wake_thread() {
    // A byte written on the application end wakes the connection thread at the other end;
    // wake_dispatch writes the other way.
    const sys_socket_t app = app_comm_sock.load(std::memory_order_acquire);
    if (app != SYS_INVALID_SOCKET) send_notify(app, 0);
}

void ConsumerConnection::wake_dispatch() {
    const sys_socket_t thrd = thrd_comm_sock.load(std::memory_order_acquire);
    if (thrd != SYS_INVALID_SOCKET) send_notify(thrd, 0);
}

// ---- Control messages ----

RT_Message* ConsumerConnection::make_control_msg(const char* msg, int err, const char* e_desc) {
    // The message is allocated on the heap and returned to the caller. msg must not be null, since
    // its length is taken with strlen. An error is set only for a non-zero err, and a null
    // description becomes empty text.
    RT_Message* m = new RT_Message();
    m->set_tag(0);
    m->set_key(msg, static_cast<int>(std::strlen(msg)));
    if (err != 0) {
        if (e_desc == nullptr) e_desc = "";
        m->set_error(err, e_desc, static_cast<int>(std::strlen(e_desc)));
    }
    return m;
}

void ConsumerConnection::post_control_msg(RT_Message* msg, uint64_t link_start) {
    // msg itself is not freed here. The queue entry is built from it and stamped with the current
    // time, its queued size and the link it starts.
    if (msg == nullptr) return;
    QueuedMsgs_t l;
    l.emplace_back(*msg, clock_type::current());
    l.back().set_bytes(queued_bytes_of(*msg));
    l.back().set_link_start(link_start);
    push_messages_and_notify(l, 1);
}

void ConsumerConnection::push_messages_and_notify(QueuedMsgs_t& msg_list, size_t num_msgs) {
    // The thread and the hook are notified only when every message in the batch was accepted.
    if (push_messages(msg_list, num_msgs)) notify_pushed(num_msgs);
}

bool ConsumerConnection::push_messages(QueuedMsgs_t& msg_list, size_t num_msgs) {
    VORN_ASSERT(msg_list.size() == num_msgs);
    // An empty batch counts as not pushed, so it sends no wake-up byte.
    if (num_msgs == 0) return false;
    return m_messages.push_all(msg_list, num_msgs) == num_msgs;
}

void ConsumerConnection::notify_pushed(size_t num_msgs) {
    const sys_socket_t thrd = thrd_comm_sock.load(std::memory_order_acquire);
    // The byte carries the batch size modulo 256; for example, 300 messages send 44.
    // drain_notify_sock adds these bytes up.
    if (thrd != SYS_INVALID_SOCKET) send_notify(thrd, static_cast<uint8_t>(num_msgs % 256));
    call_hook(&ConsumerConnection::notify_function);
}

// ---- Hooks and accessors ----

NtfyFxn ConsumerConnection::set_notify_function(NtfyFxn notify_fxn, void* closure,
                                                NtfyFxn thread_create_fxn,
                                                NtfyFxn thread_destroy_fxn, void** old_closure) {
    // All four hook fields change together under m_hook_lock. Only the previous notify function
    // and, if asked for, the previous closure are handed back.
    ScopedLock<Lockable> lk(m_hook_lock);
    NtfyFxn prev = notify_function;
    notify_function = notify_fxn;
    thread_create_function = thread_create_fxn;
    thread_destroy_function = thread_destroy_fxn;
    if (old_closure != nullptr) *old_closure = notify_function_closure;
    notify_function_closure = closure;
    return prev;
}

void ConsumerConnection::set_connected_host(const std::string& host) {
    ScopedLock<Lockable> lk(m_hook_lock);
    m_connected_host = host;
}

// The hook and its closure are read under the lock, and the hook runs after the lock is released.
void ConsumerConnection::call_hook(NtfyFxn ConsumerConnection::*hook) {
    NtfyFxn fn = nullptr;
    void* closure = nullptr;
    VORN_LOCK_REGION(m_hook_lock) {
        fn = this->*hook;
        closure = notify_function_closure;
    }
    if (fn != nullptr) fn(closure);
}

const char* ConsumerConnection::get_connected_host() {
    // The returned pointer stays valid until this same thread calls again. An empty host is
    // returned as nullptr.
    thread_local std::string copy;
    VORN_LOCK_REGION(m_hook_lock) { copy = m_connected_host; }
    return copy.empty() ? nullptr : copy.c_str();
}

sys_socket_t ConsumerConnection::getFD() {
    ScopedLock<ConsumerConnection> lk(*this);
    return app_comm_sock.load(std::memory_order_acquire);
}

// ---- Statistics ----

void ConsumerConnection::on_clear_stats(sys_time_t) {
    // Zeroes both counters and the snapshots that on_print_stats measures its next interval from.
    server_bytes_read.store(0, std::memory_order_relaxed);
    server_bytes_written.store(0, std::memory_order_relaxed);
    l_server_bytes_read = 0;
    l_server_bytes_written = 0;
}

void ConsumerConnection::on_print_stats(std::ostream& os, sys_time_t, int delta) {
    const uint64_t r = server_bytes_read.load(std::memory_order_relaxed);
    const uint64_t w = server_bytes_written.load(std::memory_order_relaxed);
    std::string host;
    VORN_LOCK_REGION(m_hook_lock) { host = m_connected_host; }
    // Bits per unit of delta since the last print. For example, 1000 more bytes read over a delta
    // of 2 gives 4000.
    const double rr = static_cast<double>(r - l_server_bytes_read) * 8 / static_cast<double>(delta);
    const double wr =
        static_cast<double>(w - l_server_bytes_written) * 8 / static_cast<double>(delta);
    os << "host=" << host
       << " fd=" << static_cast<uint32_t>(m_stats_fd.load(std::memory_order_relaxed))
       << " read=" << r << " written=" << w << " bps(R/W)= " << rr << "/" << wr << "\n";
    // The snapshots are taken after printing, so the next rate covers only the bytes counted after
    // this call.
    l_server_bytes_read = r;
    l_server_bytes_written = w;
}

// ---- Inflate stream ----

bool ConsumerConnection::z_stream_begin() {
    // Null allocators make zlib use its defaults. m_z_live records whether init succeeded, so
    // z_stream_end calls inflateEnd only on a stream that was started.
    z_strm.zalloc = nullptr;
    z_strm.zfree = nullptr;
    z_strm.opaque = nullptr;
    z_strm.next_in = nullptr;
    z_strm.avail_in = 0;
    const int rc = inflateInit(&z_strm);
    if (rc != Z_OK) {
        VORN_LOG(VORN_LOG_ERROR, "inflateInit failed; e: " << rc);
        m_z_live = false;
        return false;
    }
    m_z_live = true;
    return true;
}

void ConsumerConnection::z_stream_end() {
    if (!m_z_live) return;
    inflateEnd(&z_strm);
    m_z_live = false;
}

}  // namespace KVR
