// Stream framing without sockets: hand-written golden blocks and messages, every truncated
// prefix, every split point, the block-header bit rules, inflate edge cases, the incoming body
// cap and the writer's refusal of a body the 24-bit length cannot describe.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/RT_Request.h"
#include "vorn/private/StreamFraming.h"

using Bytes = std::vector<unsigned char>;
using KVR::DynBuffer;
using KVR::detail::StreamDecoder;
using KVR::detail::TypedMessage;

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Message body: tag 0, no flags, key "K", no fields.
const Bytes kBodyK = {
    0x00, 0x00, 0x00, 0x00,  // tag
    0x00,                    // flags
    0x66,                    // marker
    0x00, 0x01, 'K',         // key
    0x00, 0x01,              // data_len
    0x00,                    // field count
};

// One plain block carrying one 'R' message with that body.
const Bytes kPlainR = cat({
    {0x00, 0x10},             // block header: plain, 16 payload bytes
    {'R', 0x00, 0x00, 0x0c},  // type 'R', body length 12
    kBodyK,
});

// A zlib stream written by hand: header, an empty stored block (a sync-flush marker) and a
// stored block holding "hi".
const Bytes kZHeader = {0x78, 0x9c};
const Bytes kZEmptyStored = {0x00, 0x00, 0x00, 0xff, 0xff};         // BTYPE 00, LEN 0, NLEN
const Bytes kZStoredHi = {0x00, 0x02, 0x00, 0xfd, 0xff, 'h', 'i'};  // LEN 2, NLEN, "hi"

// All messages the decoder yields for the given raw stream, fed in the given pieces.
struct Decoded {
    int feed_rc = 0;
    std::vector<std::pair<unsigned char, Bytes>> msgs;
    std::string stream_left;
};

Decoded decode(const Bytes& raw, const std::vector<size_t>& cuts) {
    StreamDecoder d;
    Decoded out;
    size_t pos = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(raw.size());
    for (size_t end : ends) {
        out.feed_rc = d.feed(raw.data() + pos, end - pos);
        pos = end;
        if (out.feed_rc != 0) return out;
        TypedMessage tm;
        while (d.next(&tm) == KVR::detail::SPLIT_MESSAGE) {
            out.msgs.emplace_back(tm.type, Bytes(tm.body, tm.body + tm.body_len));
            d.consume(tm.total);
        }
    }
    return out;
}

std::string stream_of(const Bytes& raw) {
    KVR::DynBuffer in, out;
    in.append(raw.data(), raw.size());
    z_stream z{};
    EXPECT_EQ(Z_OK, inflateInit(&z));
    const int rc = KVR::detail::deframe_blocks(in, &z, out);
    inflateEnd(&z);
    EXPECT_EQ(0, rc);
    return std::string(out.begin(), out.end());
}

}  // namespace

TEST(Framing, GoldenPlainResponseParsesToItsMessage) {
    const Decoded d = decode(kPlainR, {});
    ASSERT_EQ(0, d.feed_rc);
    ASSERT_EQ(1u, d.msgs.size());
    EXPECT_EQ('R', d.msgs[0].first);
    EXPECT_EQ(kBodyK, d.msgs[0].second);
    KVR::RT_Message m;
    ASSERT_EQ(KVR::RT_NO_ERROR, m.deserialize(d.msgs[0].second.data(), 12));
    EXPECT_STREQ("K", m.get_key());
}

TEST(Framing, EveryTruncatedPrefixYieldsNothing) {
    for (size_t n = 0; n < kPlainR.size(); ++n) {
        const Decoded d = decode(Bytes(kPlainR.begin(), kPlainR.begin() + n), {});
        EXPECT_EQ(0, d.feed_rc) << n;
        EXPECT_TRUE(d.msgs.empty()) << "prefix of " << n << " bytes";
    }
}

TEST(Framing, SplitAtEveryByteGivesTheSameMessages) {
    // Two blocks: the message's body spans them; then a second message in a compressed block.
    const Bytes two = cat({
        {0x00, 0x06},
        {'R', 0x00, 0x00, 0x0c, 0x00, 0x00},  // header + 2 body bytes
        {0x00, 0x0a},
        Bytes(kBodyK.begin() + 2, kBodyK.end()),  // remaining 10 body bytes
        {0x08, 0x02},
        kZHeader,  // compressed: zlib header
        {0x08, 0x05},
        kZEmptyStored,  // compressed: flush marker
        // 'C' message of 2 body bytes "hi"... carried inside a stored block: 4 + 2 bytes
        {0x08, 0x0b},
        {0x00, 0x06, 0x00, 0xf9, 0xff, 'C', 0x00, 0x00, 0x02, 'h', 'i'},
    });
    const Decoded whole = decode(two, {});
    ASSERT_EQ(0, whole.feed_rc);
    ASSERT_EQ(2u, whole.msgs.size());
    EXPECT_EQ('R', whole.msgs[0].first);
    EXPECT_EQ(kBodyK, whole.msgs[0].second);
    EXPECT_EQ('C', whole.msgs[1].first);
    EXPECT_EQ((Bytes{'h', 'i'}), whole.msgs[1].second);
    for (size_t cut = 1; cut < two.size(); ++cut) {
        const Decoded d = decode(two, {cut});
        ASSERT_EQ(0, d.feed_rc) << cut;
        EXPECT_EQ(whole.msgs, d.msgs) << "split at " << cut;
    }
    // Byte by byte.
    std::vector<size_t> cuts;
    for (size_t i = 1; i < two.size(); ++i) cuts.push_back(i);
    EXPECT_EQ(whole.msgs, decode(two, cuts).msgs);
}

TEST(Framing, BlockHeaderBitRules) {
    // Bit 0x800 marks a compressed payload; bits 12-15 are ignored.
    struct Case {
        const char* name;
        Bytes raw;
        std::string stream;
    };
    const Case cases[] = {
        {"0x0805 is 5 compressed bytes",
         cat({{0x08, 0x05},
              {0x78, 0x9c, 0x00, 0x00, 0x00},
              {0x08, 0x02},
              {0xff, 0xff},
              {0x08, 0x07},
              kZStoredHi}),
         "hi"},
        {"0x8005 is 5 plain bytes", cat({{0x80, 0x05}, {'a', 'b', 'c', 'd', 'e'}}), "abcde"},
        {"0xF005 is 5 plain bytes", cat({{0xf0, 0x05}, {'a', 'b', 'c', 'd', 'e'}}), "abcde"},
        {"plain length 0 changes nothing", cat({{0x00, 0x00}, {0x00, 0x01}, {'z'}}), "z"},
        {"compressed length 0 changes nothing",
         cat({{0x08, 0x00}, {0x08, 0x02}, kZHeader, {0x08, 0x00}, {0x08, 0x07}, kZStoredHi}), "hi"},
        {"0x87FF is 2047 plain bytes", cat({{0x87, 0xff}, Bytes(2047, 'x')}),
         std::string(2047, 'x')},
    };
    for (const Case& c : cases) EXPECT_EQ(c.stream, stream_of(c.raw)) << c.name;
}

TEST(Framing, PartialBlockAndLoneHeaderByteWait) {
    KVR::DynBuffer in, out;
    z_stream z{};
    ASSERT_EQ(Z_OK, inflateInit(&z));
    const Bytes raw = cat({{0x00, 0x03}, {'a', 'b', 'c'}, {0x00}});
    in.append(raw.data(), 4);  // header + 2 of 3 payload bytes
    EXPECT_EQ(0, KVR::detail::deframe_blocks(in, &z, out));
    EXPECT_EQ(0u, out.size());
    EXPECT_EQ(4u, in.size());
    in.append(raw.data() + 4, 2);  // last payload byte + lone header byte
    EXPECT_EQ(0, KVR::detail::deframe_blocks(in, &z, out));
    EXPECT_EQ("abc", std::string(out.begin(), out.end()));
    EXPECT_EQ(1u, in.size());
    inflateEnd(&z);
}

TEST(Framing, InflateFailuresAreErrors) {
    vorn_test::LogCapture log;
    // Corrupt data after a good header; a final block (stream end) is an error too.
    const Bytes corrupt = cat({{0x08, 0x04}, {0x78, 0x9c, 0xff, 0xff}});
    const Bytes stream_end =
        cat({{0x08, 0x0b}, {0x78, 0x9c, 0x01, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01}});
    const Bytes bad_header = cat({{0x08, 0x02}, {0x12, 0x34}});
    for (const Bytes* raw : {&corrupt, &stream_end, &bad_header}) {
        StreamDecoder d;
        EXPECT_NE(0, d.feed(raw->data(), raw->size()));
    }
    EXPECT_TRUE(log.contains("inflate failed; e: "));
    EXPECT_TRUE(log.contains("zlib_inflate failed; e: "));
}

TEST(Framing, LargeInflateGrowsOutputInSteps) {
    // A compressed payload that inflates to far more than 8 x its size.
    std::string big(200000, 'q');
    z_stream c{};
    ASSERT_EQ(Z_OK, deflateInit(&c, 9));
    Bytes comp(1024);
    c.next_in = reinterpret_cast<Bytef*>(&big[0]);
    c.avail_in = static_cast<uInt>(big.size());
    c.next_out = comp.data();
    c.avail_out = static_cast<uInt>(comp.size());
    ASSERT_EQ(Z_OK, deflate(&c, Z_SYNC_FLUSH));
    comp.resize(comp.size() - c.avail_out);
    deflateEnd(&c);
    ASSERT_LT(comp.size(), 2047u);
    Bytes raw = {static_cast<unsigned char>(0x08 | (comp.size() >> 8)),
                 static_cast<unsigned char>(comp.size())};
    raw.insert(raw.end(), comp.begin(), comp.end());
    EXPECT_EQ(big, stream_of(raw));
}

TEST(Framing, DeclaredBodyCapIsDecidedFromTheHeader) {
    TypedMessage tm;
    const unsigned char over[] = {'R', 0x08, 0x00, 0x01};  // 524289 bytes declared
    EXPECT_EQ(KVR::RT_E_PROTOCOL, KVR::detail::split_message(over, sizeof over, &tm));
    const unsigned char at[] = {'R', 0x08, 0x00, 0x00};  // exactly 512 KiB: waits for it
    EXPECT_EQ(KVR::detail::SPLIT_NEED_MORE, KVR::detail::split_message(at, sizeof at, &tm));
    const unsigned char max24[] = {'C', 0xff, 0xff, 0xff};
    EXPECT_EQ(KVR::RT_E_PROTOCOL, KVR::detail::split_message(max24, sizeof max24, &tm));
    const unsigned char empty_body[] = {'X', 0x00, 0x00, 0x00};
    ASSERT_EQ(KVR::detail::SPLIT_MESSAGE, KVR::detail::split_message(empty_body, 4, &tm));
    EXPECT_EQ('X', tm.type);
    EXPECT_EQ(0u, tm.body_len);
    EXPECT_EQ(4u, tm.total);
}

// ---- Writer ----

TEST(FramingWriter, GoldenRequestAndExtendedRequest) {
    KVR::RT_RequestRep req;
    req.tag = 7;
    req.service = "S";
    req.key = "IBM";
    DynBuffer out;
    ASSERT_EQ(0, KVR::detail::append_request(out, req));
    const Bytes want = {
        'Q',  0x00, 0x00, 0x12,       // type, body length 18
        0x00, 0x00, 0x00, 0x07,       // tag
        0x01, 0x00,                   // watch, symbol type unknown
        0x00, 0x01, 'S',              // service
        0x00, 0x03, 'I',  'B',  'M',  // key
        0x00, 0x00,                   // options
        0x00, 0x00,                   // auth token
    };
    EXPECT_EQ(want, Bytes(out.begin(), out.end()));

    KVR::RT_RequestRep ext;
    ext.tags = {1, 2};
    ext.service = "S";
    ext.key = "A,B";
    DynBuffer eout;
    ASSERT_EQ(0, KVR::detail::append_request(eout, ext));
    const Bytes ewant = {
        'V',  0x00, 0x00, 0x1c,  // type, body length 28 (the version word not counted)
        0x00, 0x00, 0x00, 0x01,  // version
        0x00, 0x00, 0x00, 0x02,  // tag count
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,  // tags
        0x01, 0x00,                                      // watch, symbol type unknown
        0x00, 0x01, 'S',                                 // service
        0x00, 0x00, 0x00, 0x03, 'A',  ',',  'B',         // key, long text
        0x00, 0x00,                                      // options
        0x00, 0x00,                                      // auth token
    };
    EXPECT_EQ(ewant, Bytes(eout.begin(), eout.end()));
}

TEST(FramingWriter, GoldenControlMessage) {
    KVR::RT_Message m;
    m.set_tag(0);
    m.set_key("K");
    DynBuffer out;
    ASSERT_EQ(0, KVR::detail::append_control(out, m));
    EXPECT_EQ(cat({{'C', 0x00, 0x00, 0x0c}, kBodyK}), Bytes(out.begin(), out.end()));
}

TEST(FramingWriter, A5000ByteRequestLeavesAs2047_2047_910) {
    KVR::RT_RequestRep req;
    req.tag = 1;
    req.service = "S";
    req.key = std::string(5000 - KVR::RT_RequestRep::NORMAL_FIXED - 1, 'k');
    ASSERT_EQ(5000u, req.size());
    DynBuffer typed, blocks;
    ASSERT_EQ(0, KVR::detail::append_request(typed, req));
    KVR::detail::frame_blocks(typed.data(), typed.size(), blocks);
    // 5004 typed bytes: 2047 + 2047 + 910.
    ASSERT_EQ(5004u + 6u, blocks.size());
    const unsigned char* b = blocks.data();
    EXPECT_EQ(0x07, b[0]);
    EXPECT_EQ(0xff, b[1]);
    EXPECT_EQ('Q', b[2]);
    EXPECT_EQ(0x00, b[3]);
    EXPECT_EQ(0x13, b[4]);  // 5000 = 0x001388
    EXPECT_EQ(0x88, b[5]);
    EXPECT_EQ(0x07, b[2 + 2047]);
    EXPECT_EQ(0xff, b[3 + 2047]);
    EXPECT_EQ(0x03, b[4 + 2 * 2047]);  // 910 = 0x038e
    EXPECT_EQ(0x8e, b[5 + 2 * 2047]);
    // And back through the reader.
    StreamDecoder d;
    ASSERT_EQ(0, d.feed(blocks.data(), blocks.size()));
    TypedMessage tm;
    ASSERT_EQ(KVR::detail::SPLIT_MESSAGE, d.next(&tm));
    EXPECT_EQ(5000u, tm.body_len);
}

TEST(FramingWriter, BodyBeyond24BitsIsRefusedAndNothingWritten) {
    KVR::RT_RequestRep req;
    req.tags = {1};
    req.service = "S";
    req.key = std::string(1u << 24, 'k');
    req.key[0] = ',';  // extended: the key has a 32-bit length, so the body can exceed 2^24
    ASSERT_GT(req.size(), 0xFFFFFFu);
    DynBuffer out;
    out.append("x", 1);
    EXPECT_EQ(KVR::RT_E_LIMIT, KVR::detail::append_request(out, req));
    EXPECT_EQ(1u, out.size());
}

TEST(FramingWriter, EmptyInputFramesNothing) {
    DynBuffer out;
    KVR::detail::frame_blocks(nullptr, 0, out);
    EXPECT_EQ(0u, out.size());
}
