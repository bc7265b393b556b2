// The control bus: the bus socket on the loopback interface, the reader thread, dispatch of
// handlers and the subjects that the bus answers itself.
#include "vorn/PostOffice.h"

#include "vorn/Logger.h"
#include "vorn/detail/Lock.h"
#include "vorn/private/ForkLocks.h"
#include "vorn/private/LogCap.h"
#include "vorn/private/LogText.h"
#include "vorn/private/PostOfficeImpl.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/process.h"
#include "vorn/sys/time.h"
#include "vorn/utils/ostream.h"
#include "vorn/utils/string.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <new>
#include <sstream>

static const char VORN_SRC[] = "src/vorn_PostOffice";

namespace KVR {

// open_socket reads these defaults each time it binds, and set_listen_address replaces them.
int PostOffice::listen_port = 30256;
int PostOffice::listen_mcast_ip = static_cast<int>(0xE0004C1Eu);  // 224.0.76.30

PostOffice::MessageVirtualCB::~MessageVirtualCB() {}

// The closure is the MailBox that registered the subscription, and the call is passed on to its
// virtual handler.
void PostOffice::MailBox::on_message(unsigned sub_id, const std::string& from,
                                     const std::string& subject, const std::string& body,
                                     void* closure) {
    MailBox* box = static_cast<MailBox*>(closure);
    VORN_ASSERT(box != nullptr && box->cb != nullptr);
    VORN_ASSERT(box == nullptr || box->sub_id == sub_id);
    if (box != nullptr && box->cb != nullptr) box->cb->onMessage(from, subject, body);
}

namespace {

using detail::BusGuard;
using detail::Callback;
using detail::Message;
using detail::SubEntry;

// The bus object is created by get_impl on first use. destroy_impl deletes it, either from
// shutdown when no subscriptions remain or later from the last unsubscribe.
PostOfficeImpl* impl_p VORN_GUARDED_BY(vorn_global_lock_r) = nullptr;
std::atomic<bool> s_post_office_shutdown{false};  // once true, stays true

// This counts how deeply the current thread has nested PostOffice::lock. unsubscribe reads it to
// decide whether it may wait for running handlers.
thread_local int t_bus_depth = 0;

long now_seconds() {
    sys_time_t t = 0;
    sys_time(&t);
    return static_cast<long>(t);
}

// The bus object, made on first use unless the bus was shut down. Caller holds the bus lock.
PostOfficeImpl* get_impl() VORN_REQUIRES(vorn_global_lock_r) {
    // After shutdown no new object is created. An allocation failure also returns null, and
    // callers treat that the same as shutdown.
    if (impl_p == nullptr && !s_post_office_shutdown.load()) {
        try {
            impl_p = new PostOfficeImpl;
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return impl_p;
}

// Caller holds the bus lock.
void destroy_impl() VORN_REQUIRES(vorn_global_lock_r) {
    delete impl_p;
    impl_p = nullptr;
}

// In a child made by fork the reader thread is the parent's, and so is the bus socket: the
// child's reader would share the parent's datagrams, and its shutdown would end the parent's
// reader. The child closes its copy and starts afresh on first use with a socket and a reader of
// its own; calls waiting for the parent's dispatch are not the child's.
void after_fork_child(void*) {
    // The notify socket and the subscriptions are kept. Only the listen socket, the reader state
    // and the queued synchronous calls are reset, and refresh_app_name picks up the child's pid.
    BusGuard g;
    PostOfficeImpl* impl = impl_p;
    if (impl == nullptr) return;
    impl->reader_running = false;
    impl->reader_sock = SYS_INVALID_SOCKET;
    if (impl->in_sock != SYS_INVALID_SOCKET) sys_close_socket(impl->in_sock);
    impl->in_sock = SYS_INVALID_SOCKET;
    impl->port = 0;
    impl->mcast_ip = 0;
    impl->sync_cbs.clear();
    impl->refresh_app_name();
}

// The bus lock guards the statistics manager and the default consumer as well.
[[maybe_unused]] const int s_bus_fork_slot = detail::fork_lock_add(
    &vorn_global_lock_r, true, detail::ForkRank::BUS, "control bus", &after_fork_child, nullptr);

const size_t kDumpCap = 256;

// Any local user can send datagrams: each kind of line they make is capped per minute on the
// bus's log clock, and the subject list's lines all or none for a request.
const char kHelpText[] = "PO: _HELP";
const char kSourceText[] = "PO: dropped datagram";
const char kBadPacketText[] = "PO: Bad packet";
const char kUnknownInternalText[] = "PO: Unknown internal message";

// Each kind of line that a datagram can trigger has its own cap, so a flood of one kind does not
// silence the others. All of them count on the same bus log clock.
struct BusLogCaps {
    static constexpr unsigned kLines = detail::LOG_CAP_LINES;
    static constexpr int64_t kWindow = detail::LOG_CAP_WINDOW_MS;
    detail::LogCap help{kLines, kWindow, &detail::bus_log_clock_ms, "log cap: bus help"};
    detail::LogCap source{kLines, kWindow, &detail::bus_log_clock_ms, "log cap: bus source"};
    detail::LogCap bad_packet{kLines, kWindow, &detail::bus_log_clock_ms,
                              "log cap: bus bad packet"};
    detail::LogCap unknown_internal{kLines, kWindow, &detail::bus_log_clock_ms,
                                    "log cap: bus unknown internal"};
};

BusLogCaps& bus_logs() {
    static BusLogCaps caps;
    return caps;
}
// Made at load as well: a thread still making it when another forks would leave the child waiting
// for that thread for ever.
[[maybe_unused]] const bool s_caps_made_at_load = (bus_logs(), true);

// Datagram buffer: one byte more than the largest message, so a longer datagram shows.
const int kRecvBufferSize = Message::MAX_SIZE + 1;

uint32_t read_socket_loop(void*);

}  // namespace

namespace detail {

// When send is set, send_message hands the encoded bytes to it, and lazy_start opens no socket and
// starts no reader.
PostOfficeSeams& post_office_seams() {
    static PostOfficeSeams seams{nullptr};
    return seams;
}

int bus_lock_depth() { return t_bus_depth; }

// The all flag is passed unchanged to every held-back counter, the datagram lines included.
void log_held_back_bus_lines(bool all) {
    BusLogCaps& caps = bus_logs();
    log_held_back(VORN_LOG_INFO, VORN_SRC, __LINE__, kHelpText, caps.help, all);
    log_held_back(VORN_LOG_WARN, VORN_SRC, __LINE__, kSourceText, caps.source, all);
    log_held_back(VORN_LOG_WARN, VORN_SRC, __LINE__, kBadPacketText, caps.bad_packet, all);
    log_held_back(VORN_LOG_WARN, VORN_SRC, __LINE__, kUnknownInternalText, caps.unknown_internal,
                  all);
    log_held_back_datagram_lines(all);
}

void post_office_set_notify_count(uint32_t count) {
    BusGuard g;
    if (PostOfficeImpl* impl = get_impl()) impl->num_notify_msgs = count;
}

sys_socket_t post_office_socket() {
    BusGuard g;
    return impl_p != nullptr ? impl_p->in_sock : SYS_INVALID_SOCKET;
}

// A datagram fed in here goes through the same checks and dispatch as one read by the reader
// thread. The result is false only when there is no bus object.
bool post_office_receive(const void* datagram, int size, unsigned from_ip,
                         unsigned short from_port) {
    BusGuard g;
    PostOfficeImpl* impl = get_impl();
    if (impl == nullptr) return false;
    Message msg;
    impl->handle_datagram(datagram, size, from_ip, from_port, msg);
    return true;
}

}  // namespace detail

PostOfficeImpl::PostOfficeImpl() : pid(sys_getpid()) {
    // The default name depends on the pid, so refresh_app_name recomputes it when the pid changes.
    app_name = detail::default_app_name(pid, now_seconds());
}

PostOfficeImpl::~PostOfficeImpl() {
    retire_socket();
    sys_close_socket(notify_sock);
}

// This changes nothing unless the process has forked. Even then, a name set through
// set_application_name is kept.
void PostOfficeImpl::refresh_app_name() {
    const int now_pid = sys_getpid();
    if (now_pid == pid) return;
    pid = now_pid;
    if (!app_name_set) app_name = detail::default_app_name(pid, now_seconds());
}

// The listen fields are set only on full success. On any failure the half-made socket is closed
// and in_sock stays as it was.
int PostOfficeImpl::open_socket() {
    const unsigned short want_port = static_cast<unsigned short>(PostOffice::listen_port);
    const uint32_t group = static_cast<uint32_t>(PostOffice::listen_mcast_ip);
    // Only the loopback: the group address in multicast mode (so plain unicast to the port is
    // not received), 127.0.0.1 otherwise.
    sys_socket_t s = SYS_INVALID_SOCKET;
    int err = sys_udp_bind(&s, group != 0 ? group : SYS_LOCALHOST, want_port, true);
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR,
                 "PostOffice: unable to open udp port " << want_port << " E:" << err);
        return err;
    }
    if (group != 0) {
        err = sys_mcast_join(s, group, SYS_LOCALHOST);
        if (err != 0) {
            VORN_LOG(VORN_LOG_ERROR, "PostOffice: unable to join mcast address "
                                         << ip_address(group, port) << " e:" << err);
            sys_close_socket(s);
            return err;
        }
        // A TTL of 0 keeps multicast datagrams from leaving the host.
        err = sys_so_set_ttl(s, 0);
        if (err != 0) {
            VORN_LOG(VORN_LOG_WARN, "PostOffice: setsockopt unable to set ttl. E:" << err);
            sys_close_socket(s);
            return err;
        }
        err = sys_so_set_mcast_if(s, SYS_LOCALHOST);
        if (err != 0) {
            VORN_LOG(VORN_LOG_ERROR, "PostOffice unable to send on localhost interface e:" << err);
            sys_close_socket(s);
            return err;
        }
    }
    in_sock = s;
    mcast_ip = group;
    port = want_port;
    return 0;
}

// Callers hold the bus lock, so reader_running is set before the new thread can take the lock and
// read it. A failed detach only logs a warning, because the reader is already running.
int PostOfficeImpl::start_reader() {
    sys_thread_t t{};
    int err = sys_thread_create(&t, read_socket_loop, nullptr);
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR, "PostOffice: start_thread() E:" << err);
        return err;
    }
    thr_id = t;
    reader_running = true;
    err = sys_thread_detach(t);
    if (err != 0) VORN_LOG(VORN_LOG_WARN, "PostOffice: ThreadDetach E:" << err);
    return 0;
}

// This runs at the start of subscribe and post. A socket opened by this call is closed again if
// the reader cannot start, but a socket that was already open is left open.
int PostOfficeImpl::lazy_start() {
    if (detail::post_office_seams().send != nullptr) return 0;
    bool opened = false;
    if (in_sock == SYS_INVALID_SOCKET) {
        int err = open_socket();
        if (err != 0) return err;
        opened = true;
    }
    // After shutdown a reader would end at once.
    if (!reader_running && !s_post_office_shutdown.load()) {
        int err = start_reader();
        if (err != 0) {
            if (opened) {
                sys_close_socket(in_sock);
                in_sock = SYS_INVALID_SOCKET;
            }
            return err;
        }
    }
    return 0;
}

void PostOfficeImpl::retire_socket() {
    // Nothing is done when no socket is open, so calling this twice is harmless.
    if (in_sock == SYS_INVALID_SOCKET) return;
    // The reader may be blocked receiving on it: wake it and let it close the descriptor, so the
    // number is never reused under it.
    if (reader_running && reader_sock == in_sock)
        sys_shutdown_read(in_sock);
    else
        sys_close_socket(in_sock);
    in_sock = SYS_INVALID_SOCKET;
    port = 0;
    mcast_ip = 0;
}

// An encoding failure returns -1. Otherwise the datagram goes to the bus's own listen address and
// port, which are the group address or 127.0.0.1.
int PostOfficeImpl::send_message(const Message& m) {
    char buffer[Message::MAX_SIZE];
    int size = 0;
    if (m.encode(buffer, sizeof buffer, &size) != 0) return -1;
    if (detail::post_office_seams().send != nullptr)
        return detail::post_office_seams().send(buffer, size);
    if (in_sock == SYS_INVALID_SOCKET) return SYS_ERROR_EBADF;
    int sent = 0;
    const int err = sys_sendto(in_sock, buffer, size, &sent, mcast_ip, port);
    VORN_LOG_DEBUG_F(DEB_OUTPUT, "POSTOFFICE",
                     "post() sock: " << in_sock << " ip: " << mcast_ip << " port:" << port
                                     << " E:" << err << " sz:" << size
                                     << " data=" << hex_dump(buffer, size));
    if (err != 0)
        VORN_LOG(VORN_LOG_ERROR,
                 "PostOffice::sendto E:" << err << " Msg->" << hex_dump(buffer, size));
    return err;
}

void PostOfficeImpl::send_bus_reply(const Message& req, bool ack, const std::string& body) {
    send_message(detail::make_bus_reply(req, ack, body));
}

namespace {

// The answer to an internal subject this process does not know, each text at most max bytes.
void write_unknown_internal(std::ostream& os, const Message& msg, size_t max) {
    os << "PO: Unknown internal message: " << detail::log_text(msg.subject, max) << ","
       << detail::log_text(msg.body, max) << " from " << detail::log_text(msg.src_pid, max) << ":"
       << detail::log_text(msg.src_app, max) << '\n';
}

}  // namespace

// _HELP and _HEARTBEAT are answered here. Any other internal subject gets an echo of its texts,
// and the reply is always sent with ack set.
void PostOfficeImpl::answer_internal(const Message& msg) {
    std::ostringstream os;
    if (msg.subject == "_HELP") {
        uint64_t held_back = 0;
        const bool logged = bus_logs().help.admit(&held_back);
        if (logged) detail::log_held_back(VORN_LOG_INFO, VORN_SRC, __LINE__, kHelpText, held_back);
        os << "Application [" << app_name << "] with pid [" << pid
           << "] subscribed to subjects: \n";
        // The listing is written to the reply every time, but to the log only when the help cap
        // admitted this request.
        for (const SubEntry& e : subs) {
            std::ostringstream rest;
            rest << " <reply: " << (e.sends_reply ? "true" : "false")
                 << " mt: " << (e.mtsafe ? "true>" : "false>") << '\n'
                 << e.help << '\n';
            os << std::left << std::setw(20) << e.subject << rest.str();
            if (logged)
                VORN_LOG_INFO("PO:" << std::left << std::setw(15) << e.subject << rest.str());
        }
    } else if (msg.subject == "_HEARTBEAT") {
        os << "I am alive\n";
    } else {
        // The reply carries the texts in full (SIZE_MAX), while the log line cuts each one to
        // LOG_TEXT_MAX.
        write_unknown_internal(os, msg, SIZE_MAX);
        // The sender chooses every text of the datagram: the log shows them cut.
        uint64_t held_back = 0;
        if (bus_logs().unknown_internal.admit(&held_back)) {
            detail::log_held_back(VORN_LOG_WARN, VORN_SRC, __LINE__, kUnknownInternalText,
                                  held_back);
            std::ostringstream line;
            write_unknown_internal(line, msg, detail::LOG_TEXT_MAX);
            const std::string text = line.str();
            Logger::log_p(VORN_LOG_WARN, VORN_SRC, __LINE__, text.data(), text.size());
        }
    }
    send_bus_reply(msg, true, os.str());
}

// Every subscription whose subject matches gets its own Callback. Thread-safe handlers go to the
// worker, and the others wait in sync_cbs until dispatch runs them. Replies never get an answer,
// so two processes cannot bounce acknowledgements back and forth. A request gets one negative
// reply per matching handler that does not reply itself, or an error reply if nothing matched.
void PostOfficeImpl::deliver(const Message& msg) {
    const bool is_reply = detail::is_reply_subject(msg.subject);
    bool matched = false;
    const std::string from = msg.src_pid + ":" + msg.src_app;
    for (const SubEntry& e : subs) {
        if (!subjcmp(msg.subject, e.subject)) continue;
        matched = true;
        Callback c;
        c.sid = e.sid;
        c.cb = e.cb;
        c.closure = e.closure;
        c.mtsafe = e.mtsafe;
        c.from = from;
        c.subj = msg.subject;
        c.body = msg.body;
        if (e.mtsafe) {
            const int r = detail::BusWorker::instance().push(c);
            // A push result of 1 means the worker queue is full, and any other non-zero value is
            // reported as having no worker thread.
            if (r != 0) {
                if (!is_reply)
                    send_bus_reply(msg, false,
                                   r == 1 ? detail::kNakQueueFull : detail::kNakNoThread);
                continue;
            }
        } else {
            // The synchronous queue is bounded by kMaxQueuedCalls, so a process that never calls
            // dispatch cannot be made to grow it without end.
            if (sync_cbs.size() >= detail::kMaxQueuedCalls) {
                if (!is_reply) send_bus_reply(msg, false, detail::kNakQueueFull);
                continue;
            }
            sync_cbs.push_back(std::move(c));
        }
        if (!e.sends_reply && !is_reply) send_bus_reply(msg, false, std::string());
    }
    if (!matched && !is_reply)
        send_bus_reply(msg, false, "ERROR: No subscriptions for this subject");
}

// This wakes whoever waits on the notify socket by sending a 4-byte counter to its port. It is
// sent only when a notify socket exists and calls are queued, and the counter rises by one each
// time.
void PostOfficeImpl::notify() {
    if (notify_sock == SYS_INVALID_SOCKET || sync_cbs.empty()) return;
    ++num_notify_msgs;
    uint32_t payload = num_notify_msgs;
    int n = 0;
    const int err =
        sys_sendto(notify_sock, &payload, sizeof payload, &n, SYS_LOCALHOST, notify_port);
    if (err != 0) VORN_LOG(VORN_LOG_ERROR, "PostOffice: notify sendto E:" << err);
}

void PostOfficeImpl::handle_datagram(const void* data, int size, uint32_t from_ip,
                                     uint16_t from_port, Message& msg) {
    // Counts of a window that has ended come out with the next datagram of any kind.
    detail::log_held_back_bus_lines(false);
    if (from_ip != SYS_LOCALHOST) {
        VORN_LOG_CAPPED(bus_logs().source, VORN_LOG_WARN, kSourceText,
                        "PO: dropped datagram from " << ip_address(from_ip, from_port));
        return;
    }
    if (msg.decode(data, size) != 0) {
        VORN_LOG_CAPPED(
            bus_logs().bad_packet, VORN_LOG_WARN, kBadPacketText,
            "PO: Bad packet from "
                << ip_address(from_ip, from_port) << " sz = " << size
                << hex_dump(data, size > 0 ? static_cast<size_t>(size) : 0, 0, kDumpCap));
        return;
    }
    refresh_app_name();
    if (detail::is_for_process(msg, pid, app_name)) {
        if (detail::is_internal_subject(msg.subject))
            answer_internal(msg);
        else
            deliver(msg);
    }
    notify();
}

namespace {

// The reader holds the bus lock except while blocked in recvfrom. It records the socket in
// reader_sock so that retire_socket shuts it down for reading instead of closing a descriptor
// still in use.
uint32_t read_socket_loop(void*) {
    BusGuard g;
    Message msg;
    char buffer[kRecvBufferSize];
    while (!s_post_office_shutdown.load()) {
        PostOfficeImpl* impl = impl_p;
        if (impl == nullptr) break;
        const sys_socket_t sock = impl->in_sock;
        if (sock == SYS_INVALID_SOCKET) break;
        impl->reader_sock = sock;
        g.unlock();

        int size = 0;
        unsigned int from_ip = 0;
        unsigned short from_port = 0;
        const int err = sys_recvfrom(sock, buffer, sizeof buffer, &size, &from_ip, &from_port);

        g.lock();
        impl = impl_p;
        if (impl != nullptr) impl->reader_sock = SYS_INVALID_SOCKET;
        // Retired while we waited (shutdown, new address, bus gone): ours to close.
        if (impl == nullptr || sock != impl->in_sock) {
            sys_close_socket(sock);
            continue;
        }
        if (s_post_office_shutdown.load()) break;
        VORN_LOG_DEBUG_F(DEB_INPUT, "POSTOFFICE",
                         "read_socket_loop() E:" << err << " sz:" << size << " data="
                                                 << hex_dump(buffer, size, 0, kDumpCap));
        // An interrupted receive is simply retried.
        if (err == SYS_ERROR_EINTR) continue;
        // On a read error the socket is closed and the listen fields are cleared. The reader then
        // ends, so the next subscribe or post opens a fresh socket and starts a new reader through
        // lazy_start.
        if (err != 0) {
            VORN_LOG(VORN_LOG_ERROR, "PostOffice: Error reading socket. E:" << err);
            sys_close_socket(sock);
            impl->in_sock = SYS_INVALID_SOCKET;
            impl->port = 0;
            impl->mcast_ip = 0;
            break;
        }
        impl->handle_datagram(buffer, size, from_ip, from_port, msg);
    }
    // Clearing these flags lets lazy_start start another reader later.
    if (impl_p != nullptr) {
        impl_p->reader_running = false;
        impl_p->reader_sock = SYS_INVALID_SOCKET;
    }
    return 0;
}

}  // namespace

// The depth changes only while the lock is held, and unlock lowers it before releasing.
void PostOffice::lock() {
    detail::RawMutexOps::lock(vorn_global_lock_r);
    ++t_bus_depth;
}

void PostOffice::unlock() {
    --t_bus_depth;
    detail::RawMutexOps::unlock(vorn_global_lock_r);
}

// Subjects are stored in upper case. Ids are indexes into subs_by_id, each slot holding an
// iterator into subs or subs.end() when free. Freed ids are reused last-in first-out: after ids 0,
// 1 and 2, unsubscribing 1 makes the next subscribe return 1. The socket and reader are started
// before the entry is added, so a start failure leaves no subscription.
int PostOffice::subscribe(const std::string& subject, const std::string& help, MessageCB cb,
                          void* closure, unsigned* sub_id, bool sends_reply, bool mtsafe) {
    BusGuard g;
    PostOfficeImpl* impl = get_impl();
    if (impl == nullptr) {
        VORN_LOG(VORN_LOG_ERROR, "PostOffice: shutdown called, subscribe ignored");
        return -1;
    }
    if (cb == nullptr || sub_id == nullptr) return SYS_ERROR_EINVAL;
    int err = impl->lazy_start();
    if (err != 0) return err;
    try {
        SubEntry e;
        e.subject = to_upper(subject);
        e.help = help;
        e.cb = cb;
        e.closure = closure;
        e.mtsafe = mtsafe;
        e.sends_reply = sends_reply;
        const bool reuse = !impl->free_ids.empty();
        const unsigned id =
            reuse ? impl->free_ids.back() : static_cast<unsigned>(impl->subs_by_id.size());
        if (!reuse) impl->subs_by_id.push_back(impl->subs.end());
        e.sid = id;
        impl->subs.push_back(std::move(e));
        // The reused id leaves the free list only after the entry has been added.
        if (reuse) impl->free_ids.pop_back();
        impl->subs_by_id[id] = std::prev(impl->subs.end());
        *sub_id = id;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

// An id that is out of range or already free gives EINVAL. The subscription's queued synchronous
// calls are dropped with it, and after shutdown the last unsubscribe frees the bus object.
int PostOffice::unsubscribe(unsigned sub_id) {
    BusGuard g;
    PostOfficeImpl* impl = impl_p;
    if (impl == nullptr) {
        VORN_LOG(VORN_LOG_ERROR, "PostOffice: cleaned up invalid subid:" << sub_id);
        return -1;
    }
    if (sub_id >= impl->subs_by_id.size() || impl->subs_by_id[sub_id] == impl->subs.end())
        return SYS_ERROR_EINVAL;
    for (auto it = impl->sync_cbs.begin(); it != impl->sync_cbs.end();) {
        if (it->sid == sub_id)
            it = impl->sync_cbs.erase(it);
        else
            ++it;
    }
    impl->subs.erase(impl->subs_by_id[sub_id]);
    impl->subs_by_id[sub_id] = impl->subs.end();
    impl->free_ids.push_back(sub_id);
    if (s_post_office_shutdown.load() && impl->subs.empty()) destroy_impl();
    g.unlock();
    // A running handler may need the bus lock, so the wait happens only without it.
    detail::BusWorker::instance().cancel(sub_id, t_bus_depth == 0);
    return 0;
}

int PostOffice::post(const std::string& to, const std::string& subject, const std::string& body) {
    BusGuard g;
    PostOfficeImpl* impl = get_impl();
    if (impl == nullptr) {
        VORN_LOG(VORN_LOG_ERROR, "PostOffice: shutdown called, post() ignored");
        return -1;
    }
    int err = impl->lazy_start();
    if (err != 0) return err;
    impl->refresh_app_name();
    Message m;
    m.src_pid = std::to_string(impl->pid);
    m.src_app = impl->app_name;
    // An empty destination addresses the message to this process itself.
    if (to.empty()) {
        m.dest_pid = m.src_pid;
        m.dest_app = m.src_app;
    } else if (!detail::split_address(to, &m.dest_pid, &m.dest_app)) {
        VORN_LOG(VORN_LOG_ERROR,
                 "PostOffice: Invalid argument in post: " << to << ", " << subject << ", " << body);
        return SYS_ERROR_EINVAL;
    }
    m.subject = subject;
    m.body = body;
    return impl->send_message(m);
}

// The subject gets the prefix "%REPLY.ACK.", and deliver treats such subjects as replies.
int PostOffice::reply(const std::string& to, const std::string& subject, const std::string& body) {
    return post(to, "%REPLY.ACK." + subject, body);
}

// Queued synchronous calls run one at a time, in arrival order, with the bus lock held. A handler
// may shut the bus down, so the bus is looked up again after each call. The notify socket is then
// drained until it would block, so a later wake-up means new work. The argument is not used.
int PostOffice::dispatch(int) {
    BusGuard g;
    PostOfficeImpl* impl = impl_p;
    if (impl == nullptr) {
        VORN_LOG(VORN_LOG_ERROR, "PostOffice: shutdown called, dispatch ignored");
        return -1;
    }
    while (!impl->sync_cbs.empty()) {
        Callback c = std::move(impl->sync_cbs.front());
        impl->sync_cbs.pop_front();
        c.run();
        impl = impl_p;
        if (impl == nullptr || s_post_office_shutdown.load()) {
            VORN_LOG(VORN_LOG_ERROR, "PostOffice: shutdown called during dispatch");
            return -1;
        }
    }
    if (impl->notify_sock == SYS_INVALID_SOCKET) return 0;
    char buf[64];
    for (;;) {
        int n = 0;
        const int err = sys_recvfrom(impl->notify_sock, buf, sizeof buf, &n, nullptr, nullptr);
        if (err == 0) {
            // Only the size of a wake-up datagram is checked, and its contents are discarded.
            if (n != 4)
                VORN_LOG(VORN_LOG_WARN, "PostOffice: dispatcher received malformed notify packet.");
            continue;
        }
        if (err == SYS_ERROR_EINTR) continue;
        if (err == SYS_ERROR_EWOULDBLOCK) return 0;
        VORN_LOG(VORN_LOG_WARN, "PostOffice: error reading notify sock.  E:" << err);
        return err;
    }
}

int PostOffice::get_notify_socket(sys_socket_t* sock) {
    if (sock != nullptr) *sock = SYS_INVALID_SOCKET;
    BusGuard g;
    PostOfficeImpl* impl = get_impl();
    if (impl == nullptr) {
        VORN_LOG(VORN_LOG_ERROR, "PostOffice: shutdown called, get_notify_socket ignored");
        return -1;
    }
    if (sock == nullptr) return SYS_ERROR_EINVAL;
    if (impl->notify_sock == SYS_INVALID_SOCKET) {
        sys_socket_t s = SYS_INVALID_SOCKET;
        int err = sys_udp_bind(&s, SYS_LOCALHOST, 0, false);
        if (err != 0) {
            VORN_LOG(VORN_LOG_ERROR, "PostOffice: unable to open notify sock. E:" << err);
            return err;
        }
        err = sys_so_set_blocking(s, false);
        if (err != 0) {
            VORN_LOG(VORN_LOG_ERROR, "PostOffice: unable to set non-blocking mode. E:" << err);
            sys_close_socket(s);
            return err;
        }
        unsigned int ip = 0;
        unsigned short nport = 0;
        err = sys_getsockname(s, &ip, &nport);
        if (err != 0) {
            VORN_LOG(VORN_LOG_ERROR, "PostOffice: unable to open get local port. E:" << err);
            sys_close_socket(s);
            return err;
        }
        impl->notify_sock = s;
        impl->notify_port = nport;
    }
    *sock = impl->notify_sock;
    return 0;
}

int PostOffice::set_listen_address(unsigned mcast_ip, unsigned short port) {
    BusGuard g;
    PostOfficeImpl* impl = get_impl();
    if (impl == nullptr) {
        VORN_LOG(VORN_LOG_ERROR, "PostOffice: shutdown called, set_listen_address ignored");
        return -1;
    }
    // The new address is stored first, so a bus that is not yet open will use it when lazy_start
    // opens the socket.
    listen_mcast_ip = static_cast<int>(mcast_ip);
    listen_port = port;
    if (impl->in_sock == SYS_INVALID_SOCKET) return 0;
    VORN_LOG(VORN_LOG_WARN, "set_listen_address called after PostOffice thread started");
    // This wakes the reader, which closes the old socket and goes on with the new one.
    impl->retire_socket();
    // The reader, woken, closes the old socket and goes on with this one.
    return impl->open_socket();
}

void PostOffice::get_listen_address(unsigned* ip, unsigned short* port) {
    BusGuard g;
    PostOfficeImpl* impl = impl_p;
    // Both outputs are 0 while no listen socket is open.
    const bool open = impl != nullptr && impl->in_sock != SYS_INVALID_SOCKET;
    if (ip != nullptr) *ip = open ? impl->mcast_ip : 0;
    if (port != nullptr) *port = open ? impl->port : 0;
}

int PostOffice::set_application_name(const std::string& name) {
    BusGuard g;
    PostOfficeImpl* impl = get_impl();
    if (impl == nullptr) {
        VORN_LOG(VORN_LOG_ERROR, "PostOffice: shutdown called, set_app_name ignored");
        return -1;
    }
    // The name is stored in lower case, and app_name_set stops refresh_app_name from replacing it
    // after a fork.
    impl->app_name = to_lower(name);
    impl->app_name_set = true;
    return 0;
}

// The flag is set first, so get_impl creates nothing new. The notify socket is closed and its
// queued calls dropped, and the listen socket is retired. The bus object itself survives while
// subscriptions remain and is freed by the last unsubscribe.
int PostOffice::shutdown() {
    BusGuard g;
    PostOfficeImpl* impl = impl_p;
    if (impl == nullptr || s_post_office_shutdown.load()) {
        VORN_LOG_DEBUG(DEB_TRACE, "PostOffice: shutdown called already");
        return 0;
    }
    s_post_office_shutdown.store(true);
    VORN_LOG_DEBUG(DEB_TRACE, "PostOffice is shutting down...");
    if (impl->notify_sock != SYS_INVALID_SOCKET) {
        sys_close_socket(impl->notify_sock);
        impl->notify_sock = SYS_INVALID_SOCKET;
        impl->sync_cbs.clear();
    }
    impl->retire_socket();
    if (impl->subs.empty()) destroy_impl();
    return 0;
}

}  // namespace KVR

// This is the C-callable form of PostOffice::shutdown and returns its result.
extern "C" int vorn_shutdown_postoffice() { return KVR::PostOffice::shutdown(); }
