// Feed-server stream framing without I/O: block de-framing with inflate, message splitting,
// typed-message encoding and block framing.
#include "vorn/private/StreamFraming.h"

#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/RT_Request.h"
#include "vorn/utils/numeric.h"
#include "vorn/utils/ostream.h"

#include <climits>

static const char VORN_SRC[] = "src/vorn_ConsumerConnection";

namespace KVR {

// Caps a hex dump at 1000 bytes: a 40-byte body is dumped whole, a 5000-byte body only as its
// first 1000.
size_t max_dump(size_t msg_len) { return msg_len < 1000 ? msg_len : 1000; }

// Inflates one compressed payload onto the end of out and succeeds only when all of its input is
// consumed. The z_stream is the caller's and keeps its state from one block to the next. Empty
// input returns Z_OK without touching the stream.
int zlib_inflate(z_stream* z_strm, const void* data, unsigned size, DynBuffer& out) {
    if (size == 0) return Z_OK;
    z_strm->next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z_strm->avail_in = size;
    // 8 x the input per step: most payloads inflate in one call.
    const size_t step = static_cast<size_t>(size) * 8;
    int rc = Z_OK;
    for (;;) {
        unsigned char* dst = out.reserve_write(step);
        z_strm->next_out = dst;
        z_strm->avail_out = static_cast<uInt>(step);
        rc = inflate(z_strm, Z_SYNC_FLUSH);
        const size_t produced = step - z_strm->avail_out;
        out.commit_write(produced);
        // No input left, nothing produced and Z_BUF_ERROR means inflate had nothing more to do,
        // not a failure.
        if (rc == Z_BUF_ERROR && z_strm->avail_in == 0 && produced == 0) {
            rc = Z_OK;  // nothing left to do: an empty flush
            break;
        }
        if (rc != Z_OK) break;
        if (z_strm->avail_out != 0) break;  // out-space not filled: this payload is done
    }
    // Any code other than Z_OK, Z_STREAM_END included, comes back to the caller as a failure.
    if (rc == Z_OK && z_strm->avail_in != 0) rc = Z_DATA_ERROR;  // never leave input behind
    if (rc != Z_OK) {
        VORN_LOG(VORN_LOG_ERROR, "inflate failed; e: "
                                     << rc
                                     << ", desc: " << (z_strm->msg != nullptr ? z_strm->msg : ""));
        return rc == Z_OK ? Z_DATA_ERROR : rc;
    }
    return Z_OK;
}

namespace detail {

// Consumes whole blocks from the front of in. Each starts with a 16-bit big-endian header: the
// BLOCK_LEN_MASK bits give the payload length and BLOCK_ZLIB_FLAG marks it compressed. A partial
// header or payload stays in in for the next call. On an inflate failure the loop stops and the
// failing block stays at the front of in.
int deframe_blocks(DynBuffer& in, z_stream* z, DynBuffer& out) {
    size_t used = 0;
    const unsigned char* p = in.data();
    const size_t n = in.size();
    int rc = 0;
    while (n - used >= BLOCK_HEADER_SIZE) {
        const unsigned hdr = getuint16be(p + used);
        const size_t len = hdr & BLOCK_LEN_MASK;
        // The remaining count is compared rather than a sum formed, so a large length cannot
        // overflow the test.
        if (n - used - BLOCK_HEADER_SIZE < len) break;
        const unsigned char* payload = p + used + BLOCK_HEADER_SIZE;
        if (hdr & BLOCK_ZLIB_FLAG) {
            rc = zlib_inflate(z, payload, static_cast<unsigned>(len), out);
            if (rc != 0) {
                VORN_LOG(VORN_LOG_ERROR, "zlib_inflate failed; e: " << rc);
                break;
            }
        } else {
            out.append(payload, len);
        }
        used += BLOCK_HEADER_SIZE + len;
    }
    in.erase(used);
    return rc;
}

// The first four bytes, read big-endian, hold the type in the top byte and the body length in the
// bits below. Nothing is copied: out->body points into data and is valid only while data is
// unchanged. The body_cap test comes before the completeness test, so an oversize length is
// refused at once instead of waiting for its bytes.
int split_message(const unsigned char* data, size_t len, TypedMessage* out, uint32_t body_cap) {
    if (len < MSG_HEADER_SIZE) return SPLIT_NEED_MORE;
    const uint32_t body_len = getuint32be(data) & MAX_BODY_24;
    if (body_len > body_cap) return RT_E_PROTOCOL;
    if (len - MSG_HEADER_SIZE < body_len) return SPLIT_NEED_MORE;
    out->type = data[0];
    out->body_len = body_len;
    out->body = data + MSG_HEADER_SIZE;
    out->total = MSG_HEADER_SIZE + body_len;
    return SPLIT_MESSAGE;
}

// Whatever code deserialize returns, the caller gets only 0 or RT_E_PROTOCOL; the real code is
// logged with at most 1000 bytes of the body.
int parse_body(const TypedMessage& tm, RT_Message& msg, uint64_t stamp) {
    const int d = msg.deserialize(tm.body, tm.body_len, stamp);
    if (d == 0) return 0;
    VORN_LOG(VORN_LOG_ERROR, "RT: Msg Deserialization e:"
                                 << d << " Sz: " << tm.body_len << " Msg->"
                                 << hex_dump(tm.body, tm.body_len, 0, max_dump(tm.body_len)));
    return RT_E_PROTOCOL;
}

// Takes only the header, so a body refused for its size can be reported without its bytes being
// present.
void log_refused_body(int err, const unsigned char* header) {
    VORN_LOG(VORN_LOG_ERROR, "RT: Msg Deserialization e:"
                                 << err << " Sz: " << (getuint32be(header) & MAX_BODY_24)
                                 << " Msg-> body above " << MAX_INCOMING_BODY << " bytes refused");
}

namespace {

// Header then body written in place; the body writer must write exactly size() bytes.
template <class Body>
int append_typed(DynBuffer& out, unsigned char type, const Body& body, bool ext) {
    const unsigned L = body.size();
    if (L > MAX_BODY_24) return RT_E_LIMIT;  // the 24-bit length cannot describe it
    const size_t X = ext ? MSG_HEADER_SIZE + EXT_VERSION_SIZE : MSG_HEADER_SIZE;
    unsigned char* dst = out.reserve_write(X + L);
    unsigned written = 0;
    // The body is serialized straight into the reserved space behind the header; the header is
    // written only after the byte count checks out.
    const rt_errno rc = body.serialize(dst + X, &written);
    if (rc != RT_NO_ERROR) return rc;
    if (written != L) return RT_E_PROTOCOL;
    setint32be(dst, static_cast<int32_t>(L));
    // Must follow setint32be: the length's top byte (zero, since L is at most MAX_BODY_24) would
    // otherwise overwrite the type.
    dst[0] = type;
    // The version of an extended request follows the header and is not counted in the body length
    // L.
    if (ext) setint32be(dst + MSG_HEADER_SIZE, static_cast<int32_t>(RT_REQ_EXT_VERSION));
    out.commit_write(X + L);
    return 0;
}

}  // namespace

int append_request(DynBuffer& out, const RT_RequestRep& req) {
    const bool ext = req.is_extended_req();
    return append_typed(out, ext ? RT_REQ_EXT_MSG : RT_REQ_MSG, req, ext);
}

int append_control(DynBuffer& out, const RT_Message& msg) {
    return append_typed(out, RT_CTRL_MSG, msg, false);
}

void frame_blocks(const unsigned char* data, size_t len, DynBuffer& out) {
    // Rounds up: a length one byte past a multiple of BLOCK_MAX_PAYLOAD needs one more block; len
    // 0 needs none and writes nothing.
    const size_t nblocks = (len + BLOCK_MAX_PAYLOAD - 1) / BLOCK_MAX_PAYLOAD;
    unsigned char* dst = out.reserve_write(len + nblocks * BLOCK_HEADER_SIZE);
    size_t w = 0;
    for (size_t off = 0; off < len;) {
        const size_t piece = len - off < BLOCK_MAX_PAYLOAD ? len - off : BLOCK_MAX_PAYLOAD;
        // The header carries the length only and no zlib flag, so deframe_blocks appends these
        // payloads unchanged.
        setint16be(dst + w, static_cast<int16_t>(piece));
        std::memcpy(dst + w + BLOCK_HEADER_SIZE, data + off, piece);
        w += BLOCK_HEADER_SIZE + piece;
        off += piece;
    }
    out.commit_write(w);
}

StreamDecoder::StreamDecoder() : m_in(512), m_stream(512), m_z{} {
    // If inflateInit fails, every later feed returns Z_STREAM_ERROR.
    m_z_ok = inflateInit(&m_z) == Z_OK;
}

StreamDecoder::~StreamDecoder() {
    if (m_z_ok) inflateEnd(&m_z);
}

// After a deframe failure the inflate stream is ended for good, so every later feed returns
// Z_STREAM_ERROR and the decoder has to be replaced.
int StreamDecoder::feed(const void* bytes, size_t len) {
    if (!m_z_ok) return Z_STREAM_ERROR;
    m_in.append(bytes, len);
    const int rc = deframe_blocks(m_in, &m_z, m_stream);
    if (rc != 0) {
        inflateEnd(&m_z);
        m_z_ok = false;
    }
    return rc;
}

// Removes nothing: the caller must consume(out->total) after each message, or next returns the
// same message again.
int StreamDecoder::next(TypedMessage* out) const {
    return split_message(m_stream.data(), m_stream.size(), out);
}

void StreamDecoder::consume(size_t n) { m_stream.erase(n); }

}  // namespace detail
}  // namespace KVR
