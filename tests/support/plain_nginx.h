// A real nginx serving plain HTTP on 127.0.0.1 from a private directory, for clients that must
// speak unencrypted HTTP to a third-party server.
#ifndef VORN_TEST_SUPPORT_PLAIN_NGINX_H
#define VORN_TEST_SUPPORT_PLAIN_NGINX_H

#include "support/real_servers.h"

#include <cstdint>
#include <string>

namespace vorn_test {

// GET /<file> serves a file placed with add_file; /private/<file> demands Basic credentials
// user/pass given to the constructor (empty user: no protected location).
class PlainNginxServer {
public:
    // Throws std::runtime_error with nginx's own log when it is missing or does not come up.
    explicit PlainNginxServer(const std::string& user = std::string(),
                              const std::string& pass = std::string());
    ~PlainNginxServer();
    PlainNginxServer(const PlainNginxServer&) = delete;
    PlainNginxServer& operator=(const PlainNginxServer&) = delete;

    uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string url(const std::string& path = "/") const;
    // name may hold "private/" to place the file behind the credentials.
    void add_file(const std::string& name, const std::string& content) const;
    std::string error_log() const;
    std::string access_log() const;

private:
    TempDir m_dir;
    uint16_t m_port;
    ChildProcess* m_process;
};

} // namespace vorn_test

#endif
