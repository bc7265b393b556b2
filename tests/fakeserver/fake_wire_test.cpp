// The fake feed server's own encoder and decoder against byte sequences written by hand from the
// wire format, so that the fake and the library never agree merely by sharing a mistake.
#include "support/fake_wire.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vorn_test {
namespace {

using namespace wire;

// Each int is narrowed to a char, so values 0x80 to 0xFF become their byte and the tables below
// can be written in hex.
std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

// ---- blocks ----

TEST(FakeWireBlocks, HeaderCarriesLengthAndCompressionBit) {
    // A block header is a big-endian 16-bit word: the payload length sits in the low 11 bits and
    // 0x800 is the compression flag, so 2047 is the largest length.
    struct Case {
        size_t len;
        bool compressed;
        std::string bytes;
    } cases[] = {
        {0, false, B({0x00, 0x00})},    {5, false, B({0x00, 0x05})},
        {5, true, B({0x08, 0x05})},  // bit 0x800 marks a compressed payload
        {2047, false, B({0x07, 0xFF})}, {2047, true, B({0x0F, 0xFF})},
    };
    for (const auto& c : cases) {
        std::string out;
        put_u16(out, block_header(c.len, c.compressed));
        EXPECT_EQ(c.bytes, out) << c.len << " " << c.compressed;
    }
    // 2048 would need a twelfth bit, which is the compression flag, so block_header throws.
    EXPECT_THROW(block_header(2048, false), std::length_error);
}

TEST(FakeWireBlocks, HighBitsAreIgnoredOnInput) {
    // 0x8005 and 0xF005: bits 12-15 set, bit 0x800 clear, so 5 plain bytes each.
    for (int high : {0x80, 0xF0, 0x70}) {
        // Every high value keeps bit 0x800 clear, so the block is read as five plain bytes and
        // none counts as compressed.
        Deframer d;
        std::string out;
        ASSERT_EQ(Deframer::Status::kOk,
                  d.feed(B({high, 0x05, 'h', 'e', 'l', 'l', 'o'}).data(), 7, out));
        EXPECT_EQ("hello", out);
        EXPECT_EQ(0u, d.compressed_blocks());
    }
}

TEST(FakeWireBlocks, CompressedPayloadMayBeCutAnywhereAcrossBlocks) {
    // 0x0805 is five compressed bytes: zlib header 78 01 and the start of a non-final stored
    // block (BFINAL 0, BTYPE 00: byte 00; LEN 0002 little-endian: 02 00) ...
    std::string first = B({0x08, 0x05, 0x78, 0x01, 0x00, 0x02, 0x00});
    // ... then NLEN FD FF and the two stored bytes "hi" in a block of four compressed bytes.
    std::string second = B({0x08, 0x04, 0xFD, 0xFF, 'h', 'i'});
    // A plain block between compressed ones, then another stored block "abc" (LEN 3, NLEN FFFC).
    std::string plain = B({0x00, 0x01, '-'});
    // The third compressed block continues the same zlib stream with no new zlib header: one
    // stream runs through every compressed block, even across the plain one.
    std::string third = B({0x08, 0x08, 0x00, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'});
    Deframer d;
    std::string out;
    // After the first feed only the zlib header and part of a stored block are in, nothing can be
    // inflated yet, and out stays empty.
    ASSERT_EQ(Deframer::Status::kOk, d.feed(first.data(), first.size(), out));
    EXPECT_EQ("", out);
    std::string rest = second + plain + third;
    ASSERT_EQ(Deframer::Status::kOk, d.feed(rest.data(), rest.size(), out));
    EXPECT_EQ("hi-abc", out);
    // Four blocks in all, three of them compressed.
    EXPECT_EQ(4u, d.blocks());
    EXPECT_EQ(3u, d.compressed_blocks());
}

TEST(FakeWireBlocks, EmptyBlocksChangeNothing) {
    // A plain and a compressed header, both with length zero, then one plain byte: the empty
    // blocks add no output and cause no error.
    std::string in = B({0x00, 0x00, 0x08, 0x00, 0x00, 0x01, 'x'});
    Deframer d;
    std::string out;
    ASSERT_EQ(Deframer::Status::kOk, d.feed(in.data(), in.size(), out));
    EXPECT_EQ("x", out);
}

TEST(FakeWireBlocks, PartialBlocksWaitForTheRest) {
    // Each block adds a 2-byte header, so the blocks end at offsets 6, 12 and 16 of the input.
    std::string in = frame_plain("abcdefghij", 4);  // 4 + 4 + 2 payload bytes
    ASSERT_EQ(B({0x00, 0x04}) + "abcd" + B({0x00, 0x04}) + "efgh" + B({0x00, 0x02}) + "ij", in);
    for (size_t cut = 0; cut <= in.size(); ++cut) {
        Deframer d;
        std::string out;
        ASSERT_EQ(Deframer::Status::kOk, d.feed(in.data(), cut, out));
        // Only whole blocks are emitted; for example, a cut at 11 has finished the first block
        // (offset 6) but not the second, giving 4 bytes.
        size_t whole = cut >= 16 ? 10 : cut >= 12 ? 8 : cut >= 6 ? 4 : 0;
        EXPECT_EQ(in.size() == cut ? 10u : whole, out.size()) << cut;
        // The second feed appends to the same out, so after it the whole text must be there for
        // every cut.
        ASSERT_EQ(Deframer::Status::kOk, d.feed(in.data() + cut, in.size() - cut, out));
        EXPECT_EQ("abcdefghij", out) << cut;
        // With the whole input fed, pending() must be zero: no stray bytes are left over.
        EXPECT_EQ(0u, d.pending());
    }
}

TEST(FakeWireBlocks, CorruptOrEndedZlibStreamIsAnError) {
    // Not a zlib header.
    Deframer bad;
    std::string out;
    std::string in = B({0x08, 0x03, 0x12, 0x34, 0x56});
    // 0x12 0x34 is not a zlib header, so the first compressed block fails.
    EXPECT_EQ(Deframer::Status::kError, bad.feed(in.data(), in.size(), out));
    // Once the Deframer has failed, it keeps returning kError, even for empty input.
    EXPECT_EQ(Deframer::Status::kError, bad.feed("", 0, out));  // sticky
    // A final stored block ends the stream, which must last the whole connection.
    Deframer ended;
    in = B({0x08, 0x0D, 0x78, 0x01, 0x01, 0x02, 0x00, 0xFD, 0xFF, 'h', 'i', 0x01, 0x3B, 0x00,
            0xD2});  // Adler-32 of "hi"
    // The stream here is well formed and its checksum is right, yet ending it is still reported as
    // an error.
    EXPECT_EQ(Deframer::Status::kError, ended.feed(in.data(), in.size(), out));
}

TEST(FakeWireZlib, OneStreamAcrossManySyncFlushedBlocks) {
    // The fixed seed 7 makes the message sizes, block sizes and read pieces the same on every run.
    std::mt19937 rng(7);
    std::string all;
    std::string wirebytes;
    // One Deflater serves every compressed send, so they form a single zlib stream; every third
    // message goes plain in between, and the decoder must pass it through without disturbing the
    // stream.
    Deflater def;
    for (int i = 0; i < 40; ++i) {
        // Messages of 1 to 3000 bytes over a four-letter alphabet compress well, so zlib really
        // shrinks them.
        std::string msg(1 + rng() % 3000, '\0');
        for (auto& c : msg) c = static_cast<char>('A' + rng() % 4);  // compressible
        all += msg;
        // Block sizes range from 1 to 2047, the whole range the header allows.
        size_t block = 1 + rng() % 2047;
        wirebytes += (i % 3 == 2) ? frame_plain(msg, block) : frame_compressed(def, msg, block);
    }
    // Read back in random pieces: every sync-flushed piece inflates as soon as its blocks are in.
    Deframer d;
    std::string out;
    for (size_t pos = 0; pos < wirebytes.size();) {
        // Reads come in pieces of 1 to 700 bytes, cut down to what is left, so block and message
        // boundaries fall anywhere.
        size_t n = std::min<size_t>(wirebytes.size() - pos, 1 + rng() % 700);
        ASSERT_EQ(Deframer::Status::kOk, d.feed(wirebytes.data() + pos, n, out));
        pos += n;
    }
    EXPECT_EQ(all, out);
    EXPECT_EQ(0u, d.pending());
    EXPECT_GT(d.compressed_blocks(), 0u);
}

TEST(FakeWireZlib, EachCompressedSendIsInflatableOnItsOwn) {
    // The sync flush makes every send complete on arrival: nothing waits for a later send.
    Deflater def;
    Deframer d;
    for (const char* msg : {"first", "second message", "third"}) {
        // Each message gets a fresh out, so every feed must give back exactly that message, with
        // nothing owed from earlier sends.
        std::string w = frame_compressed(def, msg, 2047);
        std::string out;
        ASSERT_EQ(Deframer::Status::kOk, d.feed(w.data(), w.size(), out));
        EXPECT_EQ(msg, out);
    }
}

// ---- typed messages ----

TEST(FakeWireTyped, HeaderIsTypeAnd24BitLength) {
    // The type byte comes first, then the body length in three big-endian bytes.
    EXPECT_EQ(B({'R', 0x00, 0x00, 0x03}) + "abc", encode_typed(kResponse, "abc"));
    EXPECT_EQ(B({'C', 0x00, 0x00, 0x00}), encode_typed(kControl, ""));
    // A length of 0x012345 has a different value in each of its three bytes, so their order is
    // checked.
    std::string big(0x012345, 'x');
    EXPECT_EQ(B({'Q', 0x01, 0x23, 0x45}), encode_typed(kRequest, big).substr(0, 4));
    // The extended request's version word follows the length and is not counted in it.
    EXPECT_EQ(B({'V', 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01}) + "ab",
              encode_typed(kRequestExt, "ab"));
    // 0x1000000 needs a 25th bit, so encode_typed throws.
    EXPECT_THROW(encode_typed(kResponse, std::string(0x1000000, 'x')), std::length_error);
}

TEST(FakeWireTyped, SplitterTakesWholeMessagesOnly) {
    // The cut runs over every position of the three joined messages, and each split must yield the
    // same three messages in order.
    std::string in = encode_typed(kResponse, "abc") + encode_typed(kRequestExt, "xy") +
                     encode_typed(kControl, "");
    for (size_t cut = 0; cut <= in.size(); ++cut) {
        TypedSplitter sp;
        std::vector<Typed> got;
        Typed t;
        sp.feed(in.data(), cut);
        while (sp.next(&t) == TypedSplitter::Status::kMessage) got.push_back(t);
        sp.feed(in.data() + cut, in.size() - cut);
        while (sp.next(&t) == TypedSplitter::Status::kMessage) got.push_back(t);
        ASSERT_EQ(3u, got.size()) << cut;
        EXPECT_EQ('R', got[0].type);
        EXPECT_EQ("abc", got[0].body);
        EXPECT_EQ('V', got[1].type);
        EXPECT_EQ(1u, got[1].version);
        EXPECT_EQ("xy", got[1].body);
        EXPECT_EQ('C', got[2].type);
        EXPECT_EQ("", got[2].body);
        // After all three messages are taken, nothing stays buffered.
        EXPECT_EQ(0u, sp.buffered());
    }
}

TEST(FakeWireTyped, DeclaredBodyAboveTheLimitIsRefusedBeforeBuffering) {
    // With a limit of 1000, the header alone declares 1001 bytes, so the splitter refuses before
    // any body bytes arrive.
    TypedSplitter sp(1000);
    sp.feed(B({'R', 0x00, 0x03, 0xE9}).data(), 4);  // 1001
    Typed t;
    EXPECT_EQ(TypedSplitter::Status::kError, sp.next(&t));
    // The error repeats on the next call: the splitter stays failed.
    EXPECT_EQ(TypedSplitter::Status::kError, sp.next(&t));
}

// ---- message bodies ----

struct MessageGolden {
    const char* name;
    Message msg;
    std::string bytes;
};

// Four hand-encoded messages are each checked both ways, by encoding and by decoding; the byte
// comments show the layout.
std::vector<MessageGolden> message_goldens() {
    std::vector<MessageGolden> v;
    {
        Message m;
        m.tag = 7;
        m.flags = kFlagInitial | kFlagComplete;
        m.key = "AB";
        // Field ids are written little-endian, while the tag, key length and data_len are
        // big-endian, as the bytes show.
        m.add(0x1234, "x").add(0x0022, "");
        v.push_back(
            {"response", m, B({0x00, 0x00, 0x00, 0x07,  // tag 7
                               0x22,                    // flags: complete | initial
                               0x66,                    // marker 'f'
                               0x00, 0x02, 'A',  'B',   // key
                               0x00, 0x08,              // data_len = 1 + 2*2 + (1+1) + (1+0)
                               0x02,                    // two fields
                               0x34, 0x12, 0x22, 0x00,  // ids 0x1234 and 0x0022, little-endian
                               0x01, 'x',               // value "x"
                               0x00})});                // empty value
    }
    {
        Message m;
        m.key = "K";
        // set_error sets both the error and the closed flag and adds a code and text block after
        // the key.
        m.set_error(-61, "E");
        v.push_back({"error", m,
                     B({0x00, 0x00, 0x00, 0x00,  // tag 0
                        0xC0,                    // flags: error | closed
                        0x66, 0x00, 0x01, 'K',   // marker, key
                        0xFF, 0xC3,              // error -61, big-endian
                        0x00, 0x01, 'E',         // error text
                        0x00, 0x01, 0x00})});    // data_len 1, no fields
    }
    {
        Message m;
        m.tag = 1;
        // set_stale and set_perms each set a flag and add a length-prefixed string after the key,
        // the stale reason first.
        m.set_stale("s");
        m.set_perms("p");
        m.add(9000, "DEMO");
        v.push_back(
            {"stale and permissions", m, B({0x00, 0x00, 0x00, 0x01,  // tag 1
                                            0x18,                    // flags: stale | permissions
                                            0x66, 0x00, 0x00,        // marker, empty key
                                            0x00, 0x01, 's',         // stale reason
                                            0x00, 0x01, 'p',         // permissions
                                            0x00, 0x08, 0x01,  // data_len 1 + 2 + 5, one field
                                            0x28, 0x23,        // id 9000 = 0x2328, little-endian
                                            0x04, 'D',  'E',  'M',  'O'})});  // value
    }
    {
        Message m;
        m.tag = -2;
        m.flags = kFlagError;  // error flag with code 0 is still a full error block
        v.push_back({"error flag, code 0", m,
                     B({0xFF, 0xFF, 0xFF, 0xFE, 0x80, 0x66, 0x00, 0x00,  // tag -2, flags, key
                        0x00, 0x00, 0x00, 0x00,                          // code 0, empty text
                        0x00, 0x01, 0x00})});
    }
    return v;
}

TEST(FakeWireMessage, GoldenBytesBothWays) {
    for (const auto& g : message_goldens()) {
        // The bytes are compared as hex, so a failing test prints readable text.
        EXPECT_EQ(to_hex(g.bytes), to_hex(encode_message(g.msg))) << g.name;
        Message back;
        std::string why;
        ASSERT_TRUE(decode_message(g.bytes.data(), g.bytes.size(), &back, &why)) << g.name << why;
        // Decoding the golden bytes must give back a Message equal to the one that was encoded.
        EXPECT_TRUE(back == g.msg) << g.name;
    }
}

TEST(FakeWireMessage, EveryTruncatedPrefixAndAnyTrailingByteFail) {
    for (const auto& g : message_goldens()) {
        // Every strict prefix must fail and leave the target Message untouched; one trailing byte
        // must fail too.
        for (size_t n = 0; n < g.bytes.size(); ++n) {
            Message untouched;
            untouched.key = "keep";
            EXPECT_FALSE(decode_message(g.bytes.data(), n, &untouched)) << g.name << " " << n;
            EXPECT_EQ("keep", untouched.key);
        }
        std::string longer = g.bytes + "x";
        Message m;
        EXPECT_FALSE(decode_message(longer.data(), longer.size(), &m)) << g.name;
    }
}

TEST(FakeWireMessage, MalformedBodiesFail) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"data_len 0", B({0, 0, 0, 1, 0, 0x66, 0, 0, 0x00, 0x00, 0x00})},
        {"count 255", B({0, 0, 0, 1, 0, 0x66, 0, 0, 0x02, 0x00, 0xFF}) + std::string(511, '\0')},
        {"ids beyond data_len", B({0, 0, 0, 1, 0, 0x66, 0, 0, 0x00, 0x02, 0x01, 0x01, 0x00, 0x00})},
        {"slot past the end", B({0, 0, 0, 1, 0, 0x66, 0, 0, 0x00, 0x04, 0x01, 0x01, 0x00, 0x05})},
        {"slots end early",
         B({0, 0, 0, 1, 0, 0x66, 0, 0, 0x00, 0x05, 0x01, 0x01, 0x00, 0x00, 0x00})},
        {"key past the end", B({0, 0, 0, 1, 0, 0x66, 0x00, 0x09, 'a'})},
    };
    for (const auto& c : cases) {
        Message m;
        EXPECT_FALSE(decode_message(c.bytes.data(), c.bytes.size(), &m)) << c.name;
    }
    Message m;
    // A null pointer with length zero is refused like any other too-short body.
    EXPECT_FALSE(decode_message(nullptr, 0, &m));
}

TEST(FakeWireMessage, UnrepresentableContentIsRefused) {
    Message m;
    // A 256-byte value, 255 fields or a 65536-byte key each overflow their length or count field,
    // so encode_message throws.
    m.add(1, std::string(256, 'v'));
    EXPECT_THROW(encode_message(m), std::length_error);
    Message many;
    for (int i = 0; i < 255; ++i) many.add(static_cast<uint16_t>(i), "");
    EXPECT_THROW(encode_message(many), std::length_error);
    Message key;
    key.key.assign(65536, 'k');
    EXPECT_THROW(encode_message(key), std::length_error);
}

// ---- request bodies ----

struct RequestGolden {
    const char* name;
    Request req;
    std::string bytes;
};

std::vector<RequestGolden> request_goldens() {
    std::vector<RequestGolden> v;
    {
        Request r;
        r.tag = 5;
        r.type = kReqWatch;
        r.service = "DEMO";
        r.key = "VOD.L";
        v.push_back({"watch", r, B({0x00, 0x00, 0x00, 0x05,                 // tag 5
                                    0x01,                                   // watch
                                    0x00,                                   // symbol type
                                    0x00, 0x04, 'D',  'E',  'M', 'O',       // service
                                    0x00, 0x05, 'V',  'O',  'D', '.', 'L',  // key
                                    0x00, 0x00,                             // options
                                    0x00, 0x00})});                         // auth token
    }
    {
        Request r;
        r.tag = 2;
        r.type = kReqLogin;
        r.service = "LOGIN";
        r.key = "AB";
        r.options = "o";
        // The token is length-prefixed, so its embedded NUL byte is kept.
        r.auth_token = B({0x00, 0xFF});
        v.push_back(
            {"login", r, B({0x00, 0x00, 0x00, 0x02, 0x04, 0x00,       // tag 2, login, symbol type 0
                            0x00, 0x05, 'L',  'O',  'G',  'I',  'N',  // service
                            0x00, 0x02, 'A',  'B',                    // key
                            0x00, 0x01, 'o',                          // options
                            0x00, 0x02, 0x00, 0xFF})});               // token with a NUL byte
    }
    {
        Request r;
        r.extended = true;
        r.tags = {3, 4};
        r.type = kReqSnap;
        r.symbol_type = 1;
        r.service = "S";
        // The extended key has a 32-bit length, while the other strings have 16-bit lengths.
        r.key = "A,B";
        r.options = "o";
        r.auth_token = "t";
        v.push_back(
            {"extended", r, B({0x00, 0x00, 0x00, 0x02,                 // two tags
                               0x00, 0x00, 0x00, 0x03,                 // tag 3
                               0x00, 0x00, 0x00, 0x04,                 // tag 4
                               0x02, 0x01,                             // snapshot, symbol type 1
                               0x00, 0x01, 'S',                        // service
                               0x00, 0x00, 0x00, 0x03, 'A', ',', 'B',  // key behind a 32-bit length
                               0x00, 0x01, 'o',                        // options
                               0x00, 0x01, 't'})});                    // auth token
    }
    return v;
}

TEST(FakeWireRequest, GoldenBytesBothWays) {
    for (const auto& g : request_goldens()) {
        EXPECT_EQ(to_hex(g.bytes), to_hex(encode_request(g.req))) << g.name;
        Request back;
        std::string why;
        // The body does not say whether it is extended, so the caller passes g.req.extended.
        ASSERT_TRUE(decode_request(g.bytes.data(), g.bytes.size(), g.req.extended, &back, &why))
            << g.name << why;
        EXPECT_TRUE(back == g.req) << g.name;
    }
    // Typed: 'Q' with the 24-bit length, and 'V' with the version word outside the length.
    EXPECT_EQ(B({'Q', 0x00, 0x00, 0x17}), typed_request(request_goldens()[0].req).substr(0, 4));
    EXPECT_EQ(B({'V', 0x00, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x01}),
              typed_request(request_goldens()[2].req).substr(0, 8));
}

TEST(FakeWireRequest, EveryTruncatedPrefixAndAnyTrailingByteFail) {
    for (const auto& g : request_goldens()) {
        for (size_t n = 0; n < g.bytes.size(); ++n) {
            Request untouched;
            untouched.key = "keep";
            EXPECT_FALSE(decode_request(g.bytes.data(), n, g.req.extended, &untouched))
                << g.name << " " << n;
            EXPECT_EQ("keep", untouched.key);
        }
        std::string longer = g.bytes + "x";
        Request r;
        EXPECT_FALSE(decode_request(longer.data(), longer.size(), g.req.extended, &r)) << g.name;
    }
}

TEST(FakeWireRequest, ExtendedTagCountMustBePositiveAndFit) {
    // Each count fails: zero, or more tags than the body holds, since only two tag words follow.
    for (uint32_t n : {0u, 0xFFFFFFFFu, 0x7FFFFFFFu, 3u}) {
        std::string body;
        put_u32(body, n);
        put_u32(body, 9);
        put_u32(body, 10);  // two tags present at most
        body += B({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
        Request r;
        EXPECT_FALSE(decode_request(body.data(), body.size(), true, &r)) << n;
    }
    Request r;
    r.extended = true;
    // An extended request with no tags cannot be encoded, because the tag count must be at least
    // one.
    EXPECT_THROW(encode_request(r), std::length_error);
}

TEST(FakeWireHex, RoundTripAndRefusal) {
    // to_hex writes uppercase, while from_hex accepts either case; an odd length or a non-hex
    // digit makes it throw.
    EXPECT_EQ("00FF7A", to_hex(B({0x00, 0xFF, 0x7A})));
    EXPECT_EQ(B({0x00, 0xFF, 0x7A}), from_hex("00ff7A"));
    EXPECT_THROW(from_hex("0"), std::invalid_argument);
    EXPECT_THROW(from_hex("zz"), std::invalid_argument);
}

}  // namespace
}  // namespace vorn_test
