// Real third-party peers started by tests on 127.0.0.1: nginx (HTTPS with a test-made
// certificate) and tinyproxy (forward proxy with Basic authentication). Each runs in the
// foreground from a private temporary directory holding its configuration, pid and log files,
// and is stopped when its object goes away. A missing binary is an error, never a skip.
#ifndef VORN_TEST_SUPPORT_REAL_SERVERS_H
#define VORN_TEST_SUPPORT_REAL_SERVERS_H

#include "support/test_pki.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorn_test {

// The folder for test files: $TMPDIR (CTest sets it to a folder of the build), else /tmp.
std::string temp_base();

// A private directory under temp_base(), named prefix-XXXXXX, removed with its contents on
// destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vorn-test");  // throws std::runtime_error
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A child process with stdout and stderr sent to log_file; SIGTERM, then SIGKILL after 5 s, and
// reaped on destruction. It also gets SIGTERM when the thread that made it ends (a killed test),
// unless it has changed its user by then, which clears that signal.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& log_file);  // throws
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // False once the process has ended (it is then reaped).
    bool running();
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid;
};

// Full path of an installed program (PATH, then /usr/sbin and /sbin); throws with a message
// naming the Debian package when absent.
std::string find_program(const std::string& name, const std::string& package);
// Whole content of a file, or "" when unreadable.
std::string read_text_file(const std::string& path);

// nginx on 127.0.0.1, plain HTTP or HTTPS:
//   GET  /<file>     a file placed with add_file (index.html holds "hello from nginx\n")
//   GET  /private/*  behind Basic credentials, when the server was made with them
//   POST /echo       200 with the request body as the reply body
// The constructors throw std::runtime_error with nginx's own log when it is missing or does not
// come up.
class NginxServer {
public:
    // Plain HTTP.
    NginxServer();
    // Plain HTTP; /private/ demands Basic user/pass.
    NginxServer(const std::string& user, const std::string& pass);
    // HTTPS with this certificate and key.
    explicit NginxServer(const PemPair& identity);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    uint16_t port() const { return m_port; }
    std::string url(const std::string& path = "/") const;
    // name may hold "private/" to place the file behind the credentials.
    void add_file(const std::string& name, const std::string& content) const;
    std::string error_log() const;
    std::string access_log() const;

private:
    void start(const PemPair* identity, const std::string& user, const std::string& pass);

    TempDir m_dir;
    uint16_t m_port;
    bool m_tls;
    ChildProcess* m_process;
};

// tinyproxy on 127.0.0.1 demanding Basic user/pass, allowing CONNECT to connect_ports only.
class TinyproxyServer {
public:
    // Throws std::runtime_error with tinyproxy's own log when it is missing or does not come up.
    TinyproxyServer(const std::string& user, const std::string& pass,
                    const std::vector<uint16_t>& connect_ports);
    ~TinyproxyServer();
    TinyproxyServer(const TinyproxyServer&) = delete;
    TinyproxyServer& operator=(const TinyproxyServer&) = delete;

    uint16_t port() const { return m_port; }
    std::string host_port() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string log() const;

private:
    TempDir m_dir;
    uint16_t m_port;
    ChildProcess* m_process;
};

}  // namespace vorn_test

#endif
