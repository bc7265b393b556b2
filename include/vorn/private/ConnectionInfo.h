// One feed-server entry of a connection's ordered list, with its credentials.
#ifndef VORN_PRIVATE_CONNECTIONINFO_H
#define VORN_PRIVATE_CONNECTIONINFO_H

#include <ostream>
#include <string>

namespace KVR {

constexpr unsigned short RT_DEFAULT_CONSUMER_PORT = 6681;

// Plain record, copied and moved member by member. The owner's lock guards it (the connection
// lock for the connection's list and current entry). Holds secrets (passwd, key): print it only
// through operator<<, which masks them.
struct ConnectionInfo {
    std::string user;          // without the serial; for "&attach_socket&" a socket number
    std::string serial;        // the given user name's part after its first '-'
    std::string passwd;        // token and key-agreement logins; empty for one-time passwords
    std::string host;          // host[:port], or one of the special hosts below
    std::string key;           // one-time-password key as hex text; set only for such entries
    std::string device_id;     // names the one-time-password files
    std::string counter;       // one-time-password counter as decimal text
    std::string counter_file;
    std::string session_file;
    bool machine_account = false;

    static constexpr const char* WORKSTATION_HOST = "&workstation&";
    static constexpr const char* ATTACH_SOCKET_HOST = "&attach_socket&";

    // Resolves host (port RT_DEFAULT_CONSUMER_PORT when it names none) into host byte order.
    // Returns 0, or the socket layer's error (the address's before the port's); on failure
    // *ip and *port are not meaningful. Blocks in the resolver; any thread, no lock of its own.
    int resolve(unsigned int* ip, unsigned short* port) const;

    // The key-agreement login: host "&workstation&".
    bool is_workstation_connection() const { return host == WORKSTATION_HOST; }
    // A one-time-password entry, whatever its host.
    bool is_otp_connection() const { return !key.empty(); }
};

// "user[-serial]:***@host" (":" and the mask only when a password or key is held); the password
// and the one-time-password key are never written.
std::ostream& operator<<(std::ostream& os, const ConnectionInfo& ci);

}  // namespace KVR

#endif
