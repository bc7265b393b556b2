// Message body wire format: hand-written golden bodies, sizes, and the parser's handling of
// malformed input.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/wire_bytes.h"

#include "support/log_capture.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/RT_Message.h"

using KVR::RT_Message;
using Bytes = std::vector<unsigned char>;

namespace {

using vorn_test::serialize;

// Passes no arrival stamp, so deserialize picks the time itself; GoldenBodiesParse expects that
// time to be nonzero after a good parse.
KVR::rt_errno parse(RT_Message& m, const Bytes& b) {
    return m.deserialize(b.data(), static_cast<unsigned>(b.size()));
}

// Reads through get() and to_string(), so a present field with an empty value and a lookup both
// come back as strings that compare directly.
std::string value(const RT_Message& m, int fid) { return m.get(fid).to_string(); }

// Tag 0x01020304, response + complete, key "IBM", fields 0x1234="ab", 22="", 6="x".
// Ids travel in host (little-endian) order, everything else big-endian.
const Bytes kUpdate = {
    0x01, 0x02, 0x03, 0x04,              // tag
    0x22,                                // MSG_COMPLETE | MSG_INITIAL
    0x66,                                // marker
    0x00, 0x03, 'I',  'B',  'M',         // key
    0x00, 0x0d,                          // data_len = 1 + 2*3 + 6
    0x03,                                // count
    0x34, 0x12, 0x16, 0x00, 0x06, 0x00,  // ids
    0x02, 'a',  'b',  0x00, 0x01, 'x',   // slots
};

// Builds the message whose bytes must equal kUpdate exactly. Each slot is a length byte followed
// by the value, so "ab", "" and "x" take 3 + 1 + 2 = 6 bytes; with the count byte and three 2-byte
// ids, data_len is 13.
RT_Message make_update() {
    RT_Message m;
    m.set_tag(0x01020304);
    m.set_complete(true);
    m.set_response_flag(true);
    m.set_key("IBM");
    // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT; a failed
    // append is reported and the message is still returned.
    EXPECT_EQ(KVR::RT_NO_ERROR, m.append(0x1234, "ab"));
    EXPECT_EQ(KVR::RT_NO_ERROR, m.append(22, ""));
    EXPECT_EQ(KVR::RT_NO_ERROR, m.append(6, "x"));
    return m;
}

// Tag -1, error -59 "bad", stale "old", permissions "P1", empty key, no fields.
const Bytes kClosed = {
    0xff, 0xff, 0xff, 0xff,       // tag
    0xd8,                         // ERROR | CLOSED | STALE | PERMISSIONS_SET
    0x66,                         // marker
    0x00, 0x00,                   // key
    0xff, 0xc5,                   // error code -59
    0x00, 0x03, 'b',  'a',  'd',  // error description
    0x00, 0x03, 'o',  'l',  'd',  // stale reason
    0x00, 0x02, 'P',  '1',        // permissions
    0x00, 0x01,                   // data_len
    0x00,                         // count
};

// Builds the message behind kClosed. set_error with RT_E_INVAL gives the code -59, written as the
// big-endian int16 0xffc5, and kClosed's flags carry CLOSED alongside ERROR. With no fields, the
// body ends with data_len 1 and count 0.
RT_Message make_closed() {
    RT_Message m;
    m.set_tag(-1);
    m.set_error(KVR::RT_E_INVAL, "bad");
    m.set_stale(true, "old");
    m.set_permissions("P1");
    return m;
}

// A message with content of its own, to show what a failed parse leaves behind.
RT_Message make_previous() {
    // Holds non-default tag, key, stale text and fields, so any partial write by a refused parse
    // would show up in expect_same or in the lookup of field 1.
    RT_Message m;
    m.set_tag(77);
    m.set_key("PREV");
    m.set_stale(true, "was stale");
    m.append(1, "one");
    m.append(2, "two");
    return m;
}

// The message time is compared on its own because the body has no time in it. The serialized bytes
// cover the key, the texts and every field in one comparison.
void expect_same(const RT_Message& a, const RT_Message& b) {
    EXPECT_EQ(a.get_tag(), b.get_tag());
    EXPECT_EQ(a.get_flags(), b.get_flags());
    EXPECT_EQ(a.get_error(), b.get_error());
    EXPECT_EQ(a.get_msg_time(), b.get_msg_time());
    EXPECT_EQ(serialize(a), serialize(b));
}

}  // namespace

// The write side must match the hand-built bytes, including the host-order ids and the flag bits.
TEST(MessageWire, GoldenBodiesAreWrittenExactly) {
    EXPECT_EQ(kUpdate, serialize(make_update()));
    EXPECT_EQ(kClosed, serialize(make_closed()));
}

TEST(MessageWire, GoldenBodiesParse) {
    RT_Message m;
    ASSERT_EQ(KVR::RT_NO_ERROR, parse(m, kUpdate));
    EXPECT_EQ(0x01020304, m.get_tag());
    EXPECT_TRUE(m.is_response());
    EXPECT_TRUE(m.is_complete());
    EXPECT_FALSE(m.is_error());
    EXPECT_STREQ("IBM", m.get_key());
    ASSERT_EQ(3, m.count());
    EXPECT_EQ("ab", value(m, 0x1234));
    EXPECT_TRUE(m.exists(22));
    EXPECT_EQ("", value(m, 22));
    EXPECT_EQ("x", value(m, 6));
    // A parse with no stamp still sets a time.
    EXPECT_NE(0u, m.get_msg_time());

    RT_Message c;
    ASSERT_EQ(KVR::RT_NO_ERROR, parse(c, kClosed));
    EXPECT_EQ(-1, c.get_tag());
    EXPECT_EQ(KVR::RT_E_INVAL, c.get_error());  // int16 sign-extended
    EXPECT_TRUE(c.is_closed());
    EXPECT_STREQ("bad", c.get_error_description());
    EXPECT_STREQ("old", c.get_stale_reason());
    EXPECT_STREQ("P1", c.get_permissions());
    EXPECT_EQ(0, c.count());
    // Writing the parsed message again gives the same bytes, so flags and all three texts survive
    // a round trip.
    EXPECT_EQ(kClosed, serialize(c));
}

// A reader that parses several messages from one socket read passes the arrival stamp once;
// the stamp is kept as given, and only a good parse takes it.
TEST(MessageWire, ParseTakesTheGivenArrivalStamp) {
    // A fixed stamp in the seconds-and-microseconds layout can be compared exactly. The failed
    // 5-byte parse below passes stamp + 1 and must leave this value in place.
    const uint64_t stamp = (uint64_t(1700000000) << 32) | 123456u;
    RT_Message m;
    ASSERT_EQ(KVR::RT_NO_ERROR, m.deserialize(kUpdate.data(), unsigned(kUpdate.size()), stamp));
    EXPECT_EQ(stamp, m.get_msg_time());
    EXPECT_EQ(KVR::RT_E_PROTOCOL, m.deserialize(kUpdate.data(), 5u, stamp + 1));
    EXPECT_EQ(stamp, m.get_msg_time());
    // A null source is refused with RT_E_INVAL, not RT_E_PROTOCOL, even when the length is zero.
    EXPECT_EQ(KVR::RT_E_INVAL, m.deserialize(nullptr, 0u, stamp + 1));

    // The stamp is seconds << 32 | microseconds.
    const uint64_t now = RT_Message::arrival_stamp();
    // The microsecond half must stay below one million. The seconds half must be at least the
    // value used for the fixed stamp above.
    EXPECT_LT(now & 0xffffffffu, 1000000u);
    EXPECT_GE(now >> 32, 1700000000u);
}

// The lookup index of a parsed message is built on first use: lookups right after a parse,
// and after appends, sets and erases made before any lookup, find what the message holds.
TEST(MessageWire, LookupsAfterParseSeeEveryChange) {
    // After the parse, each step applies change. Every id in present must then be found with its
    // value, every id in absent must be missing, and count() must equal the number of present
    // entries.
    struct Step {
        const char* what;
        void (*change)(RT_Message&);
        std::vector<std::pair<int, const char*>> present;  // id and value
        std::vector<int> absent;
    } steps[] = {
        {"parse only", [](RT_Message&) {}, {{0x1234, "ab"}, {22, ""}, {6, "x"}}, {7, 0x1235}},
        {"append",
         [](RT_Message& m) { m.append(7, "new"); },
         {{0x1234, "ab"}, {22, ""}, {6, "x"}, {7, "new"}},
         {0x1235}},
        {"erase", [](RT_Message& m) { m.erase(22); }, {{0x1234, "ab"}, {6, "x"}}, {22}},
        {"set in place and grown",
         [](RT_Message& m) {
             // "y" is as long as "x", so it replaces the value in place.
             m.set(6, "y");
             // "longer" is six bytes and no longer fits the two-byte slot of "ab", so this set
             // must grow the field, and a later lookup must still find it.
             m.set(0x1234, "longer");
         },
         {{0x1234, "longer"}, {22, ""}, {6, "y"}},
         {7}},
        {"same id as another bucket",
         [](RT_Message& m) { m.append(0x1234 + 512, "z"); },
         {{0x1234, "ab"}, {0x1234 + 512, "z"}, {22, ""}, {6, "x"}},
         {0x1234 + 1024}},
    };
    // Each step starts from a new message that already held fields, so lookups made after the
    // parse could otherwise reach entries from the old content.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        RT_Message m;
        m.append(0x1234 + 512, "old");  // a bucket of the previous content
        m.append(99, "gone");
        // The parse must throw away both earlier fields. Field 99 must be missing after every
        // step, and 0x1234 + 512 may only come back as "z" in the step that appends it.
        ASSERT_EQ(KVR::RT_NO_ERROR, parse(m, kUpdate));
        s.change(m);
        for (const auto& p : s.present) {
            EXPECT_TRUE(m.exists(p.first)) << p.first;
            EXPECT_EQ(p.second, value(m, p.first)) << p.first;
        }
        for (int id : s.absent) EXPECT_FALSE(m.exists(id)) << id;
        EXPECT_FALSE(m.exists(99));
        // count() must agree with the lookups, so an erase or append that updated one but not the
        // other would fail here.
        EXPECT_EQ(int(s.present.size()), m.count());
    }
}

// size() = 11 + k + 2n + data_size (+ 4 + d error, + 2 + s stale, + 2 + p permissions).
TEST(MessageWire, SizeFollowsTheLayout) {
    // Values are appended under ids 100, 101 and so on. size is the expected wire length, and it
    // is checked both against size() and against the bytes actually written.
    struct Case {
        const char* name;
        const char* key;
        int error;
        const char* desc;
        const char* stale;
        const char* perms;
        std::vector<std::string> values;
        unsigned size;
    };
    // Worked case "two fields": 11 + 1 key byte = 12; two ids add 4; slots 1 + 3 and 1 + 7 add 12,
    // so 28. "error" adds 2 code bytes and 2 length bytes plus "oops", which is 4 + 4.
    const std::vector<Case> cases = {
        {"empty", "", 0, nullptr, nullptr, nullptr, {}, 11},
        {"key only", "ABCDE", 0, nullptr, nullptr, nullptr, {}, 16},
        {"one empty field", "K", 0, nullptr, nullptr, nullptr, {""}, 12 + 3},
        {"two fields", "K", 0, nullptr, nullptr, nullptr, {"abc", "1234567"}, 12 + 4 + 12},
        {"error", "K", -51, "oops", nullptr, nullptr, {}, 12 + 4 + 4},
        {"error code 0 clears the block", "K", 0, "ignored", nullptr, nullptr, {}, 12},
        {"stale", "K", 0, nullptr, "gone", nullptr, {}, 12 + 2 + 4},
        {"permissions", "K", 0, nullptr, nullptr, "ABC", {}, 12 + 2 + 3},
        {"all blocks", "K", -58, "d", "s", "p", {"v"}, 12 + 5 + 3 + 3 + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RT_Message m;
        m.set_key(c.key);
        // set_error is called only when a description is given. With code 0 the case expects 12,
        // so no error block is written even though a text was passed.
        if (c.desc) m.set_error(c.error, c.desc);
        if (c.stale) m.set_stale(true, c.stale);
        if (c.perms) m.set_permissions(c.perms);
        for (size_t i = 0; i < c.values.size(); ++i)
            ASSERT_EQ(KVR::RT_NO_ERROR, m.append(100 + int(i), c.values[i].c_str()));
        EXPECT_EQ(c.size, m.size());
        const Bytes body = serialize(m);
        EXPECT_EQ(c.size, body.size());
        RT_Message back;
        // Each body must parse back and write again byte for byte.
        ASSERT_EQ(KVR::RT_NO_ERROR, parse(back, body));
        EXPECT_EQ(body, serialize(back));
    }
}

// The 11 fixed bytes are: 4 tag, 1 flags, 1 marker, 2 key length, 2 data_len and 1 count. With key
// "AB" that makes 13 bytes, flags 0 for a default message, and data_len 1 covering only the count
// byte.
TEST(MessageWire, EmptyMessageHasDataLenOneAndCountZero) {
    RT_Message m;
    m.set_key("AB");
    const Bytes b = serialize(m);
    const Bytes expect = {0, 0, 0, 0, 0x00, 0x66, 0x00, 0x02, 'A', 'B', 0x00, 0x01, 0x00};
    EXPECT_EQ(expect, b);
}

// Slack left by an in-place shrink never reaches the wire.
TEST(MessageWire, SlackIsSkippedWhenWriting) {
    // set shrinks "0123456789" to "xyz" (10 to 3) and "abcdefgh" to "q" (8 to 1). That is 7 bytes
    // each, so size() must drop by 14 even if the freed bytes stay in storage.
    RT_Message m;
    m.append(1, "first");
    m.append(2, "0123456789");
    m.append(3, "third");
    m.append(4, "abcdefgh");
    const unsigned before = m.size();
    ASSERT_EQ(KVR::RT_NO_ERROR, m.set(2, "xyz"));
    ASSERT_EQ(KVR::RT_NO_ERROR, m.set(4, "q"));
    EXPECT_EQ(4, m.count());
    EXPECT_EQ(before - 7 - 7, m.size());

    // A message built directly with the final values is the reference for what the shrunk message
    // must write.
    RT_Message packed;
    packed.append(1, "first");
    packed.append(2, "xyz");
    packed.append(3, "third");
    packed.append(4, "q");
    EXPECT_EQ(serialize(packed), serialize(m));

    // Erasing after a shrink must keep size() equal to the written length.
    m.erase(2);
    packed.erase(2);
    EXPECT_EQ(m.size(), serialize(m).size());
    EXPECT_EQ(serialize(packed), serialize(m));
}

// 14 bytes = 11 fixed + 2 id + 1 slot length byte for the empty value. The id follows the count at
// offset 11, low byte first.
TEST(MessageWire, FieldIdTravelsInHostOrder) {
    RT_Message m;
    m.append(0x1234, "");
    const Bytes b = serialize(m);
    ASSERT_EQ(14u, b.size());
    EXPECT_EQ(0x34, b[11]);
    EXPECT_EQ(0x12, b[12]);
}

// Offset 5 holds the 0x66 marker; zeroing it still yields a good parse.
TEST(MessageWire, MarkerByteIsNotChecked) {
    Bytes b = kUpdate;
    b[5] = 0x00;
    RT_Message m;
    EXPECT_EQ(KVR::RT_NO_ERROR, parse(m, b));
    EXPECT_EQ("ab", value(m, 0x1234));
}

// Tag 9, flags 0x80, empty key, error code 0, description "e", data_len 1, count 0. The parser
// keeps the error flag and the text even with code 0, and writing gives the same bytes. The
// write-side setter instead drops the block when the code is 0.
TEST(MessageWire, ErrorFlagWithZeroCodeIsAccepted) {
    const Bytes b = {0, 0, 0, 9, 0x80, 0x66, 0, 0, 0x00, 0x00, 0x00, 0x01, 'e', 0x00, 0x01, 0x00};
    RT_Message m;
    ASSERT_EQ(KVR::RT_NO_ERROR, parse(m, b));
    EXPECT_TRUE(m.is_error());
    EXPECT_EQ(KVR::RT_NO_ERROR, m.get_error());
    EXPECT_STREQ("e", m.get_error_description());
    EXPECT_EQ(b, serialize(m));
}

// Every cut of a valid body reaches past its end: refused, and the message keeps what it held.
TEST(MessageWire, TruncatedBodiesLeaveTheMessageUnchanged) {
    // Every prefix from 0 bytes up to one short of the full body must be refused. The copy taken
    // before the call lets expect_same check that nothing, the time included, was changed.
    for (const Bytes* golden : {&kUpdate, &kClosed}) {
        for (size_t n = 0; n < golden->size(); ++n) {
            SCOPED_TRACE(n);
            RT_Message m = make_previous();
            const RT_Message before = m;
            EXPECT_EQ(KVR::RT_E_PROTOCOL, m.deserialize(golden->data(), unsigned(n)));
            expect_same(before, m);
            EXPECT_EQ("one", value(m, 1));
        }
    }
}

TEST(MessageWire, MalformedBodiesAreRefusedAndChangeNothing) {
    struct Case {
        const char* name;
        Bytes body;
    };
    // Header used by every case: tag 1, no flags, marker, empty key.
    const Bytes h = {0, 0, 0, 1, 0x00, 0x66, 0x00, 0x00};
    // Joins the 8-byte header with the bytes that follow it, so each case only spells out
    // data_len, the count, the ids and the slots.
    auto with = [&](Bytes tail) {
        Bytes b = h;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // Worked cases: with data_len 4, two ids need 1 + 4 = 5 bytes. With data_len 7, the count, two
    // ids and the slot "a" fill all 7 bytes, leaving no room for the second slot. With data_len 5,
    // one id is followed by two empty slots, one more than the count allows.
    const std::vector<Case> cases = {
        {"count 255", with({0x02, 0x00, 0xff})},
        {"data_len 0", with({0x00, 0x00, 0x00})},
        {"ids longer than data_len", with({0x00, 0x04, 0x02, 0x11, 0x00, 0x22, 0x00})},
        {"slot runs past the value block", with({0x00, 0x04, 0x01, 0x01, 0x00, 0x05})},
        {"fewer slots than the count", with({0x00, 0x07, 0x02, 0x01, 0x00, 0x02, 0x00, 0x01, 'a'})},
        {"more slots than the count", with({0x00, 0x05, 0x01, 0x01, 0x00, 0x00, 0x00})},
        {"key length past the end", {0, 0, 0, 1, 0x00, 0x66, 0xff, 0xff, 'k'}},
        {"error block past the end", {0, 0, 0, 1, 0x80, 0x66, 0x00, 0x00, 0xff}},
        {"data_len past the end", with({0x00, 0x10, 0x00})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RT_Message m = make_previous();
        const RT_Message before = m;
        // Every malformed body gets RT_E_PROTOCOL, and the earlier content must be left exactly as
        // it was.
        EXPECT_EQ(KVR::RT_E_PROTOCOL, parse(m, c.body));
        expect_same(before, m);
    }
}

TEST(MessageWire, NullSourceIsInvalid) {
    RT_Message m = make_previous();
    const RT_Message before = m;
    // A null source with a nonzero length is refused before any byte is read.
    EXPECT_EQ(KVR::RT_E_INVAL, m.deserialize(nullptr, 10));
    expect_same(before, m);
}

// Trailing bytes: the content is installed but the call still reports the protocol error.
TEST(MessageWire, TrailingBytesInstallContentAndWarn) {
    // Two extra bytes make 28 where kUpdate uses 26. The new content replaces the old one: field 1
    // is gone and the stale state is cleared. The time stays 0, because the call reports an error.
    vorn_test::LogCapture log;
    Bytes b = kUpdate;
    b.push_back(0xAA);
    b.push_back(0xBB);
    RT_Message m = make_previous();
    EXPECT_EQ(KVR::RT_E_PROTOCOL, parse(m, b));
    EXPECT_EQ(0x01020304, m.get_tag());
    EXPECT_STREQ("IBM", m.get_key());
    EXPECT_EQ(3, m.count());
    EXPECT_FALSE(m.exists(1));
    EXPECT_FALSE(m.is_stale());
    EXPECT_EQ(0u, m.get_msg_time());
    EXPECT_NE(std::string::npos, log.text().find("Parse underflow! 26 < 28 Buf: "));
}

TEST(MessageWire, ParseErrorLinesNameTheBlock) {
    vorn_test::LogCapture log;
    RT_Message m;
    // The key length says 9 but only 'k' follows, so the parser needs 8 + 9 = 17 bytes out of the
    // 9 it was given.
    const Bytes over = {0, 0, 0, 1, 0x00, 0x66, 0x00, 0x09, 'k'};
    EXPECT_EQ(KVR::RT_E_PROTOCOL, parse(m, over));
    // A well-formed header followed by data_len 0 must log the data_len line, not an overflow.
    const Bytes zero = {0, 0, 0, 1, 0x00, 0x66, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(KVR::RT_E_PROTOCOL, parse(m, zero));
    const std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("Parse overflow! 17 > 9 Buf: "));
    EXPECT_NE(std::string::npos, text.find("msg deserialzation data_len == 0 for msg: "));
}

// Hostile input can be large; its dump in the log is not.
TEST(MessageWire, DumpsOfBadInputAreCapped) {
    struct Case {
        const char* name;
        Bytes body;
    };
    // Three 5000-byte inputs, each hitting a different error: data_len 0 followed by filler,
    // kUpdate padded with trailing filler, and a key length of 0xffff. All three must produce the
    // same capped dump.
    Bytes zero_len(5000, 0x41);
    const Bytes h = {0, 0, 0, 1, 0x00, 0x66, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::copy(h.begin(), h.end(), zero_len.begin());
    Bytes trailing = kUpdate;
    trailing.resize(5000, 0x42);
    Bytes overflow(5000, 0x43);
    const Bytes oh = {0, 0, 0, 1, 0x00, 0x66, 0xff, 0xff};
    std::copy(oh.begin(), oh.end(), overflow.begin());
    for (const Case& c :
         {Case{"data_len 0", zero_len}, Case{"underflow", trailing}, Case{"overflow", overflow}}) {
        SCOPED_TRACE(c.name);
        vorn_test::LogCapture log;
        RT_Message m;
        EXPECT_EQ(KVR::RT_E_PROTOCOL, parse(m, c.body));
        EXPECT_EQ(63, vorn_test::count_dump_lines(log.text()));  // 1000 bytes, 16 a line
    }
}

// Random messages survive a round trip byte for byte.
TEST(MessageWire, RoundTripOfRandomMessages) {
    // A fixed seed gives the same messages on every run, so a failure can be reproduced. The shift
    // drops the low bits of the linear congruential step, which repeat with short periods.
    uint32_t seed = 12345;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    for (int iter = 0; iter < 300; ++iter) {
        RT_Message m;
        // rnd(2^31) - 2^30 spans -2^30 to 2^30 - 1, so negative tags are covered.
        m.set_tag(int32_t(rnd(1u << 31)) - (1 << 30));
        m.set_key(std::string(rnd(40), char('A' + rnd(26))).c_str());
        if (rnd(3) == 0) m.set_error(-int(rnd(100)), std::string(rnd(20), 'e').c_str());
        if (rnd(3) == 0) m.set_stale(true, std::string(rnd(20), 's').c_str());
        if (rnd(3) == 0) m.set_permissions(std::string(rnd(20), 'p').c_str());
        m.set_response_flag(rnd(2));
        // Field counts run from 0 to MAX_FIDS_PER_MSG inclusive. Ids are drawn from 0..65535 and
        // may repeat, so fields below are compared by position with get_by_idx rather than by id.
        const int n = int(rnd(KVR::MAX_FIDS_PER_MSG + 1));
        for (int i = 0; i < n; ++i) {
            // Values are 0 to 255 arbitrary bytes, zeros included, and are passed with an explicit
            // length.
            std::string v(rnd(256), '\0');
            for (char& ch : v) ch = char(rnd(256));
            ASSERT_EQ(KVR::RT_NO_ERROR, m.append(int(rnd(65536)), v.data(), int(v.size())));
        }
        if (n > 0 && rnd(2)) m.set(m.begin()->fid, "s");  // leave slack
        const Bytes body = serialize(m);
        RT_Message back;
        ASSERT_EQ(KVR::RT_NO_ERROR, parse(back, body));
        ASSERT_EQ(m.count(), back.count());
        for (int i = 0; i < m.count(); ++i) {
            int fa = 0, fb = 0, la = 0, lb = 0;
            const char* a = m.get_by_idx(i, &fa, &la);
            const char* b = back.get_by_idx(i, &fb, &lb);
            ASSERT_EQ(fa, fb);
            ASSERT_EQ(std::string(a, la), std::string(b, lb));
        }
        ASSERT_EQ(body, serialize(back));
    }
}

// The reader parses into recycled messages: one message taking body after body (keys of the same
// and of other lengths, texts present and absent, value blocks small, large and beyond its
// room) holds after each exactly what a fresh message parsing that body holds.
TEST(MessageWire, RecycledMessageParsesAsAFreshOne) {
    // Key sizes repeat 6 so that consecutive bodies often share a key length, while the others
    // vary it. Value sizes run up to the 255-byte slot maximum.
    uint32_t seed = 777;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    const size_t key_sizes[] = {0, 6, 6, 6, 7, 15, 16, 40};
    const size_t value_sizes[] = {0, 1, 5, 16, 200, 255};
    const uint64_t stamp = 42;
    RT_Message recycled;
    // Parsing must clear this field; it is checked after every body.
    recycled.get_rep().m_originator_id = "a filter";  // set on messages filters produce
    for (int iter = 0; iter < 400; ++iter) {
        SCOPED_TRACE(iter);
        RT_Message m;
        m.set_tag(int32_t(rnd(1000)));
        std::string key(key_sizes[rnd(8)], '\0');
        for (char& ch : key) ch = char('A' + rnd(26));
        m.set_key(key.data(), int(key.size()));
        if (rnd(4) == 0) m.set_error(-int(rnd(100)), std::string(rnd(20), 'e').c_str());
        // Stale and permission texts here are always at least one byte long.
        if (rnd(4) == 0) m.set_stale(true, std::string(1 + rnd(20), 's').c_str());
        if (rnd(4) == 0) m.set_permissions(std::string(1 + rnd(20), 'p').c_str());
        const int n = int(rnd(12));
        for (int i = 0; i < n; ++i) {
            std::string v(value_sizes[rnd(6)], '\0');
            for (char& ch : v) ch = char(rnd(256));
            ASSERT_EQ(KVR::RT_NO_ERROR, m.append(int(rnd(65536)), v.data(), int(v.size())));
        }
        const Bytes body = serialize(m);
        RT_Message fresh;
        // Both parses get the same stamp, so expect_same can compare the message times.
        ASSERT_EQ(KVR::RT_NO_ERROR, fresh.deserialize(body.data(), unsigned(body.size()), stamp));
        ASSERT_EQ(KVR::RT_NO_ERROR,
                  recycled.deserialize(body.data(), unsigned(body.size()), stamp));
        expect_same(fresh, recycled);  // key, flags, texts by their flags, fields
        // Texts whose flag is off are empty, not left over from an earlier body.
        const KVR::RT_MessageRep& a = fresh.get_rep();
        const KVR::RT_MessageRep& b = recycled.get_rep();
        EXPECT_EQ(a.err_desc, b.err_desc);
        EXPECT_EQ(a.stale_reason, b.stale_reason);
        EXPECT_EQ(a.perms, b.perms);
        EXPECT_EQ("", b.m_originator_id);
        // Stops at the first iteration that fails instead of repeating the same failure for the
        // rest of the run.
        if (::testing::Test::HasFailure()) break;
    }
}

TEST(MessageWire, OversizedTextsAreRefusedOnWrite) {
    // 70000 bytes cannot be stored in the 16-bit length fields that carry each text.
    const std::string big(70000, 'k');
    struct Case {
        const char* name;
        void (*fill)(RT_Message&, const std::string&);
    };
    const Case cases[] = {
        {"key", [](RT_Message& m, const std::string& s) { m.set_key(s.c_str()); }},
        {"error", [](RT_Message& m, const std::string& s) { m.set_error(-51, s.c_str()); }},
        {"stale", [](RT_Message& m, const std::string& s) { m.set_stale(true, s.c_str()); }},
        {"perms", [](RT_Message& m, const std::string& s) { m.set_permissions(s.c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RT_Message m;
        c.fill(m, big);
        // The buffer is sized by size() and prefilled, and written starts at 99. The refusal must
        // report RT_E_INVAL and set written to 0.
        std::vector<unsigned char> out(m.size(), 0xEE);
        unsigned written = 99;
        EXPECT_EQ(KVR::RT_E_INVAL, m.serialize(out.data(), &written));
        EXPECT_EQ(0u, written);
    }
    // Exactly 65535 still fits the length field.
    RT_Message m;
    m.set_key(std::string(65535, 'k').c_str());
    // A key of 65535 bytes plus the 11 fixed bytes.
    EXPECT_EQ(65535u + 11u, serialize(m).size());
}

// The largest body: 254 fields of 255 bytes.
TEST(MessageWire, LargestBodyFitsTheLengthField) {
    // 254 fields of 255 bytes: the ids take 508 bytes and the slots 254 × 256 = 65024. data_len =
    // 1 + 508 + 65024 = 65533, which is just under the 16-bit limit.
    RT_Message m;
    const std::string v(255, 'v');
    for (int i = 0; i < KVR::MAX_FIDS_PER_MSG; ++i)
        ASSERT_EQ(KVR::RT_NO_ERROR, m.append(i, v.c_str()));
    const Bytes b = serialize(m);
    ASSERT_EQ(11u + 508u + 65024u, b.size());
    EXPECT_EQ(65533, (b[8] << 8) | b[9]);  // data_len
    RT_Message back;
    ASSERT_EQ(KVR::RT_NO_ERROR, parse(back, b));
    // Field 253 is the last one appended, read back after the parse.
    EXPECT_EQ(v, value(back, 253));
}
