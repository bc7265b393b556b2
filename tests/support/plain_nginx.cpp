/*
 * Starts a real nginx as a child process that serves plain HTTP from a temporary directory, with
 * an optional Basic-auth location. The constructor writes the document root, password file and
 * configuration, then starts nginx on a port just found free and waits until a connection to it
 * succeeds; a failed start is retried on a new port, three attempts in all. The accessors only
 * read or write files under that directory, and the destructor stops the child before the
 * directory member is removed.
 */
#include "support/plain_nginx.h"

#include "support/peer_stream.h"
#include "support/test_pki.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vorn_test {

namespace {

// nginx accepts "{PLAIN}" password entries; good enough for a throw-away test server.
std::string htpasswd_line(const std::string& user, const std::string& pass) {
    return user + ":{PLAIN}" + pass + "\n";
}

// Polls every 50 ms for up to 15000 ms, 300 tries, and stops early once nginx has exited; any
// listener that accepts on the port ends the wait.
bool wait_listening(ChildProcess& proc, uint16_t port) {
    for (int waited = 0; waited < 15000; waited += 50) {
        int fd = connect_loopback(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        if (!proc.running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace

PlainNginxServer::PlainNginxServer(const std::string& user, const std::string& pass)
    : m_port(0), m_process(nullptr) {
    const std::string nginx = find_program("nginx", "nginx-light");
    const std::string d = m_dir.path();
    mkdir(m_dir.file("www").c_str(), 0755);
    mkdir(m_dir.file("www/private").c_str(), 0755);
    // With an empty user neither the password file nor the protected location is written, so
    // /private/ is served like any other path.
    if (!user.empty()) write_text_file(m_dir.file("htpasswd"), htpasswd_line(user, pass));

    for (int attempt = 0; attempt < 3; ++attempt) {
        m_port = free_loopback_port();
        std::ostringstream conf;
        // daemon off and master_process off keep nginx as the direct child that ChildProcess
        // watches and stops; the pid file, logs and temp paths all go to the private directory.
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "pid " << d << "/nginx.pid;\n"
             << "error_log " << d << "/error.log info;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n"
             << "  access_log " << d << "/access.log;\n"
             << "  client_body_temp_path " << d << "/body;\n"
             << "  proxy_temp_path " << d << "/proxy;\n"
             << "  fastcgi_temp_path " << d << "/fastcgi;\n"
             << "  uwsgi_temp_path " << d << "/uwsgi;\n"
             << "  scgi_temp_path " << d << "/scgi;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << m_port << ";\n"
             << "    root " << d << "/www;\n";
        if (!user.empty())
            conf << "    location /private/ { auth_basic \"cfg\"; auth_basic_user_file " << d
                 << "/htpasswd; }\n";
        conf << "  }\n}\n";
        write_text_file(m_dir.file("nginx.conf"), conf.str());
        m_process = new ChildProcess({nginx, "-e", m_dir.file("error.log"), "-p", d, "-c",
                                      m_dir.file("nginx.conf")},
                                     m_dir.file("stdout.log"));
        if (wait_listening(*m_process, m_port)) return;
        // A server that did not come up is stopped before the next port is tried.
        delete m_process;
        m_process = nullptr;
    }
    // m_port is the last port tried; error.log and stdout.log are appended in full.
    throw std::runtime_error("nginx did not start on 127.0.0.1:" + std::to_string(m_port) + ":\n" +
                             error_log() + read_text_file(m_dir.file("stdout.log")));
}

PlainNginxServer::~PlainNginxServer() { delete m_process; }

std::string PlainNginxServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void PlainNginxServer::add_file(const std::string& name, const std::string& content) const {
    write_text_file(m_dir.file("www/" + name), content);
}

std::string PlainNginxServer::error_log() const { return read_text_file(m_dir.file("error.log")); }

std::string PlainNginxServer::access_log() const {
    return read_text_file(m_dir.file("access.log"));
}

} // namespace vorn_test
