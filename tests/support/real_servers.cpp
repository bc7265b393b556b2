/*
 * Runs third-party servers, nginx and tinyproxy, as child processes for tests, each in a temporary
 * directory holding its configuration, logs and files. ChildProcess forks and execs with stdin
 * from /dev/null and output to a log file, reports a failed exec as an exception, and on
 * destruction stops the child with SIGTERM, then SIGKILL. Each server picks a free loopback port,
 * writes its configuration, starts the child and waits until the port accepts, retrying on new
 * ports up to kStartAttempts times; a start that never succeeds throws with the tail of the logs.
 */
#include "support/real_servers.h"

#include "support/peer_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vorn_test {

namespace {

const int kStartAttempts = 3;
const int kStartWaitMs = 15000;

// Waits until 127.0.0.1:port accepts or the process ends; true when it accepts. With a pid file,
// the server must also have written its own pid there, which it does only once its listening
// socket is bound: another test's listener that took the same port cannot pass for it.
bool wait_listening(ChildProcess& proc, uint16_t port, const std::string& pid_file = "") {
    const std::string pid_text = std::to_string(proc.pid());
    for (int waited = 0; waited < kStartWaitMs; waited += 50) {
        // rfind at position 0 checks that the file begins with the pid; a missing file reads as
        // empty and fails, so no connection is tried yet.
        const bool own = pid_file.empty() || read_text_file(pid_file).rfind(pid_text, 0) == 0;
        int fd = own ? connect_loopback(port) : -1;
        if (fd >= 0) {
            close(fd);
            return true;
        }
        if (!proc.running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Keeps the last 2000 bytes so an exception message holds the latest log lines without the whole
// file.
std::string tail(const std::string& text) {
    const size_t keep = 2000;
    return text.size() > keep ? text.substr(text.size() - keep) : text;
}

}  // namespace

std::string temp_base() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    return base && *base ? base : "/tmp";
}

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = temp_base() + "/" + prefix + "-XXXXXX";
    // mkdtemp rewrites the six X's in place, so tmpl's writable buffer is passed and then kept as
    // the path.
    if (!mkdtemp(&tmpl[0])) throw std::runtime_error("mkdtemp failed for " + tmpl);
    m_path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ec);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& log_file)
    : m_pid(-1) {
    // Everything the child needs is made before the fork: it may only make async-signal-safe
    // calls until exec.
    std::vector<char*> args;
    // These pointers point into argv's strings, which stay alive through exec because the
    // constructor has not returned.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // O_APPEND lets every start attempt in one directory share the log; O_CLOEXEC keeps these fds
    // out of other children, while the dup2 copies in this child are not close-on-exec.
    const int log_fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int err = errno;
    if (null_fd < 0 || log_fd < 0) {
        if (null_fd >= 0) close(null_fd);
        if (log_fd >= 0) close(log_fd);
        throw std::runtime_error("cannot open the log of " + argv[0] + ": " + std::strerror(err));
    }
    int ready[2];  // closed by exec; carries errno when exec fails
    if (pipe2(ready, O_CLOEXEC) != 0) {
        close(null_fd);
        close(log_fd);
        throw std::runtime_error("pipe failed for " + argv[0]);
    }
    // Taken before fork so the child can tell whether this parent died before prctl took effect.
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == 0) {
        // The server ends with the test process, also when the test is killed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that already exited would never send the death signal, so the child quits
        // instead.
        if (getppid() != parent) _exit(127);
        dup2(null_fd, 0);
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        execv(args[0], args.data());
        const int e = errno;
        // Reached only when execv failed; its errno goes back to the parent through the pipe.
        ssize_t unused = write(ready[1], &e, sizeof e);
        (void)unused;
        _exit(127);
    }
    // Saved at once because the closes below may change errno.
    const int fork_err = errno;
    close(null_fd);
    close(log_fd);
    // The parent's write end must be closed, or the read below would never see end of file after a
    // successful exec.
    close(ready[1]);
    int exec_err = 0;
    // A successful exec closes the child's write end through O_CLOEXEC and read returns 0; a
    // failed one delivers sizeof(int) bytes holding the exec errno.
    const ssize_t got = m_pid > 0 ? read(ready[0], &exec_err, sizeof exec_err) : 0;
    close(ready[0]);
    if (m_pid < 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(fork_err));
    if (got == static_cast<ssize_t>(sizeof exec_err)) {
        // The failed child is reaped before throwing.
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(exec_err));
    }
}

ChildProcess::~ChildProcess() {
    // running() reaps a child that already exited, so nothing is signalled then.
    if (!running()) return;
    kill(m_pid, SIGTERM);
    // 250 checks 20 ms apart, about five seconds, for an exit after SIGTERM before SIGKILL and a
    // blocking wait.
    for (int waited = 0; waited < 5000; waited += 20) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
}

bool ChildProcess::running() {
    if (m_pid <= 0) return false;
    // WNOHANG reaps without blocking; m_pid is cleared so later calls neither wait on nor signal
    // that pid again.
    if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

std::string find_program(const std::string& name, const std::string& package) {
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    // These directories are searched after PATH, so programs there are found even when PATH omits
    // them.
    dirs += ":/usr/sbin:/sbin:/usr/bin";
    std::istringstream in(dirs);
    std::string dir;
    while (std::getline(in, dir, ':')) {
        // An empty PATH entry is skipped rather than treated as the current directory.
        if (dir.empty()) continue;
        std::string path = dir + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    throw std::runtime_error(name + " is not installed: install the Debian package " + package +
                             " (scripts/setup.sh does)");
}

std::string read_text_file(const std::string& path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// ---------------------------------------------------------------------------------------------

NginxServer::NginxServer() : m_port(0), m_tls(false), m_process(nullptr) {
    start(nullptr, std::string(), std::string());
}

NginxServer::NginxServer(const std::string& user, const std::string& pass)
    : m_port(0), m_tls(false), m_process(nullptr) {
    start(nullptr, user, pass);
}

// m_tls decides the scheme url returns; start writes the identity to disk.
NginxServer::NginxServer(const PemPair& identity) : m_port(0), m_tls(true), m_process(nullptr) {
    start(&identity, std::string(), std::string());
}

void NginxServer::start(const PemPair* identity, const std::string& user, const std::string& pass) {
    const std::string nginx = find_program("nginx", "nginx-light");
    // The /echo location below needs this module, so its absence is reported before any start
    // attempt.
    const std::string echo_module = "/usr/lib/nginx/modules/ngx_http_echo_module.so";
    if (access(echo_module.c_str(), R_OK) != 0)
        throw std::runtime_error(echo_module + " is missing: install libnginx-mod-http-echo");
    const std::string d = m_dir.path();
    if (identity) {
        write_text_file(m_dir.file("server.crt"), identity->cert_pem);
        write_text_file(m_dir.file("server.key"), identity->key_pem);
    }
    mkdir(m_dir.file("www").c_str(), 0755);
    mkdir(m_dir.file("www/private").c_str(), 0755);
    // www/private is created even without credentials so add_file can still place files there.
    add_file("index.html", "hello from nginx\n");
    // nginx accepts "{PLAIN}" password entries; good enough for a throw-away test server.
    if (!user.empty()) write_text_file(m_dir.file("htpasswd"), user + ":{PLAIN}" + pass + "\n");

    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        m_port = free_loopback_port();
        std::ostringstream conf;
        // The echo module is loaded ahead of the other directives; the listener gets " ssl" only
        // when an identity was given.
        conf << "load_module " << echo_module << ";\n"
             << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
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
             << "    listen 127.0.0.1:" << m_port << (identity ? " ssl" : "") << ";\n";
        if (identity)
            conf << "    ssl_certificate " << d << "/server.crt;\n"
                 << "    ssl_certificate_key " << d << "/server.key;\n";
        conf << "    root " << d << "/www;\n"
             << "    location = /echo { echo_read_request_body; echo_request_body; }\n";
        if (!user.empty())
            conf << "    location /private/ { auth_basic \"test\"; auth_basic_user_file " << d
                 << "/htpasswd; }\n";
        conf << "  }\n"
             << "}\n";
        write_text_file(m_dir.file("nginx.conf"), conf.str());
        m_process = new ChildProcess(
            {nginx, "-e", m_dir.file("error.log"), "-p", d, "-c", m_dir.file("nginx.conf")},
            m_dir.file("stdout.log"));
        // Besides an accepting port, nginx.pid must begin with this child's pid before the start
        // counts.
        if (wait_listening(*m_process, m_port, m_dir.file("nginx.pid"))) return;
        delete m_process;
        m_process = nullptr;
    }
    throw std::runtime_error("nginx did not start on 127.0.0.1:" + std::to_string(m_port) + ":\n" +
                             tail(error_log()) + tail(read_text_file(m_dir.file("stdout.log"))));
}

NginxServer::~NginxServer() { delete m_process; }

std::string NginxServer::url(const std::string& path) const {
    return (m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port) + path;
}

void NginxServer::add_file(const std::string& name, const std::string& content) const {
    write_text_file(m_dir.file("www/" + name), content);
}

std::string NginxServer::error_log() const { return read_text_file(m_dir.file("error.log")); }

std::string NginxServer::access_log() const { return read_text_file(m_dir.file("access.log")); }

// ---------------------------------------------------------------------------------------------

TinyproxyServer::TinyproxyServer(const std::string& user, const std::string& pass,
                                 const std::vector<uint16_t>& connect_ports)
    : m_port(0), m_process(nullptr) {
    const std::string tinyproxy = find_program("tinyproxy", "tinyproxy");
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        m_port = free_loopback_port();
        std::ostringstream conf;
        // BasicAuth makes the proxy demand these credentials; Allow limits clients to 127.0.0.1.
        conf << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
             << "Allow 127.0.0.1\nDisableViaHeader Yes\n"
             << "BasicAuth " << user << " " << pass << "\n"
             << "PidFile \"" << m_dir.file("tinyproxy.pid") << "\"\n"
             << "LogFile \"" << m_dir.file("tinyproxy.log") << "\"\nLogLevel Info\n";
        // One ConnectPort line per entry limits CONNECT tunnels to those ports; an empty list
        // writes none.
        for (uint16_t p : connect_ports) conf << "ConnectPort " << p << "\n";
        write_text_file(m_dir.file("tinyproxy.conf"), conf.str());
        // -d keeps tinyproxy in the foreground so ChildProcess tracks the server process itself.
        m_process = new ChildProcess({tinyproxy, "-d", "-c", m_dir.file("tinyproxy.conf")},
                                     m_dir.file("stdout.log"));
        // No pid file is checked here, so any listener that accepts on the port ends the wait.
        if (wait_listening(*m_process, m_port)) return;
        delete m_process;
        m_process = nullptr;
    }
    throw std::runtime_error("tinyproxy did not start on 127.0.0.1:" + std::to_string(m_port) +
                             ":\n" + tail(log()) + tail(read_text_file(m_dir.file("stdout.log"))));
}

TinyproxyServer::~TinyproxyServer() { delete m_process; }

std::string TinyproxyServer::log() const { return read_text_file(m_dir.file("tinyproxy.log")); }

}  // namespace vorn_test
