// The connection's write path and both read paths: thin socket glue over the framing core.
// Every operation here runs with the connection lock held.
#include "vorn/private/ConsumerConnection.h"

#include "vorn/Logger.h"
#include "vorn/private/Handshake.h"
#include "vorn/private/LogText.h"
#include "vorn/private/StreamFraming.h"
#include "vorn/sys/errno.h"
#include "vorn/utils/numeric.h"
#include "vorn/utils/ostream.h"

#include <openssl/crypto.h>

#include <memory>
#include <optional>
#include <sstream>

// Source name passed, with a line's text, to the reports of held-back log lines below, so that a
// report and the lines it counts carry the same source.
static const char VORN_SRC[] = "src/vorn_ConsumerConnection";

namespace KVR {

namespace {

// A request for an error line: never its authentication token, and nothing of a login.
struct ReqLog {
    // Holds a reference only, so a ReqLog must be used within the statement that makes it, as
    // deserialize_to_buffer does.
    const RT_RequestRep& r;
};
std::ostream& operator<<(std::ostream& os, const ReqLog& l) {
    // A login shows only its service; any other request shows tag, numeric type, service and key,
    // and the authentication token is never written.
    if (l.r.type == RT_Request::REQUEST_TYPE_LOGIN)
        return os << "LOGIN(" << detail::log_text(l.r.service) << ")";
    return os << "REQ(T:" << l.r.tag << " type:" << static_cast<int>(l.r.type)
              << " S:" << detail::log_text(l.r.service) << " K:" << detail::log_text(l.r.key)
              << ")";
}

// The socket number as text, the subject of the per-socket debug lines for output and input.
std::string sock_subject(sys_socket_t s) { return std::to_string(s); }

// Each of these texts is both the logged line and the key under which its held-back count is
// reported, so both uses must stay the same string.
const char kBadTypeText[] = "RT: Bad Protocol; Dropping Msg.";
const char kEmptyReadText[] = "TODO: REMOVE RECEIVED UNEXPECTED ERR:";

using detail::log_refused_body;
using detail::parse_body;

}  // namespace

// ---- Write path ----

int ConsumerConnection::deserialize_to_buffer(const RT_RequestRep& req) {
    // Serializes the request onto the end of write_buff; nothing is sent here, and a failure is
    // only logged and returned.
    const int rc = detail::append_request(write_buff, req);
    if (rc != 0) VORN_LOG(VORN_LOG_ERROR, "RT: Serializing req: " << ReqLog{req} << " e:" << rc);
    return rc;
}

// Serialize, then frame and try to send at once; an error from either step goes back unchanged.
int ConsumerConnection::write_request(const RT_RequestRep& req) {
    const int rc = deserialize_to_buffer(req);
    if (rc != 0) return rc;
    return write_socket();
}

int ConsumerConnection::write_control(const RT_Message& msg) {
    const int rc = detail::append_control(write_buff, msg);
    if (rc != 0) {
        VORN_LOG(VORN_LOG_ERROR, "RT: Serializing msg: " << msg << " e:" << rc);
        return rc;
    }
    return write_socket();
}

// A keep-alive request has tag 0, key KA_REQ and permissions "user:host"; for user "u1" and host
// "h1" they read "u1:h1".
int ConsumerConnection::write_keepalive_request() {
    RT_Message ka;
    ka.set_tag(0);
    ka.set_key("KA_REQ");
    const std::string perms = current_connection.user + ":" + current_connection.host;
    ka.set_permissions(perms.c_str(), static_cast<int>(perms.size()));
    return write_control(ka);
}

// The response copies the permissions of the request it answers, unchanged.
int ConsumerConnection::write_keepalive_response(const RT_Message& ka_req) {
    RT_Message ka;
    ka.set_tag(0);
    ka.set_key("KA_RESP");
    int len = 0;
    const char* perms = ka_req.get_permissions(&len);
    ka.set_permissions(perms, len);
    return write_control(ka);
}

int ConsumerConnection::write_socket() {
    VORN_ASSERT(!write_buff.empty());
    const size_t cap = detail::connection_seams().max_outgoing_bytes;
    // The first test keeps the subtraction from wrapping. With a cap of 100, 80 bytes unsent and
    // 30 new bytes, 30 > 100 - 80, so the new bytes are dropped and RT_E_LIMIT is returned.
    if (sock_out_buff.size() > cap || write_buff.size() > cap - sock_out_buff.size()) {
        // The server does not take what we send: refuse to grow without bound.
        VORN_LOG(VORN_LOG_ERROR, "RT: Write to Server e:" << RT_E_LIMIT << " ("
                                                          << sock_out_buff.size()
                                                          << " bytes unsent)");
        write_buff.clear();
        return RT_E_LIMIT;
    }
    // frame_blocks appends write_buff's bytes, framed, to the unsent bytes; clearing write_buff
    // afterwards keeps them from being framed twice.
    detail::frame_blocks(write_buff.data(), write_buff.size(), sock_out_buff);
    write_buff.clear();
    return flush_socket();
}

int ConsumerConnection::flush_socket() {
    if (sock_out_buff.empty()) return 0;
    int n = 0;
    // n is what was written before the socket stopped; a would-block counts as success, and the
    // rest waits in sock_out_buff until link_loop polls for output.
    const int rc = sys_write_complete(server_sock, sock_out_buff.data(),
                                      static_cast<int>(sock_out_buff.size()), &n);
    if (rc != 0 && rc != SYS_ERROR_EWOULDBLOCK) {
        VORN_LOG(VORN_LOG_ERROR, "RT: Write to Server e:" << rc);
        return rc;
    }
    if (n > 0) {
        if (m_in_handshake) {
            // The login request is never dumped.
            VORN_LOG_DEBUG_F(DEB_SOCKET_OUT, sock_subject(server_sock),
                             "wrote: " << n << " bytes left: " << sock_out_buff.size() - n);
        } else {
            VORN_LOG_DEBUG_F(DEB_SOCKET_OUT, sock_subject(server_sock),
                             "wrote: " << n << " data: "
                                       << hex_dump(sock_out_buff.data(), static_cast<size_t>(n), 0,
                                                   max_dump(static_cast<size_t>(n)))
                                       << " bytes left: " << sock_out_buff.size() - n);
        }
        // Only the n written bytes leave the front of the buffer, so a partial write resumes where
        // it stopped.
        sock_out_buff.erase(static_cast<size_t>(n));
        server_bytes_written.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
    return 0;
}

int ConsumerConnection::write_all_requests() {
    std::list<std::shared_ptr<RT_RequestRep>> local;
    // The request list is emptied under its own lock, so other threads can queue new requests
    // while these are serialized.
    VORN_LOCK_REGION(requests) { local.swap(requests.list); }
    if (local.empty()) return 0;
    int count = 0;
    while (!local.empty()) {
        std::shared_ptr<RT_RequestRep> req = std::move(local.front());
        local.pop_front();
        const int rc = deserialize_to_buffer(*req);
        // On a serialization failure the bytes already serialized are dropped, the requests left
        // in local are discarded and the link is dropped; -1 tells link_loop to begin its next
        // pass.
        if (rc != 0) {
            write_buff.clear();
            disconnect_on_error(rc, "Error deserializing requests");
            return -1;
        }
        ++count;
    }
    const int rc = write_socket();
    if (rc != 0) {
        disconnect_on_error(rc, "Error during write");
        return -1;
    }
    // The number of requests written; 0 when none were queued.
    return count;
}

// With bytes, the login is appended and sent; with nullptr, only what is still unsent goes out.
// all_written is true once both output buffers are empty.
int ConsumerConnection::write_login(const DynBuffer* bytes, bool* all_written) {
    int rc = 0;
    if (bytes != nullptr) {
        write_buff.append(bytes->data(), bytes->size());
        rc = write_socket();
    } else {
        rc = flush_socket();
    }
    *all_written = write_buff.empty() && sock_out_buff.empty();
    // Emptied buffers keep their bytes in memory: the login's secret must not stay there.
    if (*all_written || rc != 0) wipe_output_buffers();
    return rc;
}

void ConsumerConnection::wipe_output_buffers() {
    for (DynBuffer* b : {&write_buff, &sock_out_buff}) {
        // After clear the data start is the allocation's, so the cleanse covers the whole
        // capacity, bytes already erased from the front included.
        b->clear();  // the data start is now the allocation's
        OPENSSL_cleanse(b->data(), b->capacity());
    }
}

// ---- Read paths ----

void ConsumerConnection::log_empty_read(int rc) {
    uint64_t held_back = 0;
    // admit rate-limits the line; when it does let a line through, the count of lines held back
    // before it is reported first.
    if (!m_empty_read_log.admit(&held_back)) return;
    detail::log_held_back(VORN_LOG_ERROR, VORN_SRC, __LINE__, kEmptyReadText, held_back);
    VORN_LOG(VORN_LOG_ERROR, kEmptyReadText << rc);
}

void ConsumerConnection::log_held_back_lines() {
    // take_all hands over each line's held-back count, so lines held back so far are reported here
    // rather than at their next admitted occurrence.
    detail::log_held_back(VORN_LOG_WARN, VORN_SRC, __LINE__, kBadTypeText,
                          m_bad_type_log.take_all());
    detail::log_held_back(VORN_LOG_ERROR, VORN_SRC, __LINE__, kEmptyReadText,
                          m_empty_read_log.take_all());
    detail::log_held_back(VORN_LOG_WARN, VORN_SRC, __LINE__, READ_PAUSE_LOG_TEXT,
                          m_read_pause_log.take_all());
}

int ConsumerConnection::read_socket() {
    // Room is reserved for one whole block, header plus largest payload, so a single read never
    // outgrows the reservation.
    const size_t max_read = detail::BLOCK_HEADER_SIZE + detail::BLOCK_MAX_PAYLOAD;
    unsigned char* dst = sock_in_buff.reserve_write(max_read);
    int n = 0;
    const int rc = sys_read(server_sock, dst, static_cast<int>(max_read), &n);
    // On any error, would-block included, nothing is committed and the reserved space stays
    // unused.
    if (rc != 0) return rc;
    sock_in_buff.commit_write(static_cast<size_t>(n));
    server_bytes_read.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    VORN_LOG_DEBUG_F(DEB_SOCKET_IN, sock_subject(server_sock),
                     "read: " << n << " data: "
                              << hex_dump(sock_in_buff.data(), sock_in_buff.size(), 0,
                                          max_dump(sock_in_buff.size())));
    // Whole blocks move from sock_in_buff into read_buff through the inflate stream; a partial
    // block stays for the next read.
    return detail::deframe_blocks(sock_in_buff, &z_strm, read_buff);
}

int ConsumerConnection::read_messages() {
    const int rc = read_socket();
    // A read that found nothing is not a link error: it is logged, rate-limited, and the caller
    // sees 0.
    if (rc == SYS_ERROR_EWOULDBLOCK || rc == SYS_ERROR_EINTR) {  // nothing this time
        log_empty_read(rc);
        return 0;
    }
    if (rc != 0) {
        VORN_LOG(VORN_LOG_ERROR, "RT: Read Server e:" << rc);
        return rc;
    }
    return parse_messages();
}

int ConsumerConnection::parse_messages() {
    // One read of each clock stamps every message of this read.
    const uint64_t stamp = RT_Message::arrival_stamp();
    const clock_type queued_at = clock_type::current();
    const size_t limit = m_messages.limit();
    // Cleared for every read; it is set again only when this read stops at the queue's bound.
    m_parse_pending = false;
    size_t used = 0;
    int result = 0;
    QueuedMsgs_t collected;
    size_t ncollected = 0;
    // What a queued message holds comes from the pool: a backlog's memory goes back to the OS as
    // its messages are freed. The scope is open while the reader parses into such messages, once
    // for the read, and closed before anything else runs (line-control orders, the application's
    // notification hook), so that no other storage is the pool's.
    std::optional<detail::MessagePoolScope> pooled;
    for (;;) {
        detail::TypedMessage tm;
        // used counts the bytes of messages already handled in this call; they leave read_buff in
        // one erase at the end.
        const int s = detail::split_message(read_buff.data() + used, read_buff.size() - used, &tm);
        if (s == detail::SPLIT_NEED_MORE) break;
        if (s < 0) {
            log_refused_body(s, read_buff.data() + used);
            result = RT_E_PROTOCOL;
            break;
        }
        if (tm.type == RT_RESP_MSG) {
            // A limit of 1000 with 1000 bytes held stops here; the message is left unparsed in
            // read_buff, and used does not count it.
            if (m_messages.held_bytes() >= limit) {
                // The queue is at its bound: this message and the rest wait here, whole, until
                // dispatch has taken the queue below half (main_loop).
                m_parse_pending = true;
                break;
            }
            // Spare messages are taken back from the queue before any new one is made.
            if (m_reader_spares.empty()) m_messages.take_spares(m_reader_spares);
            if (!pooled) pooled.emplace();
            if (m_reader_spares.empty()) {
                // The unique_ptr frees the new message if emplace_back throws; once the list holds
                // it, ownership passes to the list.
                std::unique_ptr<RT_Message, detail::MessageDeleter> fresh(
                    detail::new_received_message(tm.body_len));
                m_reader_spares.emplace_back(*fresh, queued_at);
                fresh.release();
            }
            // splice moves the first spare into the batch without allocating.
            collected.splice(collected.end(), m_reader_spares, m_reader_spares.begin());
            QueuedMsg& entry = collected.back();
            RT_Message* msg = entry;
            if (parse_body(tm, *msg, stamp) != 0) {
                // The failed entry goes back to the spares; used is not advanced past it.
                m_reader_spares.splice(m_reader_spares.begin(), collected,
                                       std::prev(collected.end()));
                result = RT_E_PROTOCOL;
                break;
            }
            entry.set_enqueue_time(queued_at);
            entry.set_bytes(queued_bytes_of(*msg));
            // Every READ_CACHE_SIZE messages the batch is pushed; the pool scope closes before the
            // notification hook runs, and the count restarts either way.
            if (++ncollected >= static_cast<size_t>(READ_CACHE_SIZE)) {
                if (push_messages(collected, ncollected)) {
                    pooled.reset();
                    notify_pushed(ncollected);
                }
                ncollected = 0;
            }
        } else if (tm.type == RT_CTRL_MSG) {
            // A control message closes the pool scope first, so its local message and its handler
            // use no pooled storage.
            pooled.reset();
            RT_Message msg;
            if (parse_body(tm, msg, stamp) != 0) return RT_E_PROTOCOL;
            const int h = handle_line_ctrl_msg(msg);
            if (h != 0) {
                VORN_LOG(VORN_LOG_ERROR,
                         "RT: Handle Line Ctrl Msg e:"
                             << h << " Sz: " << tm.body_len << " Msg->"
                             << hex_dump(tm.body, tm.body_len, 0, max_dump(tm.body_len)));
                // Data messages collected before the failed order are still pushed and notified
                // before the error goes back.
                push_messages_and_notify(collected, ncollected);
                return h;
            }
        } else {
            pooled.reset();
            uint64_t held_back = 0;
            if (m_bad_type_log.admit(&held_back)) {
                detail::log_held_back(VORN_LOG_WARN, VORN_SRC, __LINE__, kBadTypeText, held_back);
                VORN_LOG(VORN_LOG_WARN,
                         kBadTypeText << " mtype: " << detail::printable_byte(tm.type));
                VORN_LOG_DEBUG(DEB_MSG_IN, "Bad Msg->" << hex_dump(tm.body, tm.body_len, 0,
                                                                   max_dump(tm.body_len)));
            }
        }
        used += tm.total;
    }
    pooled.reset();
    push_messages_and_notify(collected, ncollected);
    // Only whole messages handled here are removed; a partial one stays at the front for the next
    // read.
    read_buff.erase(used);
    return result;
}

int ConsumerConnection::read_handshake_socket() {
    const int rc = read_socket();
    // Unlike read_messages, the empty-read code is returned; read_single_message treats it as no
    // error.
    if (rc == SYS_ERROR_EWOULDBLOCK || rc == SYS_ERROR_EINTR) log_empty_read(rc);
    return rc;
}

int ConsumerConnection::read_single_message(RT_Message* msg, bool* complete) {
    VORN_ASSERT(server_sock != SYS_INVALID_SOCKET);
    *complete = false;
    const int rc = read_handshake_socket();
    if (rc != 0 && rc != SYS_ERROR_EWOULDBLOCK && rc != SYS_ERROR_EINTR) {
        VORN_LOG(VORN_LOG_ERROR, "RT: Read Server e:" << rc);
        return rc;
    }
    // Deframed and still-framed bytes together are bounded, so a server sending no reply cannot
    // grow the handshake buffers without end.
    if (read_buff.size() + sock_in_buff.size() > MAX_HANDSHAKE_BYTES) {
        VORN_LOG(VORN_LOG_ERROR, "RT: Bad Protocol, Closing connection.  handshake data above "
                                     << MAX_HANDSHAKE_BYTES << " bytes");
        return RT_E_PROTOCOL;
    }
    return parse_single_message(msg, complete);
}

int ConsumerConnection::parse_single_message(RT_Message* msg, bool* complete) {
    *complete = false;
    const uint64_t stamp = RT_Message::arrival_stamp();
    // Every whole message already here is handled: line-control messages are obeyed and the
    // first 'R' message completes the wait; what follows it stays for the next state.
    for (;;) {
        RT_Message taken;
        bool control = false;
        bool whole = false;
        uint32_t body_len = 0;
        const int rc =
            detail::take_handshake_message(read_buff, taken, &control, &whole, stamp, &body_len);
        // An error, or no whole message yet, ends the call with complete still false.
        if (rc != 0 || !whole) return rc;
        if (control) {
            const int h = handle_line_ctrl_msg(taken);
            if (h != 0) {
                VORN_LOG(VORN_LOG_ERROR, "RT: Handle Line Ctrl Msg e:" << h << " Sz: " << body_len);
                return h;
            }
            continue;
        }
        // swap hands the message over without a copy; bytes after it stay in read_buff for the
        // next state.
        msg->swap(taken);
        *complete = true;
        return 0;
    }
}

}  // namespace KVR
