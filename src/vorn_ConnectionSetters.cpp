// The connection's server list and its settings: the three ways of setting the list, its
// rendering, the one-time-password application id, the HTTP proxy and the configuration.
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/HttpClient2.h"
#include "vorn/Logger.h"
#include "vorn/private/ConnectionStrings.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/HostName.h"
#include "vorn/private/LogText.h"
#include "vorn/utils/numeric.h"
#include "vorn/utils/url.h"

static const char VORN_SRC[] = "src/vorn_ConsumerConnection";

namespace KVR {

namespace {

void wipe_list(std::vector<ConnectionInfo>& list) {
    for (ConnectionInfo& ci : list) ci.wipe_secrets();
    list.clear();
}

// A proxy address in a log line: its password masked, the rest cut and escaped field by field.
std::string proxy_address_for_log(const std::string& address) {
    const std::string masked = mask_url_password(address);
    std::ostringstream os;
    os << detail::log_url(masked);
    return os.str();
}

}  // namespace

// Result: 0, RT_E_INVAL or the configuration reader's result; entries before a failure stay.
// Takes the connection lock; any application thread.
int ConsumerConnection::set_connection_info(const char* uri) {
    if (uri == nullptr) return set_connection_info(nullptr, nullptr, nullptr);
    ScopedLock<Lock> guard(*this);
    wipe_list(connection_infos);
    return detail::parse_connection_string(uri, connection_infos);
}

// Result: 0, or RT_E_INVAL with the list unchanged. Takes the connection lock.
int ConsumerConnection::set_connection_info(const char* host, const char* usr, const char* pass) {
    ScopedLock<Lock> guard(*this);
    ConnectionInfo ci;
    const int rc = detail::connection_from_values(host, usr, pass, &ci);
    if (rc != 0) return rc;
    wipe_list(connection_infos);
    connection_infos.push_back(std::move(ci));
    return 0;
}

// Result: 0, or RT_E_INVAL (the list is then empty when the failure came after the argument
// checks). Takes the connection lock for the whole call: the counter file is read or written
// under it.
int ConsumerConnection::set_connection_info(const char* host_port, const char* user,
                                            const char* device_id, const char* key,
                                            const char* counter, const char* path, bool force_input,
                                            bool machine_account) {
    ScopedLock<Lock> guard(*this);
    // The argument checks come first and leave the list alone; later failures empty it.
    const int checked =
        detail::check_otp_arguments(host_port, user, device_id, key, counter, force_input);
    if (checked != 0) return checked;
    std::vector<ConnectionInfo> entries;
    wipe_list(connection_infos);
    const int rc = detail::make_otp_entries(host_port, user, device_id, key, counter, path,
                                            force_input, machine_account, &entries);
    if (rc == 0) connection_infos = std::move(entries);
    return rc;
}

// Never fails; takes the connection lock.
const char* ConsumerConnection::get_connection_info(size_t* dest_sz) {
    ScopedLock<Lock> guard(*this);
    detail::wipe_string(m_connection_string);
    m_connection_string = detail::render_connection_infos(connection_infos);
    if (dest_sz != nullptr) *dest_sz = m_connection_string.size();
    return m_connection_string.c_str();
}

// Always 0 (a null id is stored as empty, which selects the configured default). Takes
// otp_app_id_lock only, so it never waits behind a login.
int ConsumerConnection::set_otp_app_id(const char* app_id) {
    ScopedLock<Lock> guard(otp_app_id_lock);
    otp_app_id = app_id != nullptr ? app_id : "";
    return 0;
}

// Takes otp_app_id_lock only; any thread.
std::string ConsumerConnection::get_otp_app_id() {
    {
        ScopedLock<Lock> guard(otp_app_id_lock);
        if (!otp_app_id.empty()) return otp_app_id;
    }
    return m_config ? m_config->get("DEFAULT_OTP_APP_ID", "") : std::string();
}

// Stores the address as given: one the HTTP client cannot use fails every HTTPS call made
// through it, so no call goes around it or through an earlier proxy. Takes m_proxy_lock only: a
// login in progress keeps the proxy it started with.
void ConsumerConnection::set_http_proxy(const char* host) {
    if (host == nullptr) return;
    const std::string address = host;
    VORN_LOG_INFO("Setting HTTP proxy to [" << proxy_address_for_log(address) << "]");
    ScopedLock<Lock> guard(m_proxy_lock);
    proxy_host = address;
}

// As the one-value form, with the user and password. Takes m_proxy_lock only.
void ConsumerConnection::set_http_proxy(const char* host, const char* user, const char* password) {
    if (host == nullptr || user == nullptr || password == nullptr) return;
    const std::string address = host;
    VORN_LOG_INFO("Setting HTTP proxy to [" << proxy_address_for_log(address) << " : "
                                            << detail::log_escaped(user)
                                            << "] (password redacted)");
    ScopedLock<Lock> guard(m_proxy_lock);
    proxy_host = address;
    proxy_user = user;
    detail::wipe_string(proxy_password);
    proxy_password = password;
}

// Takes m_proxy_lock only; the client keeps its own copies.
void ConsumerConnection::apply_http_proxy(HttpClient2& client) {
    ScopedLock<Lock> guard(m_proxy_lock);
    if (!proxy_host.empty()) client.set_proxy(proxy_host, proxy_user, proxy_password);
}

// No lock: called while the consumer is built, before any thread uses the connection.
void ConsumerConnection::set_config(const std::shared_ptr<const ConfigFile>& config) {
    m_config = config;
    size_t limit = MessageQueue::DEFAULT_LIMIT;
    if (config && config->exists(QUEUE_LIMIT_KEY)) {
        // A positive decimal count of bytes; anything else keeps the default.
        const std::string text = config->get(QUEUE_LIMIT_KEY, "");
        // Digits only (no sign, no blank), and few enough that the value cannot saturate.
        char* end = nullptr;
        const bool digits = !text.empty() && text.size() <= 19 && text[0] >= '0' && text[0] <= '9';
        const uint64_t v = digits ? strtoui64(text.c_str(), &end, 10) : 0;
        const bool ok = digits && end == text.c_str() + text.size();
        if (ok && v > 0 && v <= SIZE_MAX) {
            limit = static_cast<size_t>(v);
        } else {
            VORN_LOG(VORN_LOG_WARN, "Setting " << QUEUE_LIMIT_KEY << " ignored: \""
                                               << text.substr(0, 40)
                                               << "\" is not a positive number of bytes");
        }
    }
    m_messages.set_limit(limit);
}

}  // namespace KVR
