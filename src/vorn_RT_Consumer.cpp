// Consumer facade: forwarding with traces and locks, deferred destruction, the default consumer
// and configuration defaults.
#include "vorn/Logger.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/private/ConnectionStrings.h"
#include "vorn/private/HostName.h"
#include "vorn/private/LogText.h"
#include "vorn/private/LoginHelpers.h"
#include "vorn/private/RT_Consumer.h"
#include "vorn/sys/mutex.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>

namespace KVR {

static const char VORN_SRC[] = "src/vorn_RT_Consumer";

// connect compares the application's version and platform strings with these exactly.
static const char LIB_VERSION[] = "2.5";
static const char LIB_PLATFORM[] = "gcc4_x86_linux64";
static const char CLIENT_LABEL[] = "YRM Linux C++ 4.1.0.4";

// Debug line under the DEB_TRACE category.
#define TRACE(expr) VORN_LOG_DEBUG(DEB_TRACE, expr)

namespace detail {

// A caller's text in a log line: "(null)" for null, else cut and escaped as log_escaped does.
static LogText nz(const char* s) {
    // Null becomes "(null)" first, so strlen never sees a null pointer.
    if (s == nullptr) s = "(null)";
    return LogText{s, std::strlen(s), LOG_TEXT_MAX, true};
}

// A caller's "host[:port]" list ('|' between servers) in a log line: "(null)", or each server's
// name and port cut and escaped on their own (log_host), so that a legal name shows whole beside
// its port; at most MAX_SERVERS_SHOWN servers, then "|...(cut, <n> servers)".
struct HostsText {
    // Not owned; may be null.
    const char* text;
};
constexpr size_t MAX_SERVERS_SHOWN = 16;
// Example: 20 servers joined by 19 bars show the first 16; on the next pass start is at the 17th,
// three bars remain after it, and 16 + 1 + 3 gives "|...(cut, 20 servers)". Exactly 16 servers
// print whole, since the last one returns before the count test.
static std::ostream& operator<<(std::ostream& os, const HostsText& h) {
    if (h.text == nullptr) return os << "(null)";
    const std::string all = h.text;
    size_t shown = 0;
    size_t start = 0;
    for (;;) {
        // find gives npos after the last bar; min turns it into the text's end so the final server
        // is cut like the others. An empty text gives one empty server to log_host.
        const size_t bar = std::min(all.find('|', start), all.size());
        if (shown == MAX_SERVERS_SHOWN) {
            const size_t servers =
                shown + 1 + static_cast<size_t>(std::count(all.begin() + start, all.end(), '|'));
            return os << "|...(cut, " << servers << " servers)";
        }
        const std::string server = all.substr(start, bar - start);
        // Servers after the first are preceded by '|', keeping the caller's separator.
        os << (shown++ == 0 ? "" : "|") << log_host(server);
        if (bar == all.size()) return os;
        start = bar + 1;
    }
}

// Returns the stored pointer as it stands, which can be null.
RT_ConsumerImpl* impl_of(const RT_Consumer& consumer) { return consumer.impl; }

}  // namespace detail

using detail::nz;

// Made once by InitializeInstance under vorn_global_lock_r.
static RT_Consumer* default_consumer = nullptr;

// ---- Configuration ----

// The hosts that one-time passwords, passcodes and user names go to: never from a plain-HTTP
// configuration, which anyone on the path could rewrite to name a host of theirs. The other
// settings (paths, token header names, the application id) send nothing elsewhere.
static const char* const HTTP_REFUSED_KEYS[] = {"OTP_INDIV_SERVICE_HOST", "OTP_INDIV_AUTH_HOST",
                                                "OTP_MACHINE_AUTH_HOST"};

static bool is_http_address(const char* path) {
    static const char HTTP_SCHEME[] = "http:";
    return path != nullptr && strncasecmp(path, HTTP_SCHEME, sizeof HTTP_SCHEME - 1) == 0;
}

// On a failed read a warning is logged and no key is screened, but the defaults are still filled
// and the connection still gets the configuration.
void RT_ConsumerImpl::load_config(const char* path) {
    VORN_LOG_INFO("Loading config from " << nz(path));
    const int rc = m_config->read(path, false, true);
    if (rc != 0) VORN_LOG(VORN_LOG_WARN, "Unable to read config: error " << rc);
    // The keys are screened only after a successful read from a plain-HTTP path; any other source
    // keeps them.
    if (rc == 0 && is_http_address(path)) {
        bool refused = false;
        for (const char* k : HTTP_REFUSED_KEYS)
            if (m_config->exists(k)) {
                // Each refused key present gets its own warning before any is dropped.
                VORN_LOG(VORN_LOG_WARN, "Setting "
                                            << k
                                            << " ignored: not taken from a configuration read over "
                                               "plain HTTP");
                refused = true;
            }
        if (refused) {
            // The refused keys are dropped by copying every other key, with all its values, into a
            // fresh ConfigFile that then replaces m_config.
            auto kept = std::make_shared<ConfigFile>();
            for (auto it = m_config->keys_begin(); it != m_config->keys_end(); ++it) {
                bool drop = false;
                // Keys are matched by exact string comparison.
                for (const char* k : HTTP_REFUSED_KEYS) drop = drop || *it == k;
                if (drop) continue;
                const std::vector<std::string>* vals = m_config->values(*it);
                // A key listed with no values is copied with an empty list.
                kept->set_all(*it, vals != nullptr ? *vals : std::vector<std::string>());
            }
            m_config = kept;
        }
    }
    // Defaults are filled after the screening, so a refused key listed in the defaults table comes
    // back with its default value.
    set_missing_config_to_defaults();
    // The connection gets its own shared handle to the final configuration.
    connection.set_config(std::shared_ptr<const ConfigFile>(m_config));
}

void RT_ConsumerImpl::set_missing_config_to_defaults() {
    // The table ends at a row whose key is null; each row is a key and its default, and keys
    // already present are left as they are.
    for (size_t i = 0; detail::OTP_DEFAULTS[i][0] != nullptr; ++i)
        if (!m_config->exists(detail::OTP_DEFAULTS[i][0]))
            m_config->set(detail::OTP_DEFAULTS[i][0], detail::OTP_DEFAULTS[i][1]);
}

// ---- Facade ----

RT_Consumer::RT_Consumer(const char* config_path) : impl(nullptr) {
    TRACE("RT_Consumer::RT_Consumer()");
    // config_path goes to the implementation unchanged.
    impl = new RT_ConsumerImpl(config_path);
}

// Three paths: nothing when no implementation remains or the process is ending on a kill, a
// handover to a running dispatch, or deletion.
RT_Consumer::~RT_Consumer() {
    TRACE("RT_Consumer::~RT_Consumer()");
    if (impl == nullptr) return;
    // Destroyed by the exit of a KILL order: the exiting thread may hold this mutex (inside a
    // synchronous connect) or another thread may be using the consumer. The process is ending,
    // so nothing is freed and no lock is taken.
    if (detail::process_ending_on_kill()) return;
    RT_ConsumerImpl* p = impl;
    p->lock();
    // Cleared under the implementation's mutex before the handover or delete, so this object keeps
    // no pointer to it.
    impl = nullptr;
    if (p->in_dispatch) {
        // The running dispatch deletes it; wake it when it waits on the notification socket.
        p->m_detached = true;
        p->in_dispatch = false;
        p->connection.wake_dispatch();
        p->unlock();
        return;
    }
    delete p;  // releases the mutex
}

// Takes vorn_global_lock_r, so two callers never build two default consumers; the config path is
// relative and so resolved against the process's working directory.
static RT_Consumer* InitializeInstance() {
    ScopedLock<pthread_mutex_t> guard(vorn_global_lock_r);
    if (default_consumer == nullptr) default_consumer = new RT_Consumer("etc/kvrrt.cfg");
    return default_consumer;
}

RT_Consumer& RT_Consumer::get_default() {
    // A function-local static reference: InitializeInstance runs on the first call only, and later
    // calls return the same consumer.
    static RT_Consumer& instance = *InitializeInstance();
    return instance;
}

// The client label is logged before any check. The version is checked before the platform; either
// mismatch, including null, returns RT_E_VERSION before the consumer is locked.
rt_errno RT_Consumer::connect(bool async_connect, const char* version, const char* platform) {
    TRACE("RT_Consumer::connect(" << nz(version) << ")");
    VORN_LOG_INFO("version: " << CLIENT_LABEL);
    if (impl == nullptr) return RT_E_INVAL;
    if (version == nullptr || std::strcmp(version, LIB_VERSION) != 0) {
        VORN_LOG(VORN_LOG_ERROR, "Client application connecting with version: "
                                     << nz(version) << " library version = " << LIB_VERSION);
        return RT_E_VERSION;
    }
    if (platform == nullptr || std::strcmp(platform, LIB_PLATFORM) != 0) {
        VORN_LOG(VORN_LOG_ERROR, "Client application connecting with platform: "
                                     << nz(platform) << " library platform = " << LIB_PLATFORM);
        return RT_E_VERSION;
    }
    // The lock is held through the whole connect, synchronous or not.
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->connect(async_connect);
}

rt_errno RT_Consumer::disconnect(bool keep_registrations) {
    TRACE("RT_Consumer::disconnect(" << (keep_registrations ? 1 : 0) << ")");
    // Disconnecting without an implementation counts as success, unlike connect.
    if (impl == nullptr) return RT_NO_ERROR;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->disconnect(keep_registrations);
}

void RT_Consumer::set_connection_ctrl_cb(CtrlCB cb, void* closure, void** old_closure) {
    TRACE("RT_Consumer::set_connection_ctrl_cb(" << (cb != nullptr ? 1 : 0) << ", " << closure
                                                 << ")");
    if (impl == nullptr) return;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    // The previous closure is read before the new callback and closure are stored together under
    // the lock.
    if (old_closure != nullptr) *old_closure = impl->conn_ctrl_closure;
    impl->connection_ctrl_cb = cb;
    impl->conn_ctrl_closure = closure;
}

rt_errno RT_Consumer::set_connection_info(const char* host_name, const char* user,
                                          const char* passwd) {
    // The password, like the key in the overload below, is logged only as "****" or "(null)".
    TRACE("RT_Consumer::set_connection_info(" << nz(user) << ":"
                                              << (passwd != nullptr ? "****" : "(null)") << "@"
                                              << detail::HostsText{host_name});
    if (impl == nullptr) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return static_cast<rt_errno>(impl->connection.set_connection_info(host_name, user, passwd));
}

rt_errno RT_Consumer::set_connection_info(const char* host_port, const char* user,
                                          const char* device_id, const char* key,
                                          const char* counter, const char* path, bool force_input,
                                          bool machine_account) {
    TRACE("RT_Consumer::set_connection_info(" << nz(user) << ":"
                                              << (key != nullptr ? "****" : "(null)") << "@"
                                              << detail::HostsText{host_port});
    if (impl == nullptr) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return static_cast<rt_errno>(impl->connection.set_connection_info(
        host_port, user, device_id, key, counter, path, force_input, machine_account));
}

rt_errno RT_Consumer::set_connection_info(const char* uri) {
    TRACE("RT_Consumer::set_connection_info("
          << detail::log_escaped(detail::mask_connection_string(uri)) << ")");
    if (impl == nullptr) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return static_cast<rt_errno>(impl->connection.set_connection_info(uri));
}

const char* RT_Consumer::get_connection_info(size_t* dest_sz) const {
    TRACE("RT_Consumer::get_connection_info()");
    if (impl == nullptr) return nullptr;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    // The returned pointer comes from the connection; dest_sz is passed through as given.
    return impl->connection.get_connection_info(dest_sz);
}

rt_errno RT_Consumer::set_otp_app_id(const char* app_id) {
    TRACE("RT_Consumer::set_otp_app_id(" << nz(app_id));
    if (impl == nullptr) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return static_cast<rt_errno>(impl->connection.set_otp_app_id(app_id));
}

rt_errno RT_Consumer::request_passcode(const char* user, const char* serial) {
    TRACE("RT_Consumer::request_passcode(" << nz(user) << "-" << nz(serial));
    if (impl == nullptr) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return static_cast<rt_errno>(impl->connection.request_passcode(user, serial));
}

rt_errno RT_Consumer::get_key_and_counter(const char* user, const char* serial,
                                          const char* passcode, KeyCounter& key_counter_out) {
    TRACE("RT_Consumer::get_key_and_counter(" << nz(user) << "-" << nz(serial)
                                              << ", passcode: ****)");
    if (impl == nullptr) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return static_cast<rt_errno>(
        impl->connection.get_key_and_counter(user, serial, passcode, key_counter_out));
}

rt_errno RT_Consumer::request(const RT_Request& req, MesgCB cb, void* closure, int* tag) {
    TRACE("RT_Consumer::request(" << detail::LogRequest{req} << ", " << (cb != nullptr ? 1 : 0)
                                  << ", " << closure << ", " << static_cast<const void*>(tag)
                                  << ")");
    // No facade lock here: the implementation's request takes its own, as the bulk overload does.
    // A null tag is refused.
    if (impl == nullptr || tag == nullptr) return RT_E_INVAL;
    return impl->request(req, cb, closure, tag);
}

rt_errno RT_Consumer::request(const RT_Request& req, MesgCB cb, void* closure,
                              std::vector<int>& tags) {
    // Once the symbols are accepted the implementation refills tags: the bulk master's tag first,
    // then one per member.
    TRACE("RT_Consumer::request(" << detail::LogRequest{req} << ", " << (cb != nullptr ? 1 : 0)
                                  << ", " << closure << ", tags)");
    if (impl == nullptr) return RT_E_INVAL;
    return impl->request(req, cb, closure, tags);
}

rt_errno RT_Consumer::cancel(int tag, void** closure) {
    TRACE("RT_Consumer::cancel(" << tag << ", " << static_cast<const void*>(closure) << ")");
    if (impl == nullptr) return RT_E_INVAL;
    // Forwarded without the facade taking the lock.
    return impl->cancel(tag, closure);
}

bool RT_Consumer::is_connected() const {
    TRACE("RT_Consumer::is_connected()");
    if (impl == nullptr) return false;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    // The flag is read under the lock.
    return impl->is_connected;
}

const char* RT_Consumer::get_connected_host() const {
    TRACE("RT_Consumer::get_connected_host()");
    if (impl == nullptr) return nullptr;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->connection.get_connected_host();
}

unsigned int RT_Consumer::num_tags(unsigned int* num_srv_subs) const {
    TRACE("RT_Consumer::num_tags()");
    // A null num_srv_subs gives 0 without locking or asking the implementation.
    if (impl == nullptr || num_srv_subs == nullptr) return 0;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->num_tags(num_srv_subs);
}

int RT_Consumer::get_next_tag(int tag_after, unsigned int* srv_tag) const {
    TRACE("RT_Consumer::get_next_tag(" << tag_after << ")");
    if (impl == nullptr) return 0;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    // Returns 0 without an implementation.
    return impl->get_next_tag(tag_after, srv_tag);
}

RT_Consumer::NtfyFxn RT_Consumer::set_notify_function(NtfyFxn notify_fxn, void* closure,
                                                      NtfyFxn thread_create_fxn,
                                                      NtfyFxn thread_destroy_fxn,
                                                      void** old_closure) {
    // Returns null without an implementation; old_closure is then left unwritten.
    if (impl == nullptr) return nullptr;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->connection.set_notify_function(notify_fxn, closure, thread_create_fxn,
                                                thread_destroy_fxn, old_closure);
}

rt_errno RT_Consumer::get_record(int tag, const RT_Record** r, void** closure) const {
    TRACE("RT_Consumer::get_record(" << tag << ", " << static_cast<const void*>(r) << ", "
                                     << static_cast<const void*>(closure) << ")");
    // Without an implementation the non-null outputs are still cleared, so the caller reads no
    // stale record or closure.
    if (impl == nullptr) {
        if (r != nullptr) *r = nullptr;
        if (closure != nullptr) *closure = nullptr;
        return RT_E_INVAL;
    }
    // A null r is refused only after the no-implementation case, so that case still clears
    // closure.
    if (r == nullptr) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->get_record(tag, r, closure);
}

// Copies the found record into r under the lock; an implementation error passes through unchanged,
// and a missing or empty record gives RT_E_NOT_FOUND with r untouched.
rt_errno RT_Consumer::get_record(int tag, RT_Record& r, void** closure) const {
    TRACE("RT_Consumer::get_record(" << tag << ", " << static_cast<const void*>(&r) << ")");
    if (impl == nullptr) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    const RT_Record* found = nullptr;
    const rt_errno rc = impl->get_record(tag, &found, closure);
    if (rc != RT_NO_ERROR) return rc;
    if (found != nullptr && !found->empty()) {
        r = *found;
        return RT_NO_ERROR;
    }
    return RT_E_NOT_FOUND;
}

size_t RT_Consumer::get_services(RT_Message* msg) const {
    // Checked before the trace, which dereferences msg.
    if (msg == nullptr) return 0;
    TRACE("RT_Consumer::get_services(" << detail::LogMessage{*msg} << ")");
    if (impl == nullptr) return 0;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->get_services(msg);
}

rt_errno RT_Consumer::update_cb(int tag, MesgCB cb, void* closure, void** old_closure) {
    TRACE("RT_Consumer::update_cb(" << tag << ", " << (cb != nullptr ? 1 : 0) << ", " << closure
                                    << ")");
    if (impl == nullptr) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->update_cb(tag, cb, closure, old_closure);
}

// Takes and leaves the consumer's mutex on the application's behalf, so the pairing is the
// application's; the analysis cannot follow it.
rt_errno RT_Consumer::lock() const VORN_NO_THREAD_SAFETY_ANALYSIS {
    TRACE("RT_Consumer::lock()");
    // Returns RT_NO_ERROR even without an implementation.
    if (impl != nullptr) impl->lock();
    return RT_NO_ERROR;
}

rt_errno RT_Consumer::unlock() const VORN_NO_THREAD_SAFETY_ANALYSIS {
    TRACE("RT_Consumer::unlock()");
    if (impl != nullptr) impl->unlock();
    return RT_NO_ERROR;
}

// notify_socket must point to a sys_socket_t, which receives the implementation's notification
// descriptor.
rt_errno RT_Consumer::get_notify_socket(void* notify_socket) const {
    if (notify_socket == nullptr) return RT_E_INVAL;
    TRACE("RT_Consumer::get_notify_socket(" << notify_socket << ")");
    if (impl == nullptr) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    *static_cast<sys_socket_t*>(notify_socket) = impl->notify_fd;
    // The descriptor has been written even when invalid; the result is then RT_E_NO_CONN.
    return impl->notify_fd == SYS_INVALID_SOCKET ? RT_E_NO_CONN : RT_NO_ERROR;
}

rt_errno RT_Consumer::dispatch(int max_wait_time_in_ms) {
    TRACE("RT_Consumer::dispatch(" << max_wait_time_in_ms << ")");
    // The runtime check after the assertion still returns RT_E_SHUTDOWN where the assertion does
    // not stop the program.
    VORN_ASSERT(impl != nullptr);
    if (impl == nullptr) return RT_E_SHUTDOWN;
    // The implementation may delete itself (destroyed meanwhile); this object is not touched
    // after the call.
    return impl->dispatch(max_wait_time_in_ms);
}

size_t RT_Consumer::message_queue_size() const {
    // Each statistic reads 0 without an implementation, and the facade takes no lock.
    return impl != nullptr ? impl->connection.get_num_messages() : 0;
}
double RT_Consumer::avg_msg_age_in_queue() const {
    return impl != nullptr ? impl->connection.avg_msg_age() : 0.0;
}
uint64_t RT_Consumer::msg_count() const {
    return impl != nullptr ? impl->connection.msg_count() : 0;
}
// The callback statistics and the send-unchanged switch below are single atomic values: no lock.
size_t RT_Consumer::cb_warn_time_threshold() const {
    // Thresholds are in milliseconds; without an implementation the getter reads 0 and the setter
    // does nothing.
    return impl != nullptr ? impl->cb_warn_time_threshold() : 0;
}
void RT_Consumer::cb_warn_time_threshold(size_t monitor_threshold_ms) {
    if (impl != nullptr) impl->cb_warn_time_threshold(monitor_threshold_ms);
}
double RT_Consumer::avg_cb_time() const { return impl != nullptr ? impl->avg_cb_time() : 0.0; }
uint64_t RT_Consumer::cb_count() const { return impl != nullptr ? impl->cb_count() : 0; }
uint64_t RT_Consumer::get_bytes_read_count() {
    return impl != nullptr ? impl->get_bytes_read_count() : 0;
}

// false without an implementation.
bool RT_Consumer::enable(RT_Feature& ftr) { return impl != nullptr && impl->enable(ftr); }
bool RT_Consumer::disable(RT_Feature& ftr) { return impl != nullptr && impl->disable(ftr); }
bool RT_Consumer::is_active(RT_Feature& ftr) const {
    return impl != nullptr && impl->is_active(ftr);
}

// Without an implementation the setting is dropped and the getter reads false.
void RT_Consumer::set_send_unchanged_fields(bool enable) {
    if (impl != nullptr) impl->set_send_unchanged_fields(enable);
}
bool RT_Consumer::get_send_unchanged_fields() {
    // Relaxed load: just the flag, ordered with nothing else.
    return impl != nullptr && impl->is_send_unchanged_fields.load(std::memory_order_relaxed);
}

bool RT_Consumer::set_http_proxy(const char* proxy_host) {
    // Returns true once forwarded; false only when there is no implementation.
    if (impl == nullptr) return false;
    impl->connection.set_http_proxy(proxy_host);
    return true;
}

bool RT_Consumer::set_http_proxy(const char* proxy_host, const char* proxy_user,
                                 const char* proxy_password) {
    if (impl == nullptr) return false;
    impl->connection.set_http_proxy(proxy_host, proxy_user, proxy_password);
    return true;
}

// Accepts nothing on this build: the arguments are ignored and the result is always RT_E_INVAL, as
// with the two window calls below.
rt_errno RT_Consumer::workstation_connect(const char*, const char*, bool) { return RT_E_INVAL; }

rt_errno RT_Consumer::create_mswin_dispatch_window() {
    TRACE("RT_Consumer::create_mswin_dispatch_window()");
    return RT_E_INVAL;
}

rt_errno RT_Consumer::destroy_mswin_dispatch_window() {
    TRACE("RT_Consumer::destroy_mswin_dispatch_window()");
    return RT_E_INVAL;
}

}  // namespace KVR
