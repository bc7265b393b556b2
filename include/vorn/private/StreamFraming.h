// The feed-server stream without I/O: blocks (2-byte header, 11-bit length, zlib flag), one zlib
// stream per TCP connection inflated with sync flushes, and typed messages (type byte, 24-bit
// body length). Everything here takes bytes and gives bytes or messages; the socket calls live in
// the connection's thin read and write paths.
#ifndef VORN_PRIVATE_STREAMFRAMING_H
#define VORN_PRIVATE_STREAMFRAMING_H

#include "vorn/DynBuffer.h"
#include "vorn/detail/vorn_config.h"
#include "vorn/private/RT_MsgTypes.h"

#include <cstddef>
#include <cstdint>
#include <zlib.h>

namespace KVR {

class RT_Message;
class RT_RequestRep;

// Inflates one compressed payload into out (sync flush), consuming all of it. Returns 0 (Z_OK),
// or zlib's code (Z_STREAM_END counts as an error) after an ERROR line "inflate failed; e: ...".
// An empty payload, or Z_BUF_ERROR with all input used and nothing produced, is success.
// Any thread that owns z_strm and out.
int zlib_inflate(z_stream* z_strm, const void* data, unsigned size, DynBuffer& out);

// msg_len capped at 1000: the most bytes any hex dump of the connection's log lines shows.
size_t max_dump(size_t msg_len);

namespace detail {

constexpr size_t BLOCK_HEADER_SIZE = 2;
constexpr size_t BLOCK_MAX_PAYLOAD = 2047;  // low 11 bits of the header
constexpr unsigned BLOCK_LEN_MASK = 0x7FFu;
constexpr unsigned BLOCK_ZLIB_FLAG = 0x800u;          // bits 12-15 are ignored on input
constexpr size_t MSG_HEADER_SIZE = 4;                 // type byte + 24-bit body length
constexpr size_t EXT_VERSION_SIZE = 4;                // 'V' only, not counted in the length
constexpr uint32_t MAX_BODY_24 = 0xFFFFFFu;           // largest body the header can describe
constexpr uint32_t MAX_INCOMING_BODY = 512u * 1024u;  // larger declared bodies are refused

// Moves every whole block at the front of in to out: plain payloads appended, compressed ones
// inflated through z (which must be initialised). Used blocks leave in; a partial block or a
// lone header byte stays for more input. Returns 0, or zlib_inflate's code (the failing block
// and those after it stay in in; blocks before it have been moved).
int deframe_blocks(DynBuffer& in, z_stream* z, DynBuffer& out);

// One whole typed message found at the front of a message stream.
struct TypedMessage {
    unsigned char type = 0;
    uint32_t body_len = 0;
    const unsigned char* body = nullptr;  // points into the caller's bytes
    size_t total = 0;                     // header + body: the bytes to consume
};

constexpr int SPLIT_NEED_MORE = 0;
constexpr int SPLIT_MESSAGE = 1;

// Looks at data[0..len): SPLIT_MESSAGE with *out filled when a whole message is there,
// SPLIT_NEED_MORE when more bytes are needed, RT_E_PROTOCOL when the declared body exceeds
// body_cap (decided from the header alone, before any body byte is buffered). Pure.
int split_message(const unsigned char* data, size_t len, TypedMessage* out,
                  uint32_t body_cap = MAX_INCOMING_BODY);

// Parses a typed message's body into msg with the given arrival stamp. 0, or RT_E_PROTOCOL after
// an ERROR line "RT: Msg Deserialization e:" with a capped dump, for a malformed body.
int parse_body(const TypedMessage& tm, RT_Message& msg, uint64_t stamp);
// The ERROR line for a message whose declared body split_message refused (err) at header.
void log_refused_body(int err, const unsigned char* header);

// Appends one typed message to out: 'Q' or 'V' (extended: version word 1 after the length) for
// a request, 'C' for a control message. Returns 0, the body writer's code (nothing appended), or
// RT_E_LIMIT when the body does not fit the 24-bit length (nothing appended).
int append_request(DynBuffer& out, const RT_RequestRep& req);
int append_control(DynBuffer& out, const RT_Message& msg);

// Cuts data into blocks of at most 2047 payload bytes, each behind its 16-bit big-endian
// length (flag bits clear), appended to out. Pieces ignore message boundaries.
void frame_blocks(const unsigned char* data, size_t len, DynBuffer& out);

// The whole incoming path in one object (de-framer, inflater, splitter) over buffers of its own,
// for tests, fuzzing and benchmarks. The connection runs the same functions over its fields.
class StreamDecoder {
public:
    StreamDecoder();
    ~StreamDecoder();
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;

    // Takes raw socket bytes and de-frames every whole block. Returns 0 or zlib's code; after a
    // failure the decoder is unusable (as the connection drops the link).
    int feed(const void* bytes, size_t len);
    // The next whole message (stays valid until consume or feed), SPLIT_NEED_MORE, or
    // RT_E_PROTOCOL as split_message.
    int next(TypedMessage* out) const;
    // Drops the n bytes of the message that next returned.
    void consume(size_t n);

    size_t pending_raw() const { return m_in.size(); }
    size_t pending_stream() const { return m_stream.size(); }

private:
    DynBuffer m_in;
    DynBuffer m_stream;
    z_stream m_z;
    bool m_z_ok;
};

}  // namespace detail
}  // namespace KVR

#endif
