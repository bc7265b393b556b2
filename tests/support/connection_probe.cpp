// The connection's test probes (detail::ConnectionProbe): tests read and set its guarded state
// through them, each under the lock that guards it. Linked into tests only.
#include "vorn/private/ConsumerConnection.h"

#include <sstream>

namespace KVR {
namespace detail {

// Builds the wake socket pair under the connection lock and returns make_wake_pair's result
// unchanged.
int ConnectionProbe::make_wake_pair(ConsumerConnection& c) {
    ScopedLock<ConsumerConnection> lk(c);
    return c.make_wake_pair();
}

void ConnectionProbe::close_app_end(ConsumerConnection& c) {
    // Takes no connection lock. exchange leaves SYS_INVALID_SOCKET in app_comm_sock in the same
    // step, so the closed descriptor is never read from there again. A second call passes
    // SYS_INVALID_SOCKET to sys_close_socket.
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

// True only when both the raw socket input and the read buffer hold no bytes.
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

// Concatenates write_buff and then sock_out_buff byte for byte. An empty buffer still contributes
// its whole allocation, so leftover bytes in it stay visible to the test.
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
    // z_stream_begin runs first. When it fails, nothing is attached and server_sock keeps its old
    // value.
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

// Sums the four buffers' allocations, not their contents. For example, 4096 + 0 + 1024 + 0 gives
// 5120.
size_t ConnectionProbe::buffer_capacity(ConsumerConnection& c) {
    ScopedLock<ConsumerConnection> lk(c);
    return c.read_buff.capacity() + c.sock_in_buff.capacity() + c.write_buff.capacity() +
           c.sock_out_buff.capacity();
}

// Uses the request queue's own lock rather than the connection's. The vector holds shared_ptr
// copies, so the requests stay alive after the queue changes.
std::vector<std::shared_ptr<RT_RequestRep>> ConnectionProbe::queued_requests(
    ConsumerConnection& c) {
    ScopedLock<RequestQueue> lk(c.requests);
    return {c.requests.list.begin(), c.requests.list.end()};
}

std::pair<std::string, std::string> ConnectionProbe::proxy(ConsumerConnection& c) {
    // Host and user are read together under m_proxy_lock, so the pair never mixes two updates.
    ScopedLock<Lockable> lk(c.m_proxy_lock);
    return {c.proxy_host, c.proxy_user};
}

// Every field, including the printed timer state and the next dispatch time, comes from one hold
// of the connection lock, so they all describe the same moment.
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

// Registers on_otp_session_expire with this connection as its context for ms, next to any timer
// the connection already holds. The new id goes to *id, and add_timer's result is returned.
int ConnectionProbe::add_stray_renewal_timer(ConsumerConnection& c, unsigned ms, unsigned* id) {
    ScopedLock<ConsumerConnection> lk(c);
    return c.m_timers.add_timer(ms, &ConsumerConnection::on_otp_session_expire, &c, id);
}

}  // namespace detail
}  // namespace KVR
