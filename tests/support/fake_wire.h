// The feed wire as the fake feed server speaks it, written from the wire format alone and
// independent of the library's own serialisers, so that tests compare two separate readings of
// the format. Everything here takes bytes and gives values (or the reverse); no I/O.
//
// Layers, outermost first:
//  - blocks: a 16-bit big-endian header (bits 0-10 the payload length, bit 0x800 "payload is a
//    piece of the connection's zlib stream", bits 12-15 ignored) and the payload;
//  - typed messages in the de-framed stream: a type byte, a 24-bit big-endian body length and the
//    body; type 'V' has a 32-bit version word after the length, outside the length;
//  - bodies: field-list messages ('R', 'C') and requests ('Q', 'V').
#ifndef VORN_TEST_SUPPORT_FAKE_WIRE_H
#define VORN_TEST_SUPPORT_FAKE_WIRE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorn_test {
namespace wire {

// Typed message kinds.
constexpr char kRequest = 'Q';
constexpr char kRequestExt = 'V';
constexpr char kControl = 'C';
constexpr char kResponse = 'R';

// Message flag bits.
constexpr uint8_t kFlagError = 128;
constexpr uint8_t kFlagClosed = 64;
constexpr uint8_t kFlagComplete = 32;
constexpr uint8_t kFlagStale = 16;
constexpr uint8_t kFlagPerms = 8;
constexpr uint8_t kFlagNonAggregatable = 4;
constexpr uint8_t kFlagInitial = 2;
constexpr uint8_t kFlagAggregated = 1;

// Request types.
constexpr uint8_t kReqWatch = 1;
constexpr uint8_t kReqSnap = 2;
constexpr uint8_t kReqCancel = 3;
constexpr uint8_t kReqLogin = 4;
constexpr uint8_t kReqLogout = 5;

// Login request tags (the scheme).
constexpr int32_t kAuthKeyAgreement = 2;
constexpr int32_t kAuthToken = 3;

// Field ids of the control block.
constexpr uint16_t kFidAuthService = 8998;
constexpr uint16_t kFidUserHost = 8999;
constexpr uint16_t kFidServiceName = 9000;
constexpr uint16_t kFidGenerator = 9008;
constexpr uint16_t kFidSalt = 9009;
constexpr uint16_t kFidDefaultService = 9010;

constexpr size_t kMaxBlockPayload = 2047;
constexpr uint16_t kBlockCompressed = 0x800;
constexpr uint32_t kMaxBody = 0xFFFFFF;  // what 24 bits can describe

// Big-endian helpers.
void put_u16(std::string& out, uint16_t v);
void put_u32(std::string& out, uint32_t v);
uint16_t get_u16(const unsigned char* p);
uint32_t get_u32(const unsigned char* p);

// ---- message bodies ('R' and 'C') ----

// One field-list message as it travels. The optional blocks are written and read by the flag
// bits: error code and description by kFlagError, stale reason by kFlagStale, permissions by
// kFlagPerms. Field ids travel little-endian, everything else big-endian.
struct Message {
    int32_t tag = 0;
    uint8_t flags = 0;
    uint8_t marker = 0x66;  // written as given; the reader keeps what it found
    std::string key;
    int16_t error = 0;
    std::string error_text;
    std::string stale_reason;
    std::string perms;
    std::vector<std::pair<uint16_t, std::string>> fields;

    // Value of the first field with this id, or nullptr.
    const std::string* field(uint16_t fid) const;
    // Values of every field with this id, in order.
    std::vector<std::string> all(uint16_t fid) const;
    Message& add(uint16_t fid, std::string value) {
        fields.emplace_back(fid, std::move(value));
        return *this;
    }
    // Sets the code and text and the error and closed flags (as the library's own does, a code
    // of 0 clears the error flag but keeps the closed one).
    Message& set_error(int16_t code, std::string text);
    Message& set_stale(std::string reason);
    Message& set_perms(std::string text);
};

bool operator==(const Message& a, const Message& b);

// The body; throws std::length_error when a key, text, field value or the field count cannot be
// represented (key and texts above 65535 bytes, a value above 255 bytes, more than 254 fields).
std::string encode_message(const Message& m);
// Strict reader: the whole input must be exactly one body (every length inside it, count at most
// 254, data_len consistent, value slots ending exactly at the end). False on any mismatch; *out
// is written only on success. why (optional) receives a short reason on failure.
bool decode_message(const void* data, size_t len, Message* out, std::string* why = nullptr);

// ---- request bodies ('Q' and 'V') ----

// A request. extended chooses the form: the normal form carries tag, the extended form tags
// (and a 32-bit key length).
struct Request {
    bool extended = false;
    int32_t tag = -1;
    std::vector<int32_t> tags;
    uint8_t type = kReqWatch;
    uint8_t symbol_type = 0;
    std::string service;
    std::string key;
    std::string options;
    std::string auth_token;
};

bool operator==(const Request& a, const Request& b);

// The body in the form chosen by extended; throws std::length_error on a text that does not fit
// its length field, or an extended request with no tags.
std::string encode_request(const Request& r);
// Strict reader of one body of the given form: every text complete and nothing left over; an
// extended body needs at least one tag. False on any mismatch, *out written only on success.
bool decode_request(const void* data, size_t len, bool extended, Request* out,
                    std::string* why = nullptr);

// ---- typed messages ----

struct Typed {
    char type = 0;
    uint32_t version = 0;  // 'V' only
    std::string body;
};

// type, 24-bit length and body ('V' also gets the version word, 1 unless given). Throws
// std::length_error for a body that 24 bits cannot describe.
std::string encode_typed(char type, const std::string& body, uint32_t version = 1);
inline std::string typed_message(char type, const Message& m) {
    return encode_typed(type, encode_message(m));
}
inline std::string typed_request(const Request& r) {
    return encode_typed(r.extended ? kRequestExt : kRequest, encode_request(r));
}

// Cuts the de-framed stream into typed messages. Bodies above max_body are refused before they
// are buffered. 'V' is the only type with a version word; every other type byte is taken with a
// 4-byte header (the caller decides what an unknown type means).
class TypedSplitter {
public:
    enum class Status { kNeedMore, kMessage, kError };
    explicit TypedSplitter(uint32_t max_body = kMaxBody) : m_max_body(max_body) {}
    void feed(const void* data, size_t len);
    // The next whole message into *out, kNeedMore when it is not all here yet, kError (sticky)
    // for a declared body above the limit.
    Status next(Typed* out);
    size_t buffered() const { return m_buf.size() - m_pos; }

private:
    std::string m_buf;
    size_t m_pos = 0;
    uint32_t m_max_body;
    bool m_failed = false;
};

// ---- blocks and zlib ----

uint16_t block_header(size_t payload_len, bool compressed);
// One block: header and payload (at most 2047 bytes; std::length_error beyond).
std::string encode_block(const std::string& payload, bool compressed);
// Plain blocks of at most max_block payload bytes each (an empty input gives no block).
std::string frame_plain(const std::string& data, size_t max_block = kMaxBlockPayload);

// One deflate stream per connection; every call ends with a sync flush so the peer can inflate
// each piece as it arrives.
class Deflater {
public:
    explicit Deflater(int level = 6);
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    // The compressed bytes of data, ending on a sync-flush point. Throws std::runtime_error when
    // zlib fails.
    std::string compress(const std::string& data);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Compressed blocks: data compressed through d (pieces of at most max_block input bytes, each
// sync-flushed) and the compressed bytes cut into blocks of at most max_block payload bytes.
std::string frame_compressed(Deflater& d, const std::string& data,
                             size_t max_block = kMaxBlockPayload);

class Inflater {
public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    // Appends the inflated bytes of one payload to out. False on a corrupt stream, on the end of
    // the stream (one stream lasts the whole connection), or when the output passes max_out.
    bool inflate(const void* data, size_t len, std::string& out, size_t max_out = 1u << 24);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Reads blocks from a byte stream: plain payloads are appended as they are, compressed ones are
// inflated through the connection's one zlib stream.
class Deframer {
public:
    enum class Status { kOk, kError };
    // Appends the message-stream bytes of every whole block in data (with what was kept from
    // earlier calls) to out; a partial block is kept. kError (sticky) on a corrupt zlib payload.
    Status feed(const void* data, size_t len, std::string& out);
    size_t pending() const { return m_buf.size(); }
    size_t blocks() const { return m_blocks; }
    size_t compressed_blocks() const { return m_compressed; }

private:
    std::string m_buf;
    Inflater m_inflater;
    size_t m_blocks = 0;
    size_t m_compressed = 0;
    bool m_failed = false;
};

// Hex text (upper case) and back, for key-agreement values and for test diagnostics.
std::string to_hex(const std::string& bytes);
std::string from_hex(const std::string& hex);  // throws std::invalid_argument on bad hex

}  // namespace wire
}  // namespace vorn_test

#endif
