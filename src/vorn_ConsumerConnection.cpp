// Connection object: construction, the request and message queues, the wake-up protocol,
// control messages, hooks and statistics.
#include "vorn/private/ConsumerConnection.h"

#include "vorn/Logger.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/RT_Message.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/process.h"

#include <cstring>
#include <sstream>

static const char VORN_SRC[] = "src/vorn_ConsumerConnection";

namespace KVR {

namespace detail {

ConnectionSeams connection_seams_default() {
    return ConnectionSeams{1000,
                           &sys_quick_exit,
                           nullptr,
                           &sys_thread_create,
                           ConsumerConnection::MAX_OUTGOING_BYTES,
                           nullptr};
}

ConnectionSeams& connection_seams() {
    static ConnectionSeams seams = connection_seams_default();
    return seams;
}

}  // namespace detail

// ---- Queues ----

void RequestQueue::clear() {
    std::list<std::shared_ptr<RT_RequestRep>> gone;
    VORN_LOCK_REGION(*this) { gone.swap(list); }
    // The representations are released outside the lock.
}

void QueuedMsg::take(QueuedMsg& other) noexcept {
    m_msg = other.m_msg;
    m_enqueue_time = other.m_enqueue_time;
    m_bytes = other.m_bytes;
    m_link_start = other.m_link_start;
    other.m_msg = nullptr;
    other.m_enqueue_time = clock_type(static_cast<clock_type::value_type>(-1));
    other.m_bytes = 0;
    other.m_link_start = 0;
}

QueuedMsg& QueuedMsg::operator=(QueuedMsg&& other) noexcept {
    if (this == &other) return *this;
    clear();
    take(other);
    return *this;
}

void QueuedMsg::clear() {
    delete m_msg;
    m_msg = nullptr;
    m_enqueue_time = clock_type(static_cast<clock_type::value_type>(-1));
    m_bytes = 0;
    m_link_start = 0;
}

RT_Message* QueuedMsg::release() const {
    RT_Message* m = m_msg;
    m_msg = nullptr;
    return m;
}

double QueuedMsg::age(clock_type now_time) const {
    if (m_msg == nullptr) return -1.0;
    return now_time - m_enqueue_time;
}

size_t queued_bytes_of(const RT_Message& msg) {
    // A list node with its entry, the message object, the storage, and one malloc header for
    // each of the three allocations.
    constexpr size_t fixed =
        sizeof(QueuedMsg) + 2 * sizeof(void*) + sizeof(RT_Message) + sizeof(RT_MessageRep) + 3 * 16;
    const RT_MessageRep& r = msg.get_rep();
    const std::string empty;
    auto heap = [&empty](const std::string& s) {
        return s.capacity() > empty.capacity() ? s.capacity() + 1 + 16 : 0;
    };
    return fixed + r.data.capacity() + 1 + 16 + heap(r.key) + heap(r.perms) + heap(r.err_desc) +
           heap(r.stale_reason) + heap(r.m_originator_id);
}

void detail::fill_recycled(RT_Message& msg) {
    msg.clear();
    RT_MessageRep& r = msg.get_rep();
    // The value bytes a kept field view may still point at; the buffer is empty, so this writes
    // only its free room.
    if (r.data.capacity() > 0) std::memset(r.data.data(), RECYCLED_BYTE, r.data.capacity());
    msg.set_tag(RECYCLED_TAG);
    msg.set_key(RECYCLED_KEY);
}

size_t MessageQueue::resume_level() const {
    const size_t half = m_limit.load(std::memory_order_relaxed) / 2;
    return half > 0 ? half : 1;
}

size_t MessageQueue::push_all(QueuedMsgs_t& clear_out_this, size_t num_msgs) {
    VORN_ASSERT(clear_out_this.size() == num_msgs);
    size_t bytes = 0;
    uint64_t time_sum = 0;
    size_t timed = 0;
    for (const QueuedMsg& q : clear_out_this) {
        bytes += q.bytes();
        if (!q) continue;
        time_sum += static_cast<uint64_t>(q.enqueue_time().value());
        ++timed;
    }
    ScopedLock<MessageQueue> lk(*this);
    VORN_ASSERT(m_list.size() == m_size.load());
    m_list.splice(m_list.end(), clear_out_this);
    const size_t n = m_size.load(std::memory_order_relaxed) + num_msgs;
    m_size.store(n, std::memory_order_release);
    m_queued_bytes += bytes;
    m_time_sum += time_sum;
    m_timed += timed;
    m_untimed += num_msgs - timed;
    m_bytes_in.fetch_add(bytes, std::memory_order_seq_cst);
    VORN_ASSERT(clear_out_this.empty());
    return n;
}

std::pair<size_t, double> MessageQueue::pop_all(QueuedMsgs_t& new_owner) {
    ScopedLock<MessageQueue> lk(*this);
    VORN_ASSERT(m_list.size() == m_size.load());
    std::pair<size_t, double> res(m_size.load(std::memory_order_relaxed), 0.0);
    const clock_type now = clock_type::current();
    // The sum of (now - enqueue time) over the entries with a message, exact in modular
    // arithmetic (the true sum is far inside 63 bits), and -1 for each entry without one.
    const uint64_t ages =
        static_cast<uint64_t>(m_timed) * static_cast<uint64_t>(now.value()) - m_time_sum;
    res.second = static_cast<double>(static_cast<int64_t>(ages)) - static_cast<double>(m_untimed);
    new_owner.splice(new_owner.end(), m_list);
    m_size.store(0, std::memory_order_release);
    m_time_sum = 0;
    m_timed = 0;
    m_untimed = 0;
    // The caller asks again only once it is through with the previous batch: what it has not
    // released of that one is released now.
    const size_t forgotten = m_lent.exchange(m_queued_bytes, std::memory_order_acq_rel);
    m_queued_bytes = 0;
    if (forgotten > 0) {
        m_bytes_out.fetch_add(forgotten, std::memory_order_seq_cst);
        if (wake_due_after_release()) m_wake_due.store(true, std::memory_order_release);
    }
    return res;
}

void MessageQueue::clear() {
    QueuedMsgs_t gone;
    VORN_LOCK_REGION(*this) {
        gone.swap(m_list);
        m_size.store(0, std::memory_order_release);
        const size_t lent = m_lent.exchange(0, std::memory_order_acq_rel);
        m_bytes_out.fetch_add(m_queued_bytes + lent, std::memory_order_seq_cst);
        m_queued_bytes = 0;
        m_time_sum = 0;
        m_timed = 0;
        m_untimed = 0;
        m_paused = false;
        m_paused_view.store(false, std::memory_order_seq_cst);
        m_wake_sent.store(false, std::memory_order_relaxed);
        m_wake_due.store(false, std::memory_order_relaxed);
    }
}

void MessageQueue::set_limit(size_t bytes) {
    ScopedLock<MessageQueue> lk(*this);
    m_limit.store(bytes > 0 ? bytes : 1, std::memory_order_relaxed);
}

bool MessageQueue::wake_due_after_release() {
    // Pairs with reader_may_read, which sets the view before it looks at the count again: of a
    // release and a pause that cross, at least one sees the other.
    if (!m_paused_view.load(std::memory_order_seq_cst)) return false;
    if (held_bytes() >= resume_level()) return false;
    return !m_wake_sent.exchange(true, std::memory_order_acq_rel);
}

bool MessageQueue::release_bytes(size_t n) {
    size_t lent = m_lent.load(std::memory_order_relaxed);
    size_t taken = 0;
    do {
        taken = n < lent ? n : lent;
        if (taken == 0) return false;  // nothing lent (cleared meanwhile, or never pushed)
    } while (!m_lent.compare_exchange_weak(lent, lent - taken, std::memory_order_acq_rel,
                                           std::memory_order_relaxed));
    m_bytes_out.fetch_add(taken, std::memory_order_seq_cst);
    return wake_due_after_release();
}

bool MessageQueue::release(QueuedMsg& entry) {
    const size_t n = entry.bytes();
    if (n == 0) return false;
    entry.set_bytes(0);
    return release_bytes(n);
}

bool MessageQueue::give_back(QueuedMsgs_t& done) {
    QueuedMsgs_t gone;
    size_t bytes = 0;
    VORN_LOCK_REGION(*this) {
        for (auto it = done.begin(); it != done.end();) {
            bytes += it->bytes();
            RT_Message* m = *it;
            auto next = std::next(it);
            if (m == nullptr || m_spare_bytes >= MAX_SPARE_BYTES) {
                gone.splice(gone.end(), done, it);  // released to an owner, or enough spares
            } else {
#if VORN_DEBUG
                detail::fill_recycled(*m);
#endif
                const size_t own = queued_bytes_of(*m);
                it->set_bytes(own);
                it->set_link_start(0);
                m_spare_bytes += own;
                m_spares.splice(m_spares.end(), done, it);
            }
            it = next;
        }
        m_spare_count.store(m_spares.size(), std::memory_order_relaxed);
    }
    return bytes > 0 && release_bytes(bytes);  // gone and its messages are freed on return
}

size_t MessageQueue::take_spares(QueuedMsgs_t& out) {
    ScopedLock<MessageQueue> lk(*this);
    const size_t n = m_spares.size();
    out.splice(out.end(), m_spares);
    m_spare_bytes = 0;
    m_spare_count.store(0, std::memory_order_relaxed);
    return n;
}

bool MessageQueue::reader_may_read() {
    ScopedLock<MessageQueue> lk(*this);
    if (!m_paused) {
        if (held_bytes() < m_limit.load(std::memory_order_relaxed)) return true;
        m_paused = true;
        m_wake_sent.store(false, std::memory_order_seq_cst);
        m_paused_view.store(true, std::memory_order_seq_cst);
        // A release that ran before the view was set saw no pause and woke nobody: look again.
        if (held_bytes() >= resume_level()) return false;
    } else if (held_bytes() >= resume_level()) {
        return false;
    }
    m_paused = false;
    m_paused_view.store(false, std::memory_order_seq_cst);
    return true;
}

// ---- Wake-up protocol ----

void send_notify(sys_socket_t sock, uint8_t msg_num) {
    int n = 0;
    const int rc = sys_write(sock, &msg_num, 1, &n);
    if (rc != 0) VORN_LOG(VORN_LOG_ERROR, "Could not send notify e:" << rc);
}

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
    this->close(false);
    VORN_LOCK_REGION(*this) {
        wipe_secrets();
        z_stream_end();
    }
    sys_close_socket(app_comm_sock.exchange(SYS_INVALID_SOCKET));
    sys_close_socket(thrd_comm_sock.exchange(SYS_INVALID_SOCKET));
}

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
    if (req == nullptr) return;
    add_request(std::make_shared<RT_RequestRep>(*req), link);
}

namespace {

// Whether a request decided for link generation `link` is about an earlier link than the
// latest login's (logged in the DEB_APP category when so). Under the request-queue lock.
bool for_earlier_link(const RT_RequestRep& req, uint64_t link, uint64_t current) {
    if (link == ConsumerConnection::ANY_LINK || link >= current) return false;
    VORN_LOG_DEBUG(DEB_APP, "Request of tag " << req.tag << " for link " << link
                                              << " dropped: link " << current
                                              << " has logged in since");
    return true;
}

}  // namespace

void ConsumerConnection::add_request(const std::shared_ptr<RT_RequestRep>& req, uint64_t link) {
    ScopedLock<RequestQueue> lk(requests);
    if (for_earlier_link(*req, link != ANY_LINK ? link : req->link,
                         m_link_gen.load(std::memory_order_relaxed)))
        return;
    const bool was_empty = requests.list.empty();
    requests.list.push_back(req);
    if (was_empty) wake_thread();
}

void ConsumerConnection::add_requests(std::list<std::shared_ptr<RT_RequestRep>>& reqs) {
    bool was_empty = false;
    std::list<std::shared_ptr<RT_RequestRep>> dropped;  // released outside the lock
    VORN_LOCK_REGION(requests) {
        was_empty = requests.list.empty();
        const uint64_t current = m_link_gen.load(std::memory_order_relaxed);
        for (auto it = reqs.begin(); it != reqs.end();) {
            const auto next = std::next(it);
            if (*it != nullptr && for_earlier_link(**it, (*it)->link, current))
                dropped.splice(dropped.end(), reqs, it);
            it = next;
        }
        requests.list.splice(requests.list.end(), reqs);
    }
    if (was_empty) wake_thread();
}

void ConsumerConnection::add_cancel(int tag, uint64_t link) {
    auto rep = std::make_shared<RT_RequestRep>();
    rep->tag = tag;
    rep->type = RT_Request::REQUEST_TYPE_CANCEL;
    add_request(rep, link);
}

// ---- Link generations ----

bool ConsumerConnection::is_link_start(const RT_Message& msg) {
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

void ConsumerConnection::begin_link(const RT_Message& login_reply) {
    std::list<std::shared_ptr<RT_RequestRep>> gone;
    VORN_LOCK_REGION(requests) {
        gone.swap(requests.list);
        if (is_link_start(login_reply)) m_link_gen.fetch_add(1, std::memory_order_acq_rel);
    }
}

void ConsumerConnection::get_messages(QueuedMsgs_t& out) {
    const std::pair<size_t, double> r = m_messages.pop_all(out);
    if (m_messages.take_wake_due()) wake_thread();
    if (r.first == 0) return;
    const double count = static_cast<double>(m_msg_count.load(std::memory_order_relaxed));
    const double avg = m_avg_msg_age_us.load(std::memory_order_relaxed);
    m_avg_msg_age_us.store((r.second + count * avg) / (static_cast<double>(r.first) + count),
                           std::memory_order_relaxed);
    m_msg_count.fetch_add(r.first, std::memory_order_relaxed);
}

void ConsumerConnection::give_back(QueuedMsgs_t& done) {
    if (done.empty()) return;
    if (m_messages.give_back(done)) wake_thread();
}

void ConsumerConnection::drain_notify() {
    ScopedLock<ConsumerConnection> lk(*this);
    const sys_socket_t app = app_comm_sock.load(std::memory_order_acquire);
    if (app != SYS_INVALID_SOCKET) drain_notify_sock(app);
}

// ---- Wake-up pair ----

int ConsumerConnection::make_wake_pair() {
    if (app_comm_sock.load(std::memory_order_relaxed) != SYS_INVALID_SOCKET) return 0;
    sys_socket_t a = SYS_INVALID_SOCKET;
    sys_socket_t t = SYS_INVALID_SOCKET;
    const int rc = sys_tcp_pipe_open(&a, &t, false);
    if (rc != 0) {
        VORN_LOG(VORN_LOG_ERROR, "RT: ConsumerConnection(), Error creating TCP pipe e: " << rc);
        return rc;
    }
    sys_so_set_close_on_exec(a, true);
    sys_so_set_close_on_exec(t, true);
    // The thread end first: whoever sees the application end finds both.
    thrd_comm_sock.store(t, std::memory_order_release);
    app_comm_sock.store(a, std::memory_order_release);
    return 0;
}

void ConsumerConnection::wake_thread() {
    const sys_socket_t app = app_comm_sock.load(std::memory_order_acquire);
    if (app != SYS_INVALID_SOCKET) send_notify(app, 0);
}

void ConsumerConnection::wake_dispatch() {
    const sys_socket_t thrd = thrd_comm_sock.load(std::memory_order_acquire);
    if (thrd != SYS_INVALID_SOCKET) send_notify(thrd, 0);
}

// ---- Control messages ----

RT_Message* ConsumerConnection::make_control_msg(const char* msg, int err, const char* e_desc) {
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
    if (msg == nullptr) return;
    QueuedMsgs_t l;
    l.emplace_back(*msg, clock_type::current());
    l.back().set_bytes(queued_bytes_of(*msg));
    l.back().set_link_start(link_start);
    push_messages_and_notify(l, 1);
}

void ConsumerConnection::push_messages_and_notify(QueuedMsgs_t& msg_list, size_t num_msgs) {
    VORN_ASSERT(msg_list.size() == num_msgs);
    if (num_msgs == 0) return;
    if (m_messages.push_all(msg_list, num_msgs) != num_msgs) return;
    const sys_socket_t thrd = thrd_comm_sock.load(std::memory_order_acquire);
    if (thrd != SYS_INVALID_SOCKET) send_notify(thrd, static_cast<uint8_t>(num_msgs % 256));
    call_hook(&ConsumerConnection::notify_function);
}

// ---- Hooks and accessors ----

NtfyFxn ConsumerConnection::set_notify_function(NtfyFxn notify_fxn, void* closure,
                                                NtfyFxn thread_create_fxn,
                                                NtfyFxn thread_destroy_fxn, void** old_closure) {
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
    const double rr = static_cast<double>(r - l_server_bytes_read) * 8 / static_cast<double>(delta);
    const double wr =
        static_cast<double>(w - l_server_bytes_written) * 8 / static_cast<double>(delta);
    os << "host=" << host
       << " fd=" << static_cast<uint32_t>(m_stats_fd.load(std::memory_order_relaxed))
       << " read=" << r << " written=" << w << " bps(R/W)= " << rr << "/" << wr << "\n";
    l_server_bytes_read = r;
    l_server_bytes_written = w;
}

// ---- Inflate stream ----

bool ConsumerConnection::z_stream_begin() {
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

// ---- Test access ----

namespace detail {

int ConnectionProbe::make_wake_pair(ConsumerConnection& c) {
    ScopedLock<ConsumerConnection> lk(c);
    return c.make_wake_pair();
}

void ConnectionProbe::close_app_end(ConsumerConnection& c) {
    sys_close_socket(c.app_comm_sock.exchange(SYS_INVALID_SOCKET));
}

bool ConnectionProbe::z_live(ConsumerConnection& c) {
    ScopedLock<ConsumerConnection> lk(c);
    return c.m_z_live;
}

sys_socket_t ConnectionProbe::server_sock(ConsumerConnection& c) {
    ScopedLock<ConsumerConnection> lk(c);
    return c.server_sock;
}

bool ConnectionProbe::input_empty(ConsumerConnection& c) {
    ScopedLock<ConsumerConnection> lk(c);
    return c.sock_in_buff.empty() && c.read_buff.empty();
}

bool ConnectionProbe::output_empty(ConsumerConnection& c) {
    ScopedLock<ConsumerConnection> lk(c);
    return c.write_buff.empty() && c.sock_out_buff.empty();
}

std::vector<ConnectionInfo> ConnectionProbe::connection_infos(ConsumerConnection& c) {
    ScopedLock<ConsumerConnection> lk(c);
    return c.connection_infos;
}

ConnectionInfo ConnectionProbe::current_connection(ConsumerConnection& c) {
    ScopedLock<ConsumerConnection> lk(c);
    return c.current_connection;
}

std::string ConnectionProbe::output_storage(ConsumerConnection& c) {
    ScopedLock<ConsumerConnection> lk(c);
    std::string all;
    for (const DynBuffer* b : {&c.write_buff, &c.sock_out_buff}) {
        // An empty buffer's data starts at its allocation, so capacity() covers all of it.
        const size_t n = b->empty() ? b->capacity() : b->size();
        all.append(reinterpret_cast<const char*>(b->data()), n);
    }
    return all;
}

void ConnectionProbe::add_connection_info(ConsumerConnection& c, const ConnectionInfo& ci) {
    ScopedLock<ConsumerConnection> lk(c);
    c.connection_infos.push_back(ci);
}

void ConnectionProbe::set_current_connection(ConsumerConnection& c, const ConnectionInfo& ci) {
    ScopedLock<ConsumerConnection> lk(c);
    c.current_connection = ci;
}

int ConnectionProbe::retry_delay(ConsumerConnection& c) {
    ScopedLock<ConsumerConnection> lk(c);
    return c.connect_retry_timer_curr;
}

void ConnectionProbe::set_retry_delay(ConsumerConnection& c, int seconds) {
    ScopedLock<ConsumerConnection> lk(c);
    c.connect_retry_timer_curr = seconds;
}

bool ConnectionProbe::attach_server_socket(ConsumerConnection& c, sys_socket_t sock) {
    ScopedLock<ConsumerConnection> lk(c);
    if (!c.z_stream_begin()) return false;
    c.server_sock = sock;
    return true;
}

int ConnectionProbe::disconnect(ConsumerConnection& c) {
    ScopedLock<ConsumerConnection> lk(c);
    return c.disconnect();
}

void ConnectionProbe::log_held_back_lines(ConsumerConnection& c) {
    ScopedLock<ConsumerConnection> lk(c);
    c.log_held_back_lines();
}

size_t ConnectionProbe::reader_spares(ConsumerConnection& c) {
    ScopedLock<ConsumerConnection> lk(c);
    return c.m_reader_spares.size();
}

std::vector<std::shared_ptr<RT_RequestRep>> ConnectionProbe::queued_requests(
    ConsumerConnection& c) {
    ScopedLock<RequestQueue> lk(c.requests);
    return {c.requests.list.begin(), c.requests.list.end()};
}

std::pair<std::string, std::string> ConnectionProbe::proxy(ConsumerConnection& c) {
    ScopedLock<Lockable> lk(c.m_proxy_lock);
    return {c.proxy_host, c.proxy_user};
}

ConnectionProbe::OtpSession ConnectionProbe::otp_session(ConsumerConnection& c) {
    ScopedLock<ConsumerConnection> lk(c);
    std::ostringstream timers;
    c.m_timers.print_state(timers);
    return OtpSession{c.otp_auth_token,      c.otp_kvrsession_id,
                      c.otp_expire_datetime, c.otp_expire_timer_id,
                      c.m_timers.empty(),    c.m_timers.get_next_dispatch_time_ms(),
                      timers.str()};
}

void ConnectionProbe::set_otp_expiry(ConsumerConnection& c, const std::string& expire_datetime) {
    ScopedLock<ConsumerConnection> lk(c);
    c.otp_expire_datetime = expire_datetime;
}

bool ConnectionProbe::has_timer(ConsumerConnection& c, unsigned id) {
    ScopedLock<ConsumerConnection> lk(c);
    return c.m_timers.has_timer(id);
}

int ConnectionProbe::add_stray_renewal_timer(ConsumerConnection& c, unsigned ms, unsigned* id) {
    ScopedLock<ConsumerConnection> lk(c);
    return c.m_timers.add_timer(ms, &ConsumerConnection::on_otp_session_expire, &c, id);
}

}  // namespace detail

}  // namespace KVR
