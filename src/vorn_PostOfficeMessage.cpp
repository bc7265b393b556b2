// The control bus datagram and its addressing rules.
#include "vorn/private/PostOfficeMessage.h"

#include "vorn/Logger.h"
#include "vorn/private/LogCap.h"
#include "vorn/private/LogText.h"
#include "vorn/sys/time.h"
#include "vorn/utils/numeric.h"
#include "vorn/utils/ostream.h"
#include "vorn/utils/string.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <sstream>

static const char VORN_SRC[] = "src/vorn_PostOffice";

namespace KVR {
namespace detail {

namespace {

std::atomic<BusLogClock> g_bus_log_clock{nullptr};

// Any local user can send datagrams, and the answer to one can be too large to send: each kind
// of line is capped per minute, with the sender's bytes cut.
const size_t kDumpCap = 256;
const char kDecodeText[] = "PostOfffice: decode msg";
const char kEncodeText[] = "Unable to write message";

LogCap& decode_log() {
    static LogCap cap(LOG_CAP_LINES, LOG_CAP_WINDOW_MS, &bus_log_clock_ms, "log cap: bus decode");
    return cap;
}

LogCap& encode_log() {
    static LogCap cap(LOG_CAP_LINES, LOG_CAP_WINDOW_MS, &bus_log_clock_ms, "log cap: bus encode");
    return cap;
}

// Made at load as well: a thread still making it when another forks would leave the child waiting
// for that thread for ever.
[[maybe_unused]] const bool s_caps_made_at_load = (decode_log(), encode_log(), true);

void log_bad_datagram(const void* datagram, int size) {
    VORN_LOG_CAPPED(decode_log(), VORN_LOG_ERROR, kDecodeText,
                    "PostOfffice: decode msg: " << hex_dump(
                        datagram, size > 0 ? static_cast<size_t>(size) : 0, 0, kDumpCap));
}

// The printed form of a message with each text cut, the body as a whole message is.
struct CutMessage {
    const Message& m;
};

std::ostream& operator<<(std::ostream& os, const CutMessage& c) {
    return os << log_text(c.m.dest_app) << ':' << log_text(c.m.dest_pid) << '|'
              << log_text(c.m.src_app) << ':' << log_text(c.m.src_pid) << '['
              << log_text(c.m.subject) << "] " << log_text(c.m.body, LOG_DUMP_MAX);
}

}  // namespace

BusLogClock set_bus_log_clock(BusLogClock clock) { return g_bus_log_clock.exchange(clock); }

int64_t bus_log_clock_ms() {
    const BusLogClock set = g_bus_log_clock.load();
    if (set != nullptr) return set();
    return static_cast<int64_t>(clock_type::current().value() / 1000);
}

void log_held_back_datagram_lines(bool all) {
    log_held_back(VORN_LOG_ERROR, VORN_SRC, __LINE__, kDecodeText, decode_log(), all);
    log_held_back(VORN_LOG_ERROR, VORN_SRC, __LINE__, kEncodeText, encode_log(), all);
}

void Message::clear() {
    dest_app.clear();
    dest_pid.clear();
    src_app.clear();
    src_pid.clear();
    subject.clear();
    body.clear();
}

size_t Message::encoded_size() const {
    return 12 + dest_app.size() + dest_pid.size() + src_app.size() + src_pid.size() +
           subject.size() + body.size();
}

int Message::encode(void* buffer, int buffer_size, int* bytes_written) const {
    const size_t size = encoded_size();
    if (bytes_written != nullptr) *bytes_written = 0;
    if (size > static_cast<size_t>(MAX_SIZE) || buffer == nullptr || buffer_size < 0 ||
        size > static_cast<size_t>(buffer_size)) {
        VORN_LOG_CAPPED(encode_log(), VORN_LOG_ERROR, kEncodeText,
                        "Unable to write message of size:" << size << "m: " << CutMessage{*this});
        return -1;
    }
    unsigned char* p = static_cast<unsigned char*>(buffer);
    for (const std::string* f : {&dest_app, &dest_pid, &src_app, &src_pid, &subject, &body})
        p += setstringbe(p, *f);
    if (bytes_written != nullptr) *bytes_written = static_cast<int>(size);
    return 0;
}

int Message::decode(const void* datagram, int size) {
    // Nothing of an earlier datagram may survive a failed or partial read.
    clear();
    if (datagram == nullptr || size < 0 || size > MAX_SIZE) {
        log_bad_datagram(datagram, size);
        return -1;
    }
    const unsigned char* p = static_cast<const unsigned char*>(datagram);
    const unsigned char* const end = p + size;
    Message parsed;
    for (std::string* f : {&parsed.dest_app, &parsed.dest_pid, &parsed.src_app, &parsed.src_pid,
                           &parsed.subject, &parsed.body}) {
        const int n = parse_stringbe(p, end, f);
        if (n == 0) {
            log_bad_datagram(datagram, size);
            return -1;
        }
        p += n;
    }
    if (p != end) {
        log_bad_datagram(datagram, size);
        return -1;
    }
    to_upper(parsed.subject);
    to_lower(parsed.dest_app);
    *this = std::move(parsed);
    return 0;
}

std::ostream& operator<<(std::ostream& os, const Message& m) {
    return os << m.dest_app << ':' << m.dest_pid << '|' << m.src_app << ':' << m.src_pid << '['
              << m.subject << "] " << m.body;
}

bool is_for_process(const Message& m, int pid, const std::string& app_name) {
    if (!m.dest_pid.empty() && m.dest_pid[0] == '*')
        return (!m.dest_app.empty() && m.dest_app[0] == '*') || m.dest_app == app_name;
    const char* text = m.dest_pid.c_str();
    char* stop = nullptr;
    const long value = std::strtol(text, &stop, 0);
    // An empty or non-numeric id names no process (strtol would read it as 0).
    if (stop == text) return false;
    return value == static_cast<long>(pid);
}

std::string default_app_name(int pid, long now_seconds) {
    return "?" + std::to_string(pid) + "unknown" + std::to_string(static_cast<int>(now_seconds)) +
           "?";
}

bool split_address(const std::string& to, std::string* pid, std::string* app) {
    const size_t colon = to.find(':');
    if (colon == std::string::npos) return false;
    pid->assign(to, 0, colon);
    app->assign(to, colon + 1, std::string::npos);
    return true;
}

Message make_bus_reply(const Message& req, bool ack, const std::string& body) {
    Message r;
    r.dest_app = req.src_app;
    r.dest_pid = req.src_pid;
    r.src_app = req.dest_app;
    r.src_pid = req.dest_pid;
    r.subject = (ack ? "%REPLY.ACK." : "%REPLY.NAK.") + req.subject;
    r.body = body;
    return r;
}

}  // namespace detail
}  // namespace KVR
