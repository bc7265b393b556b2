// URL kept in parts; the text is rebuilt after every change so to_string() is always current.
#include "vorn/detail/HttpUrl.h"

#include "vorn/utils/url.h"

namespace KVR {

namespace {

inline const char* or_empty(const char* s) { return s != nullptr ? s : ""; }

// Paths always begin with '/': the request line needs one.
void fix_path(std::string& path) {
    if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
}

}  // namespace

HttpUrl::HttpUrl() : m_url_escaped("/"), m_path("/") {}

HttpUrl& HttpUrl::reset(const char* escaped_url) {
    // User name and password are not kept: the URL text is printed and logged.
    split_url(or_empty(escaped_url), &m_protocol, &m_host_port, nullptr, nullptr, &m_path, &m_query,
              &m_fragment);
    fix_path(m_path);
    update();
    return *this;
}

HttpUrl& HttpUrl::path(const char* escaped_path) {
    m_path = or_empty(escaped_path);
    fix_path(m_path);
    update();
    return *this;
}

HttpUrl& HttpUrl::query(const char* escaped_query) { return assign(m_query, escaped_query); }

HttpUrl& HttpUrl::protocol(const char* unescaped_protocol) {
    return assign(m_protocol, unescaped_protocol);
}

HttpUrl& HttpUrl::host(const char* unescaped_host_port) {
    return assign(m_host_port, unescaped_host_port);
}

HttpUrl& HttpUrl::fragment(const char* unescaped_frag) {
    return assign(m_fragment, unescaped_frag);
}

HttpUrl& HttpUrl::assign(std::string& part, const char* text) {
    part = or_empty(text);
    update();
    return *this;
}

void HttpUrl::clear() {
    m_url_escaped = "/";
    m_path = "/";
    m_query.clear();
    m_protocol.clear();
    m_host_port.clear();
    m_fragment.clear();
}

void HttpUrl::update() {
    m_url_escaped.clear();
    if (absolute()) m_url_escaped.append(m_protocol).append("://").append(m_host_port);
    m_url_escaped.append(m_path);
    if (!m_query.empty()) m_url_escaped.append(1, '?').append(m_query);
    if (!m_fragment.empty()) m_url_escaped.append(1, '#').append(m_fragment);
}

}  // namespace KVR
