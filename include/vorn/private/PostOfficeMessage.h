// The control bus datagram: six strings, each behind a 16-bit big-endian length, at most 5000
// bytes in all. Free of I/O; used by the bus, its tests and its fuzz target.
#ifndef VORN_PRIVATE_POSTOFFICEMESSAGE_H
#define VORN_PRIVATE_POSTOFFICEMESSAGE_H

#include "vorn/detail/vorn_config.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace KVR {
namespace detail {

struct Message {
    static const int MAX_SIZE = 5000;
    std::string dest_app;  // lower-cased on receipt
    std::string dest_pid;
    std::string src_app;
    std::string src_pid;
    std::string subject;  // upper-cased on receipt
    std::string body;

    // Bytes of the encoded datagram (12 plus the six lengths).
    size_t encoded_size() const;
    // Returns 0 with *bytes_written set, or -1 (capped ERROR line with the message cut, nothing
    // written) when the message is above 5000 bytes or buffer_size, or a field above 65535
    // bytes.
    int encode(void* buffer, int buffer_size, int* bytes_written) const;
    // Clears all six fields, then reads them. Returns 0, or -1 (capped ERROR line with a cut
    // dump; the fields are left empty) when the datagram is above 5000 bytes or its six fields
    // do not end exactly at its end.
    int decode(const void* datagram, int size);
    void clear();
};

// dest_app ":" dest_pid "|" src_app ":" src_pid "[" subject "] " body
std::ostream& operator<<(std::ostream& os, const Message& m);

// The clock of the per-minute caps on the bus's log lines, in milliseconds: the monotonic clock
// unless one is set (tests; null restores it). set_bus_log_clock returns the previous one. Any
// thread; no lock.
typedef int64_t (*BusLogClock)();
BusLogClock set_bus_log_clock(BusLogClock clock);
int64_t bus_log_clock_ms();

// Writes the counts held back by the caps of encode's and decode's lines: all of them (a fresh
// window follows), or only those whose window has ended. Any thread; takes no bus lock.
void log_held_back_datagram_lines(bool all);

// Whether a decoded message is addressed to the process pid named app_name (lower case).
bool is_for_process(const Message& m, int pid, const std::string& app_name);

// The name used until the application sets one: "?<pid>unknown<time>?".
std::string default_app_name(int pid, long now_seconds);

// Splits "pid:app" at the first ':'; false when there is none.
bool split_address(const std::string& to, std::string* pid, std::string* app);

// The bus's own answer to req: subject "%REPLY.ACK." or "%REPLY.NAK." + req.subject, addressed
// back to the sender, from the address the request was sent to.
Message make_bus_reply(const Message& req, bool ack, const std::string& body);

// Whether a subject draws no negative acknowledgement (a reply).
inline bool is_reply_subject(const std::string& s) { return !s.empty() && s[0] == '%'; }
inline bool is_internal_subject(const std::string& s) { return !s.empty() && s[0] == '_'; }

}  // namespace detail
}  // namespace KVR

#endif
