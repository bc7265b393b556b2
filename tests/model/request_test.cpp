// Requests: golden bodies of both forms, the parsers' error handling, and the key helpers.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/wire_bytes.h"

#include "support/log_capture.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/RT_Request.h"

using KVR::RT_Request;
using KVR::RT_RequestRep;
using Bytes = std::vector<unsigned char>;

namespace {

using vorn_test::serialize;

// Tag 5, watch, native symbols, service "SVC", key "IBM", no options, token "t".
const Bytes kNormal = {
    0x00, 0x00, 0x00, 0x05,       // tag
    0x01,                         // REQUEST_TYPE_WATCH
    0x01,                         // SYMBOL_TYPE_NATIVE
    0x00, 0x03, 'S',  'V',  'C',  // service
    0x00, 0x03, 'I',  'B',  'M',  // key
    0x00, 0x00,                   // options
    0x00, 0x01, 't',              // auth token
};

// Tags 7 and 0x01020304, snapshot, service "S", key "A,B" (long text), options "o", no token.
const Bytes kExtended = {
    0x00, 0x00, 0x00, 0x02,  // tag count
    0x00, 0x00, 0x00, 0x07,  // tags
    0x01, 0x02, 0x03, 0x04,
    0x02,                                   // REQUEST_TYPE_SNAP
    0x00,                                   // SYMBOL_TYPE_UNKNOWN
    0x00, 0x01, 'S',                        // service
    0x00, 0x00, 0x00, 0x03, 'A', ',', 'B',  // key
    0x00, 0x01, 'o',                        // options
    0x00, 0x00,                             // auth token
};

// Both helpers copy the returned text into std::string, so EXPECT_EQ compares contents rather than
// pointers.
std::string key_of(const RT_Request& r) { return r.get_key(); }
std::string service_of(const RT_Request& r) { return r.get_service(); }

}  // namespace

// Byte count of the normal form, traced through kNormal: tag 4 + type 1 + symbol type 1 + service
// 2+3 + key 2+3 + options 2+0 + token 2+1 = 21. The null options argument reads back as an empty
// string.
TEST(RequestWire, GoldenNormalBody) {
    RT_Request r("SVC", "IBM", false, RT_Request::SYMBOL_TYPE_NATIVE, nullptr, "t");
    r.set_tag(5);
    EXPECT_FALSE(r.is_extended_req());
    EXPECT_EQ(21u, r.size());
    EXPECT_EQ(kNormal, serialize(r));

    int result = 1;
    // result starts at 1 rather than RT_NO_ERROR, so the assertion fails if the parsing
    // constructor never writes it.
    RT_Request back(kNormal.data(), unsigned(kNormal.size()), &result);
    ASSERT_EQ(KVR::RT_NO_ERROR, result);
    EXPECT_EQ(5, back.get_tag());
    // The normal form carries one tag, and parsing also fills the tag list with it.
    EXPECT_EQ(std::vector<int32_t>{5}, back.tags());
    EXPECT_EQ(RT_Request::REQUEST_TYPE_WATCH, back.get_type());
    EXPECT_EQ(RT_Request::SYMBOL_TYPE_NATIVE, back.get_symbol_type());
    EXPECT_EQ("SVC", service_of(back));
    EXPECT_EQ("IBM", key_of(back));
    EXPECT_STREQ("", back.get_options());
    EXPECT_STREQ("t", back.get_auth());
}

TEST(RequestWire, GoldenExtendedBody) {
    RT_Request r(RT_Request::REQUEST_TYPE_SNAP, "S", "A,B", "o", "");
    // The tags are written straight into the representation before is_extended_req and size are
    // checked.
    r.get_rep().tags = {7, 0x01020304};
    EXPECT_TRUE(r.is_extended_req());
    EXPECT_TRUE(r.is_snapshot());
    // 4 * (2 + 4) covers the 4-byte count, two 4-byte tags, the key's 4-byte length, three 2-byte
    // lengths and the two type bytes, 24 in all; the +1, +3 and +1 are the texts "S", "A,B" and
    // "o", giving 29.
    EXPECT_EQ(4u * (2 + 4) + 1 + 3 + 1, r.size());
    EXPECT_EQ(kExtended, serialize(r));

    RT_Request back;
    back.set_tag(42);
    ASSERT_EQ(KVR::RT_NO_ERROR,
              back.deserialize_ext(kExtended.data(), unsigned(kExtended.size()), 1));
    EXPECT_EQ((std::vector<int32_t>{7, 0x01020304}), back.tags());
    EXPECT_EQ(42, back.get_tag());  // not carried by the extended form
    EXPECT_EQ(RT_Request::REQUEST_TYPE_SNAP, back.get_type());
    EXPECT_EQ("S", service_of(back));
    EXPECT_EQ("A,B", key_of(back));
    EXPECT_STREQ("o", back.get_options());
    // Writing the parsed request back must reproduce the golden bytes exactly, so reading and
    // writing are inverse for this body.
    EXPECT_EQ(kExtended, serialize(back));
}

// The representation parses on its own, as the connection's copies are parsed; the handle's
// parsers forward to it. Both must agree, field for field, on good and bad bodies.
TEST(RequestWire, RepresentationParsesBothFormsAsTheHandleDoes) {
    // One zero byte after a complete extended body; the parser must not ignore leftover input.
    Bytes bad_tail = kExtended;
    bad_tail.push_back(0);
    const struct {
        const char* name;
        bool extended;
        Bytes body;
        KVR::rt_errno want;
    } cases[] = {
        {"normal", false, kNormal, KVR::RT_NO_ERROR},
        {"extended", true, kExtended, KVR::RT_NO_ERROR},
        {"normal, ends after the key", false, Bytes(kNormal.begin(), kNormal.begin() + 16),
         KVR::RT_NO_ERROR},
        {"normal, too short", false, Bytes(kNormal.begin(), kNormal.begin() + 13),
         KVR::RT_E_PROTOCOL},
        {"extended, trailing byte", true, bad_tail, KVR::RT_E_PROTOCOL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vorn_test::LogCapture log;
        const unsigned n = unsigned(c.body.size());
        // Both sides start with options "keep", so the body that ends after the key checks that
        // each leaves options alone in the same way. Fields are compared after failures too, so
        // partial writes must also agree.
        RT_RequestRep rep;
        rep.options = "keep";
        RT_Request handle;
        handle.set_options("keep");
        EXPECT_EQ(c.want, c.extended ? rep.deserialize_ext(c.body.data(), n, 1)
                                     : rep.deserialize(c.body.data(), n));
        EXPECT_EQ(c.want, c.extended ? handle.deserialize_ext(c.body.data(), n, 1)
                                     : handle.deserialize(c.body.data(), n));
        const RT_RequestRep& h = handle.get_rep();
        EXPECT_EQ(h.tag, rep.tag);
        EXPECT_EQ(h.tags, rep.tags);
        EXPECT_EQ(h.type, rep.type);
        EXPECT_EQ(h.symbol_type, rep.symbol_type);
        EXPECT_EQ(h.service, rep.service);
        EXPECT_EQ(h.key, rep.key);
        EXPECT_EQ(h.options, rep.options);
        EXPECT_EQ(h.auth_token, rep.auth_token);
    }
    // What the representation read is what the golden bytes say.
    RT_RequestRep rep;
    ASSERT_EQ(KVR::RT_NO_ERROR,
              rep.deserialize_ext(kExtended.data(), unsigned(kExtended.size()), 1));
    EXPECT_EQ((std::vector<int32_t>{7, 0x01020304}), rep.tags);
    // A fresh representation keeps its default tag of -1, because the extended form carries only
    // the tag list.
    EXPECT_EQ(-1, rep.tag);
    EXPECT_EQ("A,B", rep.key);
    EXPECT_EQ("o", rep.options);
    // Parsing the normal form into the same object replaces the two-tag list with {5} rather than
    // appending to it.
    ASSERT_EQ(KVR::RT_NO_ERROR, rep.deserialize(kNormal.data(), unsigned(kNormal.size())));
    EXPECT_EQ(5, rep.tag);
    EXPECT_EQ(std::vector<int32_t>{5}, rep.tags);
    EXPECT_EQ("SVC", rep.service);
    EXPECT_EQ("IBM", rep.key);
    EXPECT_EQ("t", rep.auth_token);
    // A null source gives RT_E_INVAL even with a nonzero length, distinct from the protocol error
    // for bad bytes.
    EXPECT_EQ(KVR::RT_E_INVAL, rep.deserialize(nullptr, 20));
    EXPECT_EQ(KVR::RT_E_INVAL, rep.deserialize_ext(nullptr, 20, 1));
}

// 14 bytes: the default tag -1 as 0xffffffff, type 0x01 (watch), symbol type 0x00, then four zero
// 2-byte lengths for the empty service, key, options and token.
TEST(RequestWire, EmptyNormalBodyIs14Bytes) {
    RT_Request r;
    const Bytes expect = {0xff, 0xff, 0xff, 0xff, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(expect, serialize(r));
}

// Any byte may arrive as a type; it is kept and written back unchanged.
TEST(RequestWire, UnknownTypeBytesRoundTrip) {
    // Bytes 4 and 5 hold the type and symbol type; 200 and 255 are outside the named constants,
    // yet they parse without error.
    Bytes b = kNormal;
    b[4] = 200;
    b[5] = 255;
    RT_Request r;
    ASSERT_EQ(KVR::RT_NO_ERROR, r.deserialize(b.data(), unsigned(b.size())));
    EXPECT_EQ(200, int(r.get_type()));
    EXPECT_EQ(255, int(r.get_symbol_type()));
    EXPECT_EQ(b, serialize(r));
}

TEST(RequestWire, NormalBodyMayEndAfterTheKey) {
    // 16 bytes stop right after "IBM": tag 4 + 2 type bytes + service 2+3 + key 2+3. Options keep
    // their earlier value, while the missing token reads back empty.
    const Bytes b(kNormal.begin(), kNormal.begin() + 16);
    RT_Request r;
    r.set_options("keep");
    ASSERT_EQ(KVR::RT_NO_ERROR, r.deserialize(b.data(), unsigned(b.size())));
    EXPECT_EQ("IBM", key_of(r));
    EXPECT_STREQ("keep", r.get_options());
    EXPECT_STREQ("", r.get_auth());
}

TEST(RequestWire, MalformedBodiesAreRefusedWithTheirLogLine) {
    struct Case {
        const char* name;
        bool extended;
        Bytes body;
        const char* log;
    };
    // Builds a body that starts with a big-endian 32-bit tag count followed by tail.
    auto be32 = [](uint32_t v, Bytes tail) {
        Bytes b = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    Bytes trailing = kNormal;
    trailing.push_back(0);
    Bytes bad_len = kNormal;
    // Byte 12 is the low byte of the key length at offsets 11 and 12; a length of 9 claims more
    // key bytes than the 8 that remain.
    bad_len[12] = 0x09;  // key length past the end
    Bytes ext_trailing = kExtended;
    ext_trailing.push_back(0);
    // Ten bytes after a 4-byte count make 14, just past the 13-byte minimum, so these bodies reach
    // the tag-count checks.
    const Bytes ten(10, 0);
    const std::string tooshort = "Parse overflow req must be >= 13 bytes";
    const std::string proto = "RT_Request. Protocol error!!";
    const std::string notags =
        "Number of tags contained in the extended request should not be "
        "less than or equal to zero";
    // Count 0x80000000 is negative as a signed 32-bit value and gets the no-tags line. 0x40000001
    // tags of 4 bytes make 0x100000004 bytes, which wraps to 4 in 32 bits, and the parser must
    // still refuse it as beyond the input.
    const std::vector<Case> cases = {
        {"normal, 13 bytes", false, Bytes(kNormal.begin(), kNormal.begin() + 13), tooshort.c_str()},
        {"normal, trailing byte", false, trailing, proto.c_str()},
        {"normal, text past the end", false, bad_len, proto.c_str()},
        {"extended, 13 bytes", true, Bytes(kExtended.begin(), kExtended.begin() + 13),
         tooshort.c_str()},
        {"extended, no tags", true, be32(0, ten), notags.c_str()},
        {"extended, negative count", true, be32(0x80000000u, ten), notags.c_str()},
        {"extended, count beyond input", true, be32(3, ten), proto.c_str()},
        {"extended, count whose size wraps", true, be32(0x40000001u, ten), proto.c_str()},
        {"extended, largest count", true, be32(0x7fffffffu, ten), proto.c_str()},
        {"extended, trailing byte", true, ext_trailing, proto.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorn_test::LogCapture log;
        RT_Request r;
        const unsigned n = unsigned(c.body.size());
        EXPECT_EQ(KVR::RT_E_PROTOCOL, c.extended ? r.deserialize_ext(c.body.data(), n, 1)
                                                 : r.deserialize(c.body.data(), n));
        // Each refusal must also write its own log line, found by substring in the captured text.
        EXPECT_NE(std::string::npos, log.text().find(c.log));
    }
}

// Count, two tags and the type bytes fill 14 bytes exactly; the texts are absent.
TEST(RequestWire, ExtendedBodyAtTheCountLimit) {
    const Bytes b = {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0x01, 0x00};
    RT_Request r;
    ASSERT_EQ(KVR::RT_NO_ERROR, r.deserialize_ext(b.data(), unsigned(b.size()), 1));
    EXPECT_EQ((std::vector<int32_t>{1, 2}), r.tags());
}

TEST(RequestWire, NullSourceIsInvalid) {
    RT_Request r;
    EXPECT_EQ(KVR::RT_E_INVAL, r.deserialize(nullptr, 20));
    EXPECT_EQ(KVR::RT_E_INVAL, r.deserialize_ext(nullptr, 20, 1));
}

TEST(RequestWire, DumpOfBadInputIsCapped) {
    // Padding to 5000 bytes makes the parse fail on trailing data; the number of dumped lines must
    // be 63, not growing with the input.
    Bytes b = kNormal;
    b.resize(5000, 'x');
    vorn_test::LogCapture log;
    RT_Request r;
    EXPECT_EQ(KVR::RT_E_PROTOCOL, r.deserialize(b.data(), unsigned(b.size())));
    EXPECT_EQ(63, vorn_test::count_dump_lines(log.text()));
}

// Bodies whose lengths would disagree with their texts, and extended bodies without tags, are
// never written.
TEST(RequestWire, SerializeRefusesWhatTheWireCannotCarry) {
    // 65536 is one more than the largest length a 2-byte field can hold.
    const std::string big(65536, 'x');
    struct Case {
        const char* name;
        void (*fill)(RT_Request&, const std::string&);
    };
    const Case cases[] = {
        {"service", [](RT_Request& r, const std::string& s) { r.set_service(s.c_str()); }},
        {"key (normal form)", [](RT_Request& r, const std::string& s) { r.set_key(s.c_str()); }},
        {"options", [](RT_Request& r, const std::string& s) { r.set_options(s.c_str()); }},
        {"auth token", [](RT_Request& r, const std::string& s) { r.set_auth(s.c_str()); }},
        {"extended without tags", [](RT_Request& r, const std::string&) { r.set_key("A,B"); }},
        {"extended, long service",
         [](RT_Request& r, const std::string& s) {
             r.set_key("A,B");
             r.get_rep().tags = {1, 2};
             r.set_service(s.c_str());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorn_test::LogCapture log;
        RT_Request r;
        c.fill(r, big);
        // The buffer is prefilled with 0xEE and written starts at 99, so a refusal must leave the
        // buffer untouched and report 0 bytes.
        Bytes out(r.size(), 0xEE);
        unsigned written = 99;
        EXPECT_EQ(KVR::RT_E_INVAL, r.serialize(out.data(), &written));
        EXPECT_EQ(0u, written);
        EXPECT_EQ(Bytes(r.size(), 0xEE), out);
    }
    // The limits themselves still fit; an extended key is a long text.
    RT_Request r;
    // 65535, the 2-byte limit itself, still serializes: the empty 14-byte body plus the text.
    r.set_service(std::string(65535, 's').c_str());
    EXPECT_EQ(14u + 65535u, serialize(r).size());
    RT_Request ext;
    // 131073 characters would overflow a 2-byte length, but the extended key uses a 4-byte one, so
    // the key round-trips.
    ext.set_key((big + "," + big).c_str());
    ext.get_rep().tags = {1, 2};
    const Bytes body = serialize(ext);
    RT_Request back;
    ASSERT_EQ(KVR::RT_NO_ERROR, back.deserialize_ext(body.data(), unsigned(body.size()), 1));
    EXPECT_EQ(big.size() * 2 + 1, std::string(back.get_key()).size());
}

// set_key splits at the first "::" only. Text before it replaces the service even when empty, and
// a lone ":" is no separator, so the old service stays.
TEST(RequestKeys, SetKeySplitsServicePrefix) {
    struct Case {
        const char* key;
        const char* service;
        const char* want_service;
        const char* want_key;
    };
    const Case cases[] = {
        {"SVC::IBM", "OLD", "SVC", "IBM"}, {"A::B::C", "OLD", "A", "B::C"},
        {"IBM", "OLD", "OLD", "IBM"},      {"::IBM", "OLD", "", "IBM"},
        {"SVC::", "OLD", "SVC", ""},       {"A:B", "OLD", "OLD", "A:B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        RT_Request r;
        r.set_service(c.service);
        r.set_key(c.key);
        EXPECT_EQ(c.want_service, service_of(r));
        EXPECT_EQ(c.want_key, key_of(r));
        // The two-argument constructor must split the key the same way as set_service followed by
        // set_key.
        RT_Request viaCtor(c.service, c.key);
        EXPECT_EQ(c.want_service, service_of(viaCtor));
        EXPECT_EQ(c.want_key, key_of(viaCtor));
    }
    RT_Request counted;
    // The length 8 limits the key to "SVC::IBM", so the trailing XXX is ignored.
    counted.set_key("SVC::IBMXXX", 8);
    EXPECT_EQ("SVC", service_of(counted));
    EXPECT_EQ("IBM", key_of(counted));
}

TEST(RequestKeys, DecodeAndEncode) {
    // decode_key splits on commas, trims spaces and drops empty pieces, so " A ,,B," gives A and
    // B; the earlier "stale" content is replaced, not kept.
    RT_Request r;
    r.set_key(" A ,,B,");
    std::vector<std::string> symbols = {"stale"};
    ASSERT_EQ(KVR::RT_NO_ERROR, r.decode_key(symbols));
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), symbols);

    r.set_key("X");
    ASSERT_EQ(KVR::RT_NO_ERROR, r.decode_key(symbols));
    EXPECT_EQ(std::vector<std::string>{"X"}, symbols);

    // encode_key joins with "," and does no trimming, so " B" keeps its space; a single symbol
    // does not make the request extended.
    ASSERT_EQ(KVR::RT_NO_ERROR, r.encode_key({"IBM"}));
    EXPECT_EQ("IBM", key_of(r));
    EXPECT_FALSE(r.is_extended_req());
    ASSERT_EQ(KVR::RT_NO_ERROR, r.encode_key({"A", " B"}));
    EXPECT_EQ("A, B", key_of(r));

    vorn_test::LogCapture log;
    // An empty list is refused and leaves the key empty; decoding that empty key is refused too
    // and clears the output vector.
    EXPECT_EQ(KVR::RT_E_PROTOCOL, r.encode_key({}));
    EXPECT_EQ("", key_of(r));
    EXPECT_EQ(KVR::RT_E_PROTOCOL, r.decode_key(symbols));
    EXPECT_TRUE(symbols.empty());
    const std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("RT_Request. Trying to encode empty vector"));
    EXPECT_NE(std::string::npos, text.find("RT_Request. Trying to decode empty key"));
}

TEST(RequestKeys, SplitMakesOneRequestPerKey) {
    RT_Request r(RT_Request::REQUEST_TYPE_SNAP, "SVC", "A,B", "opt", "tok");
    r.set_symbol_type(RT_Request::SYMBOL_TYPE_ISIN);
    r.get_rep().m_bypass_filters = true;
    r.get_rep().tags = {11, 12};
    // out starts with three elements, so the test shows split resizing it to one request per key.
    std::vector<RT_Request> out(3);
    // Each piece takes tags[i], its own "::" prefix or else the parent's service, and the parent's
    // type, options and token; symbol type goes back to UNKNOWN and bypass filters is cleared.
    ASSERT_EQ(KVR::RT_NO_ERROR, r.split({"A", "SVC2::B"}, out));
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ("SVC", service_of(out[0]));
    EXPECT_EQ("A", key_of(out[0]));
    EXPECT_EQ(11, out[0].get_tag());
    EXPECT_EQ("SVC2", service_of(out[1]));
    EXPECT_EQ("B", key_of(out[1]));
    EXPECT_EQ(12, out[1].get_tag());
    for (const RT_Request& s : out) {
        EXPECT_EQ(RT_Request::REQUEST_TYPE_SNAP, s.get_type());
        EXPECT_EQ(RT_Request::SYMBOL_TYPE_UNKNOWN, s.get_symbol_type());
        EXPECT_FALSE(s.get_rep().bypass_filters());
        EXPECT_STREQ("opt", s.get_options());
        EXPECT_STREQ("tok", s.get_auth());
    }

    // More keys than tags: the rest keep the default tag.
    r.get_rep().tags = {21};
    ASSERT_EQ(KVR::RT_NO_ERROR, r.split({"A", "B"}, out));
    EXPECT_EQ(21, out[0].get_tag());
    EXPECT_EQ(-1, out[1].get_tag());

    vorn_test::LogCapture log;
    // An empty key list is not an error: the output is emptied and a log line is written.
    EXPECT_EQ(KVR::RT_NO_ERROR, r.split({}, out));
    EXPECT_TRUE(out.empty());
    EXPECT_NE(std::string::npos, log.text().find("No valid symbols to create requests."));
}

TEST(RequestObject, DefaultsCopiesAndStatics) {
    // A default request is clear, has tag -1 and is a watch.
    RT_Request r;
    EXPECT_TRUE(r.get_rep().isClr());
    EXPECT_EQ(-1, r.get_tag());
    EXPECT_EQ(RT_Request::REQUEST_TYPE_WATCH, r.get_type());

    RT_Request a(RT_Request::REQUEST_TYPE_LOGIN, "S", "K", "O", "T");
    a.get_rep().tags = {1, 2, 3};
    // Changing the copy's key and tags leaves the original's key and three tags intact, so a copy
    // holds its own state.
    RT_Request b(a);
    b.set_key("other");
    b.get_rep().tags.push_back(4);
    EXPECT_EQ("K", key_of(a));
    EXPECT_EQ(3u, a.tags().size());
    EXPECT_FALSE(a.get_rep().isClr());
    // After assignment both requests give identical bytes and tags.
    r = a;
    EXPECT_EQ(serialize(a), serialize(r));
    EXPECT_EQ(a.tags(), r.tags());

    int len = -1;
    // The optional out parameter receives the length of the service text.
    EXPECT_STREQ("S", a.get_service(&len));
    EXPECT_EQ(1, len);

    vorn_test::LogCapture log;
    // Asked for the total with true, it reports 0 and logs that no free list is kept.
    EXPECT_EQ(0u, RT_RequestRep::rep_freelist_total_size(true));
    EXPECT_NE(std::string::npos, log.text().find("RT_Request freeList is not maintained on Linux"));
}
