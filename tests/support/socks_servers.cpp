#include "support/socks_servers.h"

#include "support/peer_stream.h"
#include "support/test_pki.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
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
const char* const kAccountPrefix = "vornsk";
const char* const kFolderPrefix = "vorn-socks-";

// The process id that ends a name of the form prefix<pid> (or prefix<pid>-...), or 0.
pid_t owner_of(const std::string& name, const std::string& prefix) {
    if (name.compare(0, prefix.size(), prefix) != 0) return 0;
    size_t i = prefix.size();
    pid_t pid = 0;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && pid < 100000000; ++i)
        pid = pid * 10 + (name[i] - '0');
    if (i == prefix.size() || (i < name.size() && name[i] != '-')) return 0;
    return pid;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Removes the SOCKS servers' folders of processes that are gone.
void sweep_folders() {
    DIR* d = ::opendir(temp_base().c_str());
    if (d == nullptr) return;
    std::vector<std::string> dead;
    while (dirent* e = ::readdir(d)) {
        const pid_t pid = owner_of(e->d_name, kFolderPrefix);
        if (pid > 0 && gone(pid)) dead.push_back(temp_base() + "/" + e->d_name);
    }
    ::closedir(d);
    std::error_code ec;
    for (const std::string& path : dead) std::filesystem::remove_all(path, ec);
}

// The owner of a server started from a folder vorn-socks-<pid>-XXXXXX (its configuration is
// there), or 0: that folder's process id, from the arguments the server was started with.
pid_t server_owner(const std::string& cmdline) {
    std::istringstream args(cmdline);
    std::string arg;
    while (std::getline(args, arg, '\0')) {
        const size_t at = arg.find(std::string("/") + kFolderPrefix);
        if (at != std::string::npos) return owner_of(arg.substr(at + 1), kFolderPrefix);
    }
    return 0;
}

// Stops the SOCKS servers of processes that are gone. danted outlives a killed test: it changes
// its user, which clears the signal it was to get when its parent ends.
void sweep_servers() {
    std::vector<pid_t> dead;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
        const pid_t pid = owner_of(e->d_name, "");
        if (pid <= 0) continue;
        const pid_t owner =
            server_owner(read_text_file("/proc/" + std::string(e->d_name) + "/cmdline"));
        if (owner > 0 && gone(owner)) dead.push_back(pid);
    }
    ::closedir(d);
    for (pid_t pid : dead) ::kill(pid, SIGTERM);
    for (pid_t pid : dead) {
        for (int waited = 0; waited < 5000 && !gone(pid); waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!gone(pid)) ::kill(pid, SIGKILL);
    }
}

// The folder prefix of this process's servers, once the servers and folders of processes that
// are gone are swept.
std::string swept_folder_prefix() {
    sweep_servers();
    sweep_folders();
    return kFolderPrefix + std::to_string(::getpid());
}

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

RealSocksServer::RealSocksServer() : m_dir(swept_folder_prefix()), m_port(0) {}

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

const char* const kAccountFiles[12] = {
    "/etc/passwd",  "/etc/shadow",  "/etc/group",  "/etc/gshadow",  "/etc/subuid",  "/etc/subgid",
    "/etc/passwd-", "/etc/shadow-", "/etc/group-", "/etc/gshadow-", "/etc/subuid-", "/etc/subgid-"};

namespace {

const int kFirstBackup = 6;

// The names vornsk<pid> of processes that are gone, from the account files and their backups.
std::set<std::string> dead_accounts() {
    std::set<std::string> dead;
    for (const char* path : kAccountFiles) {
        std::istringstream in(read_text_file(path));
        std::string line;
        while (std::getline(in, line)) {
            const std::string name = line.substr(0, line.find(':'));
            const pid_t pid = owner_of(name, kAccountPrefix);
            if (pid > 0 && gone(pid)) dead.insert(name);
        }
    }
    return dead;
}

// Drops the lines of these accounts from the shadow tools' backup files, in place (owner and mode
// stay). userdel leaves the account it removes, with its password hash, in the backups it writes.
void scrub_backups(const std::set<std::string>& names) {
    for (int i = kFirstBackup; i < 12; ++i) {
        const std::string text = read_text_file(kAccountFiles[i]);
        std::istringstream in(text);
        std::string kept, line;
        while (std::getline(in, line))
            if (names.count(line.substr(0, line.find(':'))) == 0) kept += line + "\n";
        if (kept == text) continue;
        const int fd = ::open(kAccountFiles[i], O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) continue;
        for (size_t done = 0; done < kept.size();) {
            const ssize_t n = ::write(fd, kept.data() + done, kept.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    }
}

}  // namespace

void sweep_dead_accounts(const AccountFilesLock&) {
    const std::set<std::string> dead = dead_accounts();
    for (const std::string& name : dead)
        if (::getpwnam(name.c_str()) != nullptr) run_program({kUserdel, name}, "");
    scrub_backups(dead);
}

AccountFilesLock::AccountFilesLock() : m_fd(::open("/etc/passwd", O_RDONLY | O_CLOEXEC)) {
    if (m_fd >= 0) ::flock(m_fd, LOCK_EX);
}

AccountFilesLock::~AccountFilesLock() {
    if (m_fd >= 0) ::close(m_fd);
}

TemporarySystemUser::TemporarySystemUser(const AccountFilesLock& held) {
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
    if (!held.ok()) {
        m_why = "cannot lock /etc/passwd";
        return;
    }
    sweep_dead_accounts(held);
    // A name of this process's own, so the two variants running at once never share (or remove)
    // one account, and a fresh random password, so no known password is ever valid here.
    m_name = kAccountPrefix + std::to_string(::getpid());
    std::random_device rd;
    std::ostringstream pw;
    pw << std::hex;
    for (int i = 0; i < 4; ++i) pw << rd();
    m_password = pw.str();
    if (!run_program({useradd, "-r", "-M", "-s", "/usr/sbin/nologin", m_name}, "")) {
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
    if (m_name.empty()) return;
    run_program({kUserdel, m_name}, "");
    scrub_backups({m_name});
}

}  // namespace vorn_test
