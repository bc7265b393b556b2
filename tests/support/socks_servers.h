// Real SOCKS 5 servers started by tests on 127.0.0.1: microsocks and dante (danted), with or
// without user-name and password authentication. Each runs in the foreground from a private
// temporary directory and is stopped when its object goes away. A missing binary is an error,
// never a skip.
#ifndef VORN_TEST_SUPPORT_SOCKS_SERVERS_H
#define VORN_TEST_SUPPORT_SOCKS_SERVERS_H

#include "support/real_servers.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorn_test {

class RealSocksServer {
public:
    virtual ~RealSocksServer();
    uint16_t port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string log() const;
    const std::string& folder() const { return m_dir.path(); }
    pid_t pid() const { return m_process ? m_process->pid() : -1; }

protected:
    // The folder is named vorn-socks-<pid>-XXXXXX; those of processes that are gone are removed
    // first (what a killed test left).
    RealSocksServer();
    // Starts argv (after writing any configuration) and waits until it accepts; throws with the
    // server's log when it does not come up.
    void start(const std::string& name,
               const std::function<std::vector<std::string>(uint16_t)>& argv);

    TempDir m_dir;
    uint16_t m_port;
    std::unique_ptr<ChildProcess> m_process;
};

// microsocks; with a user name, user/pass authentication is required.
class MicrosocksServer : public RealSocksServer {
public:
    explicit MicrosocksServer(const std::string& user = "", const std::string& pass = "");
};

// danted allowing CONNECT to 127.0.0.1 only, except to port 9 (a rule refusal for tests); with a
// user name, the "username" method (system accounts) is required.
class DanteServer : public RealSocksServer {
public:
    explicit DanteServer(const std::string& user = "");
};

// Serialises the account changes of the tests (both variants run at once) with an advisory
// lock (flock) on /etc/passwd, which the shadow tools do not take: while it is held, the account
// files and their backups change only by its holder.
class AccountFilesLock {
public:
    AccountFilesLock();  // blocks until held; ok() is false when /etc/passwd cannot be opened
    ~AccountFilesLock();
    AccountFilesLock(const AccountFilesLock&) = delete;
    AccountFilesLock& operator=(const AccountFilesLock&) = delete;
    bool ok() const { return m_fd >= 0; }

private:
    int m_fd;
};

// Removes the accounts vornsk<pid> of processes that are gone (what a killed test left), and
// their lines in the backup files; needs root and the lock held.
void sweep_dead_accounts(const AccountFilesLock& held);

// The account and subordinate id files, then the backups the shadow tools keep of them
// (/etc/passwd- ...).
extern const char* const kAccountFiles[12];

// A system account (useradd -r: an id below the regular range, no home, no subordinate ids) for
// dante's "username" method, made for one test and removed (userdel) when the object goes away:
// the name vornsk<pid> and a random password. Its lines are then dropped from the shadow tools'
// backup files, which would keep the account and its password hash. sweep_dead_accounts runs
// first.
// Needs root and the lock held for the object's whole life: ok() is false, with the reason in
// why(), when not run as root or the account tools fail.
class TemporarySystemUser {
public:
    explicit TemporarySystemUser(const AccountFilesLock& held);
    ~TemporarySystemUser();
    TemporarySystemUser(const TemporarySystemUser&) = delete;
    TemporarySystemUser& operator=(const TemporarySystemUser&) = delete;
    bool ok() const { return m_ok; }
    const std::string& name() const { return m_name; }
    const std::string& password() const { return m_password; }
    const std::string& why() const { return m_why; }

private:
    bool m_ok = false;
    std::string m_name, m_password, m_why;
};

}  // namespace vorn_test

#endif
