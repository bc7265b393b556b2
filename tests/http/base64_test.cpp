// Base64 encoding and decoding, including the decoder's failure modes and its output bound.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vorn/utils/url.h"

namespace {

// Allocates the size bound plus eight '#' guard bytes; the guard comparison holds only when the
// returned count equals base64_encode_size exactly and nothing beyond it was written.
std::string encode(const std::string& in, bool nl) {
    std::string out(KVR::base64_encode_size(in.size(), nl) + 8, '#');
    const size_t n = KVR::base64_encode(&out[0], in.data(), in.size(), nl);
    EXPECT_EQ(KVR::base64_encode_size(in.size(), nl), n);
    EXPECT_EQ(std::string(8, '#'), out.substr(n));  // nothing written past the size
    out.resize(n);
    return out;
}

// The decoder's return value, the first result bytes of its output, and whatever it printed to
// stderr during the call.
struct Decoded {
    size_t result;
    std::string bytes;
    std::string log;
};

// Captures stderr around the decode call alone, so the log holds only the decoder's warnings; the
// eight guard bytes after base64_decode_size(in.size()) must stay '#' even for input the decoder
// rejects.
Decoded decode(const std::string& in) {
    std::string out(KVR::base64_decode_size(in.size()) + 8, '#');
    ::testing::internal::CaptureStderr();
    const size_t n = KVR::base64_decode(&out[0], in.data(), in.size());
    Decoded d{n, out.substr(0, n), ::testing::internal::GetCapturedStderr()};
    EXPECT_EQ(std::string(8, '#'), out.substr(KVR::base64_decode_size(in.size())));
    return d;
}

// Four zero bytes form one full quantum "AAAA" plus one leftover byte, which becomes two
// characters and "==".
TEST(Base64Encode, Table) {
    const struct {
        std::string in;
        bool nl;
        std::string out;
    } cases[] = {
        {"Man", false, "TWFu"},
        {"M", false, "TQ=="},
        {"Ma", false, "TWE="},
        {"", false, ""},
        {"", true, ""},
        {"\xFF\xFE\x80", false, "//6A"},
        {std::string("\0\0\0\0", 4), false, "AAAAAA=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, encode(c.in, c.nl)) << c.in;
    }
}

// Each full line is 76 characters, from 57 input bytes: 58 bytes give one full line and a
// 4-character tail; a CRLF appears only between lines.
TEST(Base64Encode, LineBreaksOnlyBetweenFullLines) {
    const struct {
        size_t len;
        std::vector<size_t> line_lengths;
    } cases[] = {
        {57, {76}}, {58, {76, 4}}, {114, {76, 76}}, {115, {76, 76, 4}}, {1, {4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        const std::string in(c.len, '\xA5');
        const std::string out = encode(in, true);
        std::vector<size_t> lines;
        size_t start = 0;
        // Splits on each CRLF, then adds the text after the last one as the final line.
        for (size_t crlf; (crlf = out.find("\r\n", start)) != std::string::npos; start = crlf + 2)
            lines.push_back(crlf - start);
        lines.push_back(out.size() - start);
        EXPECT_EQ(c.line_lengths, lines);
        // Searching from the last character checks only that the output does not end in a line
        // break.
        EXPECT_EQ(std::string::npos, out.find('\n', out.size() - 1)) << "no trailing break";
        EXPECT_EQ(in, decode(out).bytes);
    }
}

// Rejected inputs return 0 with no bytes; each row's warn text is the log line expected for it.
TEST(Base64Decode, Table) {
    const std::string kEarlyEq = "failing early on '='";
    const std::string kLength = "failing early on length";
    const std::string kTwoEq = "there should be two '=' at end, not one";
    const struct {
        std::string in;
        size_t result;
        std::string bytes;
        std::string warn;  // empty: no log line
    } cases[] = {
        {"TWFu", 3, "Man", ""},
        {"TQ==", 1, "M", ""},
        {"TWE=", 2, "Ma", ""},
        {"TQ=x", 1, "M", kTwoEq},
        {"TQ", 0, "", kLength},
        {"TWF", 0, "", kLength},
        {"TQ=", 0, "", kLength},
        {"=AAA", 0, "", kEarlyEq},
        {"A=AA", 0, "", kEarlyEq},
        {"TWFu====", 0, "", kEarlyEq},
        {"TWFu\n", 0, "", kLength},
        {"TW Fu", 3, "Man", ""},
        {"TW\r\nFu", 3, "Man", ""},
        {"\x80TW\xFF"
         "Fu",
         3, "Man", ""},                      // bytes outside the alphabet are skipped
        {"TWFuTQ==garbage", 4, "ManM", ""},  // nothing after the closing '=' is read
        {"//6A", 3, "\xFF\xFE\x80", ""},
        {"", 0, "", ""},
        {"   ", 0, "", kLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const Decoded d = decode(c.in);
        EXPECT_EQ(c.result, d.result);
        EXPECT_EQ(c.bytes, d.bytes);
        // A warning must appear as its own line ending in a newline, at WARN level, with
        // "vorn_string_utils" in the line.
        if (c.warn.empty()) {
            EXPECT_EQ("", d.log);
        } else {
            EXPECT_NE(std::string::npos, d.log.find(c.warn + "\n")) << d.log;
            EXPECT_NE(std::string::npos, d.log.find("WARN")) << d.log;
            EXPECT_NE(std::string::npos, d.log.find("vorn_string_utils")) << d.log;
        }
    }
}

// A null output or input buffer yields 0 instead of a write.
TEST(Base64Decode, NullBuffersGiveZero) {
    char out[8];
    EXPECT_EQ(0u, KVR::base64_decode(nullptr, "TWFu", 4));
    EXPECT_EQ(0u, KVR::base64_decode(out, nullptr, 4));
    EXPECT_EQ(0u, KVR::base64_encode(nullptr, "M", 1, false));
}

// The fixed seed makes every run draw the same 300 inputs of 0 to 299 bytes; each is encoded with
// and without line breaks and must decode to exactly its bytes, within the bound computed from the
// encoded length.
TEST(Base64, RoundTripAndSizeProperty) {
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        std::string in(rng() % 300, '\0');
        for (char& ch : in) ch = static_cast<char>(rng() & 0xFF);
        for (bool nl : {false, true}) {
            const std::string enc = encode(in, nl);
            const Decoded d = decode(enc);
            EXPECT_EQ(in.size(), d.result);
            EXPECT_EQ(in, d.bytes);
            EXPECT_LE(d.result, KVR::base64_decode_size(enc.size()));
        }
    }
}

// '=' appears four times in the pool to draw it more often.
TEST(Base64Decode, NeverWritesPastItsBound) {
    // Random texts over the alphabet, '=' and filler bytes, including truncated quanta.
    const std::string pool =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/==== \r\n\x80\xFF";
    std::mt19937 rng(3);
    for (int round = 0; round < 2000; ++round) {
        std::string in(rng() % 24, 'A');
        for (char& ch : in) ch = pool[rng() % pool.size()];
        // The result is discarded: decode fails the test itself if a guard byte changed.
        decode(in);  // checks the guard bytes behind base64_decode_size
    }
}

}  // namespace
