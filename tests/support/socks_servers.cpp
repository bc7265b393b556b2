#include "support/socks_servers.h"

#include "support/peer_stream.h"
#include "support/test_pki.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vorn_test {

namespace {

const int kStartAttempts = 3;
const int kStartWaitMs = 15000;

bool wait_accepting(ChildProcess& proc, uint16_t port) {
    for (int waited = 0; waited < kStartWaitMs; waited += 50) {
        const int fd = connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (!proc.running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

const char* const kUserdel = "/usr/sbin/userdel";

// Runs a program to completion with stdin fed from input; true on exit status 0.
bool run_program(const std::vector<std::string>& argv, const std::string& input) {
    int in[2];
    if (::pipe(in) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::close(in[0]);
        ::close(in[1]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ssize_t unused = ::write(in[1], input.data(), input.size());
    (void)unused;
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

RealSocksServer::~RealSocksServer() {}

std::string RealSocksServer::log() const { return read_text_file(m_dir.file("server.log")); }

void RealSocksServer::start(const std::string& name,
                            const std::function<std::vector<std::string>(uint16_t)>& argv) {
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        m_port = free_loopback_port();
        m_process.reset(new ChildProcess(argv(m_port), m_dir.file("server.log")));
        if (wait_accepting(*m_process, m_port)) return;
        m_process.reset();
    }
    throw std::runtime_error(name + " did not start on 127.0.0.1:" + std::to_string(m_port) +
                             ":\n" + log());
}

MicrosocksServer::MicrosocksServer(const std::string& user, const std::string& pass) {
    const std::string prog = find_program("microsocks", "microsocks");
    start("microsocks", [&](uint16_t port) {
        std::vector<std::string> a = {prog, "-i", "127.0.0.1", "-p", std::to_string(port)};
        if (!user.empty()) a.insert(a.end(), {"-u", user, "-P", pass});
        return a;
    });
}

DanteServer::DanteServer(const std::string& user) {
    const std::string prog = find_program("danted", "dante-server");
    start("danted", [&](uint16_t port) {
        std::ostringstream conf;
        conf << "logoutput: stderr\n"
             << "internal: 127.0.0.1 port = " << port << "\n"
             << "external: 127.0.0.1\n"
             << "clientmethod: none\n"
             << "socksmethod: " << (user.empty() ? "none" : "username") << "\n"
             << "user.privileged: root\nuser.unprivileged: nobody\n"
             << "client pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n"
             << "socks block { from: 127.0.0.1/32 to: 127.0.0.1/32 port = 9 }\n"
             << "socks pass { from: 127.0.0.1/32 to: 127.0.0.1/32 command: connect }\n"
             << "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
        write_text_file(m_dir.file("danted.conf"), conf.str());
        return std::vector<std::string>{
            prog, "-f", m_dir.file("danted.conf"), "-p", m_dir.file("danted.pid"), "-N", "1"};
    });
}

TemporarySystemUser::TemporarySystemUser() {
    if (::geteuid() != 0) {
        m_why = "needs root to create the system account that dante's username method checks";
        return;
    }
    const std::string useradd = "/usr/sbin/useradd", chpasswd = "/usr/sbin/chpasswd";
    if (::access(useradd.c_str(), X_OK) != 0 || ::access(chpasswd.c_str(), X_OK) != 0 ||
        ::access(kUserdel, X_OK) != 0) {
        m_why = "useradd/chpasswd/userdel not available";
        return;
    }
    // A name of this process's own, so the two variants running at once never share (or remove)
    // one account, and a fresh random password, so no known password is ever valid here.
    m_name = "vornsk" + std::to_string(::getpid());
    std::random_device rd;
    std::ostringstream pw;
    pw << std::hex;
    for (int i = 0; i < 4; ++i) pw << rd();
    m_password = pw.str();
    if (!run_program({useradd, "-M", "-s", "/usr/sbin/nologin", m_name}, "")) {
        m_why = "useradd failed for " + m_name;
        m_name.clear();
        return;
    }
    if (!run_program({chpasswd}, m_name + ":" + m_password + "\n")) {
        m_why = "chpasswd failed for " + m_name;
        return;
    }
    m_ok = true;
}

TemporarySystemUser::~TemporarySystemUser() {
    if (!m_name.empty()) run_program({kUserdel, m_name}, "");
}

}  // namespace vorn_test
