// A URL kept in parts, with its whole text rebuilt after every change.
#ifndef VORN_DETAIL_HTTPURL_H
#define VORN_DETAIL_HTTPURL_H

#include <string>

#include "vorn/detail/vorn_config.h"

namespace KVR {

// Value type without a lock: each object belongs to one thread at a time. Setters taking a null
// pointer store an empty part. Parts go into the text exactly as stored (no escaping).
class VORN_API HttpUrl {
public:
    HttpUrl();

    // Takes a whole escaped URL apart; any user name and password in it are dropped. A missing
    // or relative path becomes one starting with '/'.
    HttpUrl& reset(const char* escaped_url);
    // Stores an escaped path, putting a '/' in front when it lacks one.
    HttpUrl& path(const char* escaped_path);
    HttpUrl& query(const char* escaped_query);
    HttpUrl& protocol(const char* unescaped_protocol);
    // Host with optional ":port".
    HttpUrl& host(const char* unescaped_host_port);
    HttpUrl& fragment(const char* unescaped_frag);

    const std::string& path() const { return m_path; }
    const std::string& query() const { return m_query; }
    const std::string& protocol() const { return m_protocol; }
    const std::string& host() const { return m_host_port; }
    const std::string& fragment() const { return m_fragment; }
    // The whole text: "protocol://host" only when absolute, then path, "?query", "#fragment".
    const std::string& to_string() const { return m_url_escaped; }

    // Text and path "/", every other part (the protocol too) empty.
    void clear();
    // Both protocol and host are set.
    bool absolute() const { return !m_protocol.empty() && !m_host_port.empty(); }

private:
    // Stores text (null: empty) in part and rebuilds the text.
    HttpUrl& assign(std::string& part, const char* text);
    void update();

    std::string m_url_escaped;
    std::string m_path;
    std::string m_query;
    std::string m_protocol;
    std::string m_host_port;
    std::string m_fragment;
};

}  // namespace KVR

#endif
