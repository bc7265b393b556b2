// One feed-server entry of a connection's ordered list, with its credentials.
#ifndef VORN_PRIVATE_CONNECTIONINFO_H
#define VORN_PRIVATE_CONNECTIONINFO_H

#include <ostream>
#include <string>
#include <vector>

namespace KVR {

constexpr unsigned short RT_DEFAULT_CONSUMER_PORT = 6681;

// Plain record, copied and moved member by member. The owner's lock guards it (the connection
// lock for the connection's list and current entry). Holds secrets (passwd, key): print it only
// through operator<<, which masks them.
struct ConnectionInfo {
    std::string user;       // without the serial; for "&attach_socket&" a socket number
    std::string serial;     // the given user name's part after its first '-'
    std::string passwd;     // token and key-agreement logins; empty for one-time passwords
    std::string host;       // host[:port], or one of the special hosts below
    std::string key;        // one-time-password key as hex text; set only for such entries
    std::string device_id;  // names the one-time-password files
    std::string counter;    // one-time-password counter as decimal text
    std::string counter_file;
    std::string session_file;
    bool machine_account = false;

    ConnectionInfo() = default;
    ConnectionInfo(const ConnectionInfo&) = default;
    ConnectionInfo(ConnectionInfo&&) = default;
    ConnectionInfo& operator=(const ConnectionInfo&) = default;
    ConnectionInfo& operator=(ConnectionInfo&&) = default;
    // The password and key do not outlive the record in freed memory.
    ~ConnectionInfo() { wipe_secrets(); }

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

    // One-time-password files. They run on the thread that owns this record (the connection
    // thread during a login, or the setter under the connection lock); no lock of their own.
    // Each failure is logged at ERROR and gives false.
    //
    // Counter file (counter_file): the key, a line feed, the counter in decimal, nothing after.
    // Replaced atomically with mode 0600 (a crash never leaves it half written).
    bool write_counter_file(const char* key, const char* counter) const;
    bool write_counter_file(const char* key, long counter) const;
    // Fills key and counter (both emptied first); a carriage return ending the first line is
    // dropped and white space around the counter trimmed. True when both are non-empty.
    bool read_counter_file(std::string& key, std::string& counter) const;
    // As above, and the counter must be a decimal number (below LONG_MAX, so that it can
    // advance); otherwise the file counts as malformed.
    bool read_counter_file(std::string& key, long& counter) const;
    // Session file (session_file): token, session id and expiry text on three lines, the last
    // without a line end. Replaced atomically with mode 0600.
    bool write_session_file(const std::string& token, const std::string& session_id,
                            const std::string& expiry) const;
    // Fills the three (emptied first) from the first three lines; true when none is empty.
    bool read_session_file(std::string& token, std::string& session_id, std::string& expiry) const;

    // The one-time password of cur_counter: HMAC-SHA512 under the key (hex text; its first 64
    // decoded bytes, zero-padded) of the counter as 8 big-endian bytes, as 128 upper-case hex
    // digits. new_counter becomes cur_counter + 1. Never logs the password or the key.
    std::string generate_otp(long cur_counter, long& new_counter) const;

    // Overwrites the password and the one-time-password key before emptying them.
    void wipe_secrets();
};

namespace detail {

// Overwrites the bytes of a secret held in text, then empties it.
void wipe_string(std::string& s);

enum class ServerPort { OK, NOT_DECIMAL, UNKNOWN_SERVICE };
// The port text of a server's "host:port". Text that starts with a decimal digit is a port only
// when it is wholly decimal, at most 5 digits and 1 to 65535 (the resolver would take "2771l"
// as 2771); any other non-empty text is a service name (letters, digits, '-', '_', '.', '+'),
// optionally followed by "/tcp" or "/udp" (without a protocol tcp, then udp), looked up by the
// socket layer. Other text (a NUL, a control byte, '%', another protocol) is UNKNOWN_SERVICE
// without a lookup. *port is written only on OK. Blocks in the lookup; any thread, no lock.
ServerPort parse_server_port(const std::string& text, unsigned short* port);

// Pure readers of the file contents, shared with the fuzz targets.
enum CounterTextResult { COUNTER_TEXT_OK = 0, COUNTER_TEXT_MALFORMED, COUNTER_TEXT_EMPTY };
// Counter file text: key before the first line feed (less one trailing CR), counter after it
// trimmed. MALFORMED without a line feed or with nothing after it; EMPTY when a piece is empty.
CounterTextResult parse_counter_text(const std::string& text, std::string* key,
                                     std::string* counter);
// Strict decimal counter: optional '-', digits only, no overflow, below LONG_MAX.
bool parse_counter_number(const std::string& text, long* value);
// Session file text: its first three lines ('\n' separated, one trailing CR dropped from each).
// True when three non-empty lines are present.
bool parse_session_text(const std::string& text, std::string* token, std::string* session_id,
                        std::string* expiry);

}  // namespace detail

// "user[-serial]:***@host[:port]" (":" and the mask only when a password or key is held), the
// user name, serial, host name and port each cut and escaped as detail::log_escaped does; the
// password and the one-time-password key are never written.
std::ostream& operator<<(std::ostream& os, const ConnectionInfo& ci);

}  // namespace KVR

#endif
