/*
 * Builds and parses the feed's three wire layers: blocks with a 16-bit header, typed messages with
 * a 24-bit length, and field-list or request bodies. Encoders append big-endian integers through
 * put_u16 and put_u32 and throw std::length_error when a length cannot be represented. Decoders
 * run a bounds-checked Reader over the whole input and report a reason through fail. TypedSplitter
 * and Deframer keep a byte buffer across feed calls, so a partial message or block waits for the
 * rest. Deframer sends compressed payloads through one Inflater for its whole life, matching
 * frame_compressed, which sends through one caller-held Deflater.
 */
#include "support/fake_wire.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace vorn_test {
namespace wire {

void put_u16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

void put_u32(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

uint16_t get_u16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t get_u32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

namespace {

void put_text16(std::string& out, const std::string& s, const char* what) {
    if (s.size() > 0xFFFF) throw std::length_error(std::string(what) + " longer than 65535 bytes");
    put_u16(out, static_cast<uint16_t>(s.size()));
    out += s;
}

// Bounds-checked cursor over one body.
class Reader {
public:
    // A null pointer is given length 0, so every read on it fails instead of touching memory.
    Reader(const void* data, size_t len)
        : m_p(static_cast<const unsigned char*>(data)), m_len(data ? len : 0) {}
    // The checked reads never move m_pos past m_len; only skip can, so callers of skip must have
    // checked left() first.
    size_t left() const { return m_len - m_pos; }
    size_t pos() const { return m_pos; }
    bool u8(uint8_t* v) {
        if (left() < 1) return false;
        *v = m_p[m_pos++];
        return true;
    }
    bool u16(uint16_t* v) {
        if (left() < 2) return false;
        *v = get_u16(m_p + m_pos);
        m_pos += 2;
        return true;
    }
    bool u32(uint32_t* v) {
        if (left() < 4) return false;
        *v = get_u32(m_p + m_pos);
        m_pos += 4;
        return true;
    }
    bool bytes(size_t n, std::string* out) {
        if (left() < n) return false;
        out->assign(reinterpret_cast<const char*>(m_p + m_pos), n);
        m_pos += n;
        return true;
    }
    bool text16(std::string* out) {
        uint16_t n = 0;
        // A 16-bit length, then that many bytes: 00 03 'a' 'b' 'c' yields "abc" and advances by 5.
        return u16(&n) && bytes(n, out);
    }
    bool text32(std::string* out) {
        uint32_t n = 0;
        return u32(&n) && bytes(n, out);
    }
    const unsigned char* here() const { return m_p + m_pos; }
    // Unchecked: decode_message calls it only after data_len has proved the ids are present.
    void skip(size_t n) { m_pos += n; }

private:
    const unsigned char* m_p;
    size_t m_len;
    size_t m_pos = 0;
};

// Always false, so callers can write return fail(...) in one step; why may be null.
bool fail(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
}

}  // namespace

// ---- messages ----

const std::string* Message::field(uint16_t fid) const {
    // Linear scan in insertion order, so with duplicate ids the earliest wins.
    for (const auto& f : fields)
        if (f.first == fid) return &f.second;
    return nullptr;
}

std::vector<std::string> Message::all(uint16_t fid) const {
    std::vector<std::string> out;
    for (const auto& f : fields)
        if (f.first == fid) out.push_back(f.second);
    return out;
}

Message& Message::set_error(int16_t code, std::string text) {
    error = code;
    error_text = std::move(text);
    // Closed is set whatever the code; only the error bit follows the code.
    flags |= kFlagClosed;
    if (code != 0)
        flags |= kFlagError;
    else
        flags &= static_cast<uint8_t>(~kFlagError);
    return *this;
}

Message& Message::set_stale(std::string reason) {
    stale_reason = std::move(reason);
    flags |= kFlagStale;
    return *this;
}

Message& Message::set_perms(std::string text) {
    perms = std::move(text);
    // An empty text clears the flag, so the encoder writes no permissions block for it.
    if (perms.empty())
        flags &= static_cast<uint8_t>(~kFlagPerms);
    else
        flags |= kFlagPerms;
    return *this;
}

bool operator==(const Message& a, const Message& b) {
    // Every member is compared, including those whose flag bit is clear and which therefore do not
    // travel.
    return a.tag == b.tag && a.flags == b.flags && a.marker == b.marker && a.key == b.key &&
           a.error == b.error && a.error_text == b.error_text && a.stale_reason == b.stale_reason &&
           a.perms == b.perms && a.fields == b.fields;
}

std::string encode_message(const Message& m) {
    // The count travels in one byte, and the decoder refuses 255, so 254 is the limit on both
    // sides.
    if (m.fields.size() > 254) throw std::length_error("more than 254 fields");
    std::string out;
    put_u32(out, static_cast<uint32_t>(m.tag));
    out.push_back(static_cast<char>(m.flags));
    out.push_back(static_cast<char>(m.marker));
    put_text16(out, m.key, "key");
    if (m.flags & kFlagError) {
        put_u16(out, static_cast<uint16_t>(m.error));
        put_text16(out, m.error_text, "error text");
    }
    if (m.flags & kFlagStale) put_text16(out, m.stale_reason, "stale reason");
    if (m.flags & kFlagPerms) put_text16(out, m.perms, "permissions");
    size_t values = 0;
    for (const auto& f : m.fields) {
        if (f.second.size() > 255) throw std::length_error("field value longer than 255 bytes");
        values += 1 + f.second.size();
    }
    // data_len covers the count byte, two bytes per id and each value's length byte plus value.
    // Two fields "ab" and "" give 1 + 4 + 3 + 1 = 9. The largest possible, 1 + 508 + 254 * 256 =
    // 65533, still fits 16 bits.
    put_u16(out, static_cast<uint16_t>(1 + 2 * m.fields.size() + values));
    out.push_back(static_cast<char>(m.fields.size()));
    // All ids come first and all value slots after them, in the same order.
    for (const auto& f : m.fields) {  // ids little-endian
        out.push_back(static_cast<char>(f.first & 0xFF));
        out.push_back(static_cast<char>(f.first >> 8));
    }
    for (const auto& f : m.fields) {
        out.push_back(static_cast<char>(f.second.size()));
        out += f.second;
    }
    return out;
}

bool decode_message(const void* data, size_t len, Message* out, std::string* why) {
    if (!data) return fail(why, "null input");
    Reader r(data, len);
    Message m;
    uint32_t tag = 0;
    // The header is a 4-byte tag, then one flags byte and one marker byte.
    if (!r.u32(&tag) || !r.u8(&m.flags) || !r.u8(&m.marker)) return fail(why, "short header");
    m.tag = static_cast<int32_t>(tag);
    if (!r.text16(&m.key)) return fail(why, "short key");
    // The optional blocks are read in the encoder's order: error, stale reason, permissions.
    if (m.flags & kFlagError) {
        uint16_t code = 0;
        if (!r.u16(&code) || !r.text16(&m.error_text)) return fail(why, "short error block");
        m.error = static_cast<int16_t>(code);
    }
    if ((m.flags & kFlagStale) && !r.text16(&m.stale_reason))
        return fail(why, "short stale reason");
    if ((m.flags & kFlagPerms) && !r.text16(&m.perms)) return fail(why, "short permissions");
    uint16_t data_len = 0;
    uint8_t count = 0;
    if (!r.u16(&data_len) || !r.u8(&count)) return fail(why, "short field header");
    if (count > 254) return fail(why, "field count above 254");
    // data_len must at least cover the count byte and two bytes per id.
    if (data_len < 1 + 2u * count) return fail(why, "data_len below count and ids");
    // data_len includes the count byte already read, so exactly data_len - 1 bytes must remain.
    // This also guarantees the ids are present for the unchecked reads below.
    if (r.left() != data_len - 1u) return fail(why, "data_len does not end the body");
    std::vector<uint16_t> ids(count);
    for (auto& id : ids) {
        const unsigned char* p = r.here();
        // Field ids are little-endian, unlike every other number.
        id = static_cast<uint16_t>(p[0] | (p[1] << 8));
        r.skip(2);
    }
    for (uint16_t id : ids) {
        uint8_t n = 0;
        std::string v;
        if (!r.u8(&n) || !r.bytes(n, &v)) return fail(why, "value slot past the end");
        m.fields.emplace_back(id, std::move(v));
    }
    // The value slots must end exactly at the end of the input.
    if (r.left() != 0) return fail(why, "bytes after the last value slot");
    *out = std::move(m);
    return true;
}

// ---- requests ----

bool operator==(const Request& a, const Request& b) {
    return a.extended == b.extended && a.tag == b.tag && a.tags == b.tags && a.type == b.type &&
           a.symbol_type == b.symbol_type && a.service == b.service && a.key == b.key &&
           a.options == b.options && a.auth_token == b.auth_token;
}

std::string encode_request(const Request& r) {
    std::string out;
    // The extended form begins with a tag count and the tags; the normal form begins with a single
    // tag.
    if (r.extended) {
        if (r.tags.empty()) throw std::length_error("extended request without tags");
        put_u32(out, static_cast<uint32_t>(r.tags.size()));
        for (int32_t t : r.tags) put_u32(out, static_cast<uint32_t>(t));
    } else {
        put_u32(out, static_cast<uint32_t>(r.tag));
    }
    out.push_back(static_cast<char>(r.type));
    out.push_back(static_cast<char>(r.symbol_type));
    put_text16(out, r.service, "service");
    if (r.extended) {
        // The extended key has a 32-bit length instead of the usual 16 bits.
        if (r.key.size() > 0xFFFFFFFFu) throw std::length_error("key too long");
        put_u32(out, static_cast<uint32_t>(r.key.size()));
        out += r.key;
    } else {
        put_text16(out, r.key, "key");
    }
    put_text16(out, r.options, "options");
    put_text16(out, r.auth_token, "auth token");
    return out;
}

bool decode_request(const void* data, size_t len, bool extended, Request* out, std::string* why) {
    if (!data) return fail(why, "null input");
    Reader rd(data, len);
    Request r;
    r.extended = extended;
    uint32_t v = 0;
    if (!rd.u32(&v)) return fail(why, "short tag");
    if (extended) {
        int32_t n = static_cast<int32_t>(v);
        // The count is read as signed, so a value with the top bit set is refused as not positive.
        if (n <= 0) return fail(why, "tag count not positive");
        // Dividing avoids overflow in n * 4. After this check, the reads in the loop cannot fail.
        if (rd.left() / 4 < static_cast<size_t>(n)) return fail(why, "tags past the end");
        for (int32_t i = 0; i < n; ++i) {
            rd.u32(&v);
            r.tags.push_back(static_cast<int32_t>(v));
        }
    } else {
        r.tag = static_cast<int32_t>(v);
    }
    if (!rd.u8(&r.type) || !rd.u8(&r.symbol_type)) return fail(why, "short type bytes");
    if (!rd.text16(&r.service)) return fail(why, "short service");
    // The key length width depends on the form the caller passes, not on anything in the bytes.
    if (!(extended ? rd.text32(&r.key) : rd.text16(&r.key))) return fail(why, "short key");
    if (!rd.text16(&r.options)) return fail(why, "short options");
    if (!rd.text16(&r.auth_token)) return fail(why, "short auth token");
    if (rd.left() != 0) return fail(why, "bytes after the auth token");
    *out = std::move(r);
    return true;
}

// ---- typed messages ----

std::string encode_typed(char type, const std::string& body, uint32_t version) {
    if (body.size() > kMaxBody) throw std::length_error("body does not fit 24 bits");
    std::string out;
    // For example, 'Q' with a 5-byte body gives 'Q' 00 00 05 and then the body.
    out.push_back(type);
    out.push_back(static_cast<char>((body.size() >> 16) & 0xFF));
    out.push_back(static_cast<char>((body.size() >> 8) & 0xFF));
    out.push_back(static_cast<char>(body.size() & 0xFF));
    // The version word comes after the length and is not counted in it.
    if (type == kRequestExt) put_u32(out, version);
    out += body;
    return out;
}

void TypedSplitter::feed(const void* data, size_t len) {
    // When everything has been consumed, the buffer is reset before appending, so it does not keep
    // dead bytes.
    if (m_pos > 0 && m_pos == m_buf.size()) {
        m_buf.clear();
        m_pos = 0;
    }
    m_buf.append(static_cast<const char*>(data), len);
}

TypedSplitter::Status TypedSplitter::next(Typed* out) {
    if (m_failed) return Status::kError;
    size_t avail = m_buf.size() - m_pos;
    // Four bytes hold the type and length even for 'V'. The limit is checked before the version
    // word has arrived, so an oversized body is refused as soon as its header is in.
    if (avail < 4) return Status::kNeedMore;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m_buf.data()) + m_pos;
    uint32_t len = (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    if (len > m_max_body) {
        // Sticky: every later call returns kError without reading.
        m_failed = true;
        return Status::kError;
    }
    // Only 'V' carries the extra 4-byte version word; every other type byte gets a 4-byte header.
    size_t head = p[0] == kRequestExt ? 8 : 4;
    if (avail < head + len) return Status::kNeedMore;
    out->type = static_cast<char>(p[0]);
    out->version = head == 8 ? get_u32(p + 4) : 0;
    out->body.assign(reinterpret_cast<const char*>(p + head), len);
    m_pos += head + len;
    // The consumed prefix is erased only when it is over 64 KiB and more than half the buffer,
    // which limits how often the copy runs.
    if (m_pos > 65536 && m_pos * 2 > m_buf.size()) {  // keep the buffer from growing for ever
        m_buf.erase(0, m_pos);
        m_pos = 0;
    }
    return Status::kMessage;
}

// ---- blocks ----

uint16_t block_header(size_t payload_len, bool compressed) {
    if (payload_len > kMaxBlockPayload) throw std::length_error("block payload above 2047 bytes");
    // Bits 0-10 hold the length and 0x800 the compressed flag. The 2047 limit keeps the length out
    // of bit 11: 300 compressed bytes give 0x092C.
    return static_cast<uint16_t>(payload_len | (compressed ? kBlockCompressed : 0));
}

std::string encode_block(const std::string& payload, bool compressed) {
    std::string out;
    put_u16(out, block_header(payload.size(), compressed));
    out += payload;
    return out;
}

std::string frame_plain(const std::string& data, size_t max_block) {
    if (max_block == 0 || max_block > kMaxBlockPayload)
        throw std::length_error("block size must be 1 to 2047");
    std::string out;
    // 5000 bytes with max_block 2047 give blocks of 2047, 2047 and 906 bytes; an empty input gives
    // none.
    for (size_t pos = 0; pos < data.size(); pos += max_block)
        out += encode_block(data.substr(pos, max_block), false);
    return out;
}

struct Deflater::Impl {
    z_stream z{};
};

Deflater::Deflater(int level) : m_impl(new Impl) {
    if (deflateInit(&m_impl->z, level) != Z_OK) throw std::runtime_error("deflateInit failed");
}

Deflater::~Deflater() { deflateEnd(&m_impl->z); }

std::string Deflater::compress(const std::string& data) {
    z_stream& z = m_impl->z;
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    unsigned char chunk[4096];
    // A sync flush is complete once deflate leaves output space unused.
    for (int rounds = 0; rounds < 1 << 20; ++rounds) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        int rc = ::deflate(&z, Z_SYNC_FLUSH);
        // Z_BUF_ERROR only means no progress was possible this round and is not treated as a
        // failure.
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
        out.append(reinterpret_cast<char*>(chunk), sizeof chunk - z.avail_out);
        // Done only when all input is taken and the chunk was not filled; a full chunk may leave
        // flush output pending.
        if (z.avail_out != 0 && z.avail_in == 0) return out;
    }
    throw std::runtime_error("deflate did not finish");
}

std::string frame_compressed(Deflater& d, const std::string& data, size_t max_block) {
    if (max_block == 0 || max_block > kMaxBlockPayload)
        throw std::length_error("block size must be 1 to 2047");
    std::string out;
    for (size_t pos = 0; pos < data.size(); pos += max_block) {
        // Each input piece is sync-flushed on its own, then its compressed bytes are cut again.
        // One piece can therefore give several blocks, and all pieces share one stream, so the
        // blocks must be inflated in order.
        std::string c = d.compress(data.substr(pos, max_block));
        for (size_t cpos = 0; cpos < c.size(); cpos += max_block)
            out += encode_block(c.substr(cpos, max_block), true);
    }
    return out;
}

struct Inflater::Impl {
    z_stream z{};
    bool ended = false;
};

Inflater::Inflater() : m_impl(new Impl) {
    if (inflateInit(&m_impl->z) != Z_OK) throw std::runtime_error("inflateInit failed");
}

Inflater::~Inflater() { inflateEnd(&m_impl->z); }

bool Inflater::inflate(const void* data, size_t len, std::string& out, size_t max_out) {
    // After the stream's end, every call fails.
    if (m_impl->ended) return false;
    z_stream& z = m_impl->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<void*>(data));
    z.avail_in = static_cast<uInt>(len);
    unsigned char chunk[8192];
    size_t produced = 0;
    for (;;) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        int rc = ::inflate(&z, Z_SYNC_FLUSH);
        size_t n = sizeof chunk - z.avail_out;
        produced += n;
        // This counts only this call's output and is checked before appending, so the chunk that
        // crosses max_out is not added.
        if (produced > max_out) return false;
        out.append(reinterpret_cast<char*>(chunk), n);
        if (rc == Z_STREAM_END) {
            m_impl->ended = true;
            // The end of the stream counts as failure, since one stream lasts the whole
            // connection.
            return false;
        }
        // With no output and no progress, success depends only on whether all input was used.
        if (rc == Z_BUF_ERROR && n == 0)  // no progress possible: all input used
            return z.avail_in == 0;
        if (rc != Z_OK) return false;
        // All input is used and the chunk was not filled; a full chunk loops again for pending
        // output.
        if (z.avail_in == 0 && z.avail_out != 0) return true;
    }
}

Deframer::Status Deframer::feed(const void* data, size_t len, std::string& out) {
    if (m_failed) return Status::kError;
    // Parsing restarts from the start of the buffer, which holds the partial block kept from the
    // last call followed by the new bytes.
    m_buf.append(static_cast<const char*>(data), len);
    size_t pos = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m_buf.data());
    while (m_buf.size() - pos >= 2) {
        uint16_t h = get_u16(p + pos);
        // The low 11 bits give the length; bits 12-15 are ignored.
        size_t n = h & 0x7FF;
        // An incomplete block stops the loop and stays buffered for the next feed.
        if (m_buf.size() - pos - 2 < n) break;
        if (h & kBlockCompressed) {
            if (!m_inflater.inflate(p + pos + 2, n, out)) {
                m_failed = true;
                // The buffer is dropped and the failure is sticky, because the shared zlib stream
                // cannot be resumed.
                m_buf.clear();
                return Status::kError;
            }
            ++m_compressed;
        } else {
            out.append(reinterpret_cast<const char*>(p + pos + 2), n);
        }
        ++m_blocks;
        pos += 2 + n;
    }
    // The consumed blocks are erased once, after the loop, so p stays valid while it runs.
    m_buf.erase(0, pos);
    return Status::kOk;
}

// ---- hex ----

std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        // The high nibble comes first and upper-case digits are used: byte 0x3F gives "3F".
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string from_hex(const std::string& hex) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit");
    };
    // An odd length throws before any conversion. A bad digit throws partway through, and no
    // result is returned.
    if (hex.size() % 2) throw std::invalid_argument("odd hex length");
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<char>(val(hex[i]) * 16 + val(hex[i + 1])));
    return out;
}

}  // namespace wire
}  // namespace vorn_test
