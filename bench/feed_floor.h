// The least work a one-thread reader of the feed does per update, as the reference the consumer's
// end-to-end rate is measured against: the connection's bytes copied out of memory as a read
// copies them, blocks de-framed (inflated when compressed), typed messages cut from the stream,
// each field-list message parsed into a flat record of views and handed to one callback. No queue,
// no second thread, no system call, no record image. Written from the wire format, not from the
// library's code, so that the reference shares none of the library's costs.
#ifndef VORN_BENCH_FEED_FLOOR_H
#define VORN_BENCH_FEED_FLOOR_H

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vorn_bench {

// One field-list message: views into the de-framed stream, valid during the callback.
struct FlatUpdate {
    int32_t tag = 0;
    uint8_t flags = 0;
    const unsigned char* key = nullptr;
    size_t key_len = 0;
    int nfields = 0;
    uint16_t fids[254];
    const unsigned char* values[254];
    uint8_t lens[254];
};

// Parses one message body into m: header, key, the optional blocks its flags announce, the field
// list. False when any length runs past the body or the field list does not end exactly at its end.
inline bool parse_flat(const unsigned char* b, size_t len, FlatUpdate& m) {
    size_t pos = 6;  // tag, flags, marker
    auto text = [&](const unsigned char** p, size_t* n) {
        if (len - pos < 2) return false;
        const size_t l = (size_t(b[pos]) << 8) | b[pos + 1];
        if (len - pos - 2 < l) return false;
        *p = b + pos + 2;
        *n = l;
        pos += 2 + l;
        return true;
    };
    if (len < 6) return false;
    m.tag = static_cast<int32_t>((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) |
                                 (uint32_t(b[2]) << 8) | b[3]);
    m.flags = b[4];
    const unsigned char* skip = nullptr;
    size_t skip_n = 0;
    if (!text(&m.key, &m.key_len)) return false;
    if (m.flags & 128) {  // error code and text
        if (len - pos < 2) return false;
        pos += 2;
        if (!text(&skip, &skip_n)) return false;
    }
    if ((m.flags & 16) && !text(&skip, &skip_n)) return false;  // stale reason
    if ((m.flags & 8) && !text(&skip, &skip_n)) return false;   // permissions
    if (len - pos < 3) return false;
    pos += 2;  // the field list's length; the walk below checks it ends at the body's end
    const int n = b[pos++];
    if (n > 254 || len - pos < 2 * size_t(n)) return false;
    std::memcpy(m.fids, b + pos, 2 * size_t(n));  // little-endian on the wire and here
    pos += 2 * size_t(n);
    for (int i = 0; i < n; ++i) {
        if (pos >= len) return false;
        m.lens[i] = b[pos];
        m.values[i] = b + pos + 1;
        pos += 1 + size_t(b[pos]);
    }
    m.nfields = n;
    return pos == len;
}

using FloorCallback = void (*)(const FlatUpdate&, void* closure);

// One connection's stream, fed in order: from memory by read_all, or by the caller's own reads into
// read_space() followed by took(). Buffers grow to the largest read, block and message seen
// and are reused, so steady state allocates nothing.
class FeedFloor {
public:
    static constexpr size_t kReadSize = 64 * 1024;  // what one read takes at most

    FeedFloor(FloorCallback cb, void* closure) : m_cb(cb), m_closure(closure) {
        m_read.resize(kReadSize + kMaxBlock);
        m_stream.resize(4 * kReadSize);
        m_z_live = inflateInit(&m_z) == Z_OK;
    }
    ~FeedFloor() {
        if (m_z_live) inflateEnd(&m_z);
    }
    FeedFloor(const FeedFloor&) = delete;
    FeedFloor& operator=(const FeedFloor&) = delete;

    // Takes the next bytes of the stream, copied out kReadSize at a time as reads copy them;
    // false on a malformed message or a zlib fault, after which the floor takes nothing more.
    bool read_all(const std::string& bytes) {
        for (size_t off = 0; off < bytes.size() && !m_failed;) {
            const size_t n = std::min(kReadSize, bytes.size() - off);
            std::memcpy(read_space(), bytes.data() + off, n);
            took(n);
            off += n;
        }
        return !m_failed;
    }
    // Where the next read puts its bytes: room for kReadSize.
    char* read_space() { return reinterpret_cast<char*>(m_read.data() + m_read_len); }
    // Takes the n bytes (at most kReadSize) a read put at read_space(); false as read_all.
    bool took(size_t n) {
        if (!m_failed) m_failed = n > kReadSize || !process(n);
        return !m_failed;
    }
    // Field-list messages handed to the callback so far.
    int64_t updates() const { return m_updates; }

private:
    static constexpr size_t kMaxBlock = 2 + 2047;

    // De-frames every whole block read so far; the rest of a block waits for the next read.
    bool process(size_t n) {
        m_read_len += n;
        const unsigned char* r = m_read.data();
        size_t pos = 0;
        while (m_read_len - pos >= 2) {
            const unsigned h = (unsigned(r[pos]) << 8) | r[pos + 1];
            const size_t blen = h & 0x7FF;
            if (m_read_len - pos - 2 < blen) break;
            if (h & 0x800) {
                if (!inflate_block(r + pos + 2, blen)) return false;
            } else {
                append(r + pos + 2, blen);
            }
            pos += 2 + blen;
        }
        m_read_len -= pos;  // under one block left
        std::memmove(m_read.data(), m_read.data() + pos, m_read_len);
        return split();
    }

    void reserve(size_t more) {
        if (m_stream.size() - m_stream_len < more)
            m_stream.resize(std::max(2 * m_stream.size(), m_stream_len + more));
    }
    void append(const unsigned char* p, size_t n) {
        reserve(n);
        std::memcpy(m_stream.data() + m_stream_len, p, n);
        m_stream_len += n;
    }
    bool inflate_block(const unsigned char* p, size_t n) {
        if (!m_z_live) return false;
        m_z.next_in = const_cast<Bytef*>(p);
        m_z.avail_in = static_cast<uInt>(n);
        do {
            reserve(kReadSize);
            m_z.next_out = m_stream.data() + m_stream_len;
            m_z.avail_out = static_cast<uInt>(m_stream.size() - m_stream_len);
            const int rc = inflate(&m_z, Z_SYNC_FLUSH);
            if (rc != Z_OK && !(rc == Z_BUF_ERROR && m_z.avail_in == 0)) return false;
            m_stream_len = m_stream.size() - m_z.avail_out;
        } while (m_z.avail_out == 0);
        return true;
    }
    // Cuts whole typed messages from the stream and calls back for each field-list message.
    bool split() {
        const unsigned char* s = m_stream.data();
        size_t used = 0;
        while (m_stream_len - used >= 4) {
            const size_t blen =
                (size_t(s[used + 1]) << 16) | (size_t(s[used + 2]) << 8) | s[used + 3];
            const size_t head = s[used] == 'V' ? 8 : 4;  // 'V' carries a version word
            if (m_stream_len - used < head || m_stream_len - used - head < blen) break;
            if (s[used] == 'R') {
                if (!parse_flat(s + used + head, blen, m_msg)) return false;
                ++m_updates;
                m_cb(m_msg, m_closure);
            }
            used += head + blen;
        }
        m_stream_len -= used;
        std::memmove(m_stream.data(), m_stream.data() + used, m_stream_len);
        return true;
    }

    FloorCallback m_cb;
    void* m_closure;
    std::vector<unsigned char> m_read;
    size_t m_read_len = 0;
    std::vector<unsigned char> m_stream;
    size_t m_stream_len = 0;
    z_stream m_z{};
    bool m_z_live = false;
    bool m_failed = false;
    int64_t m_updates = 0;
    FlatUpdate m_msg;
};

}  // namespace vorn_bench

#endif  // VORN_BENCH_FEED_FLOOR_H
