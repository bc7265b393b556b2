// The control bus datagram: encoding, decoding, addressing and the bus's own replies.
#include "vorn/private/PostOfficeMessage.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using KVR::detail::Message;

namespace {

// Builds a Message field by field in wire order: destination app and pid, source app and pid,
// subject, body.
Message make(const std::string& da, const std::string& dp, const std::string& sa,
             const std::string& sp, const std::string& subj, const std::string& body) {
    Message m;
    m.dest_app = da;
    m.dest_pid = dp;
    m.src_app = sa;
    m.src_pid = sp;
    m.subject = subj;
    m.body = body;
    return m;
}

std::vector<unsigned char> encode(const Message& m) {
    // Leaves room beyond MAX_SIZE, so the encoder's own limit decides the outcome rather than the
    // buffer. On failure n stays at -1 or 0 and the returned bytes are empty.
    std::vector<unsigned char> out(Message::MAX_SIZE + 100);
    int n = -1;
    EXPECT_EQ(0, m.encode(out.data(), static_cast<int>(out.size()), &n));
    out.resize(n > 0 ? n : 0);
    return out;
}

// Six length-prefixed fields as a datagram, built independently of the encoder.
std::vector<unsigned char> wire(const std::vector<std::string>& fields) {
    // Each field is a 16-bit big-endian length followed by its bytes, so "app" becomes 00 03 'a'
    // 'p' 'p'; a field over 65535 bytes does not fit.
    std::vector<unsigned char> out;
    for (const std::string& f : fields) {
        out.push_back(static_cast<unsigned char>(f.size() >> 8));
        out.push_back(static_cast<unsigned char>(f.size() & 0xFF));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

void expect_fields(const Message& m, const std::vector<std::string>& f) {
    EXPECT_EQ(f[0], m.dest_app);
    EXPECT_EQ(f[1], m.dest_pid);
    EXPECT_EQ(f[2], m.src_app);
    EXPECT_EQ(f[3], m.src_pid);
    EXPECT_EQ(f[4], m.subject);
    EXPECT_EQ(f[5], m.body);
}

// A message whose datagram is exactly `total` bytes (all in the body).
Message of_size(size_t total) {
    // 12 is six 2-byte lengths and 7 is the bytes of "*", "*", "app", "1" and "S", so
    // of_size(5000) has a 4981-byte body.
    return make("*", "*", "app", "1", "S", std::string(total - 12 - 7, 'b'));
}

}  // namespace

TEST(BusMessage, GoldenBytesBothWays) {
    const unsigned char golden[] = {
        0x00, 0x03, 'a', 'p', 'p',                 // dest_app "app"
        0x00, 0x01, '*',                           // dest_pid "*"
        0x00, 0x02, 'm', 'e',                      // src_app "me"
        0x00, 0x03, '4', '2', '1',                 // src_pid "421"
        0x00, 0x06, 'L', 'O', 'G', 'G', 'E', 'R',  // subject
        0x00, 0x00,                                // body ""
    };
    Message m = make("app", "*", "me", "421", "LOGGER", "");
    // 27 bytes in all: 12 of lengths and 15 of text.
    EXPECT_EQ(sizeof golden, m.encoded_size());
    std::vector<unsigned char> bytes = encode(m);
    EXPECT_EQ(std::vector<unsigned char>(golden, golden + sizeof golden), bytes);

    Message d;
    ASSERT_EQ(0, d.decode(golden, sizeof golden));
    expect_fields(d, {"app", "*", "me", "421", "LOGGER", ""});

    // Every truncated prefix, and one byte more, is refused and leaves nothing behind.
    for (size_t n = 0; n < sizeof golden; ++n) {
        // Every field starts as "x", so a failed decode that left earlier values behind would
        // show.
        Message t = make("x", "x", "x", "x", "x", "x");
        EXPECT_EQ(-1, t.decode(golden, static_cast<int>(n))) << n;
        expect_fields(t, {"", "", "", "", "", ""});
    }
    // A trailing byte after the six fields is also refused: the datagram must end exactly after
    // the body.
    std::vector<unsigned char> longer(golden, golden + sizeof golden);
    longer.push_back(0);
    EXPECT_EQ(-1, d.decode(longer.data(), static_cast<int>(longer.size())));
}

TEST(BusMessage, EmptyFieldsAreTwelveZeroBytes) {
    Message empty;
    std::vector<unsigned char> bytes = encode(empty);
    // Each empty field is just its two zero length bytes.
    EXPECT_EQ(std::vector<unsigned char>(12, 0), bytes);
    Message d = make("a", "b", "c", "d", "e", "f");
    // Decoding replaces every earlier field, even with empty ones.
    ASSERT_EQ(0, d.decode(bytes.data(), 12));
    expect_fields(d, {"", "", "", "", "", ""});
}

TEST(BusMessage, SizeLimitIsFiveThousandBytes) {
    Message exact = of_size(5000);
    std::vector<unsigned char> bytes = encode(exact);
    ASSERT_EQ(5000u, bytes.size());
    Message d;
    ASSERT_EQ(0, d.decode(bytes.data(), 5000));
    EXPECT_EQ(exact.body, d.body);

    std::vector<unsigned char> big(6000);
    int n = 7;
    // n starts at 7 to show that the encoder sets it to 0 on failure.
    EXPECT_EQ(-1, of_size(5001).encode(big.data(), 6000, &n));
    EXPECT_EQ(0, n);
    // A buffer smaller than the message is refused too.
    EXPECT_EQ(-1, exact.encode(big.data(), 4999, &n));

    // A well-formed datagram of 5001 bytes is refused by the decoder.
    std::vector<unsigned char> over =
        wire({"*", "*", "app", "1", "S", std::string(5001 - 12 - 7, 'b')});
    ASSERT_EQ(5001u, over.size());
    // The decode fails and the fields are cleared.
    EXPECT_EQ(-1, d.decode(over.data(), 5001));
    EXPECT_TRUE(d.body.empty());
}

TEST(BusMessage, FailedDecodeNeverReplaysTheEarlierMessage) {
    Message m;
    std::vector<unsigned char> good = wire({"*", "*", "a", "1", "LOGGER.OPEN", "x"});
    ASSERT_EQ(0, m.decode(good.data(), static_cast<int>(good.size())));

    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    // Ends right after the third field, while the decoder expects six.
    std::vector<unsigned char> three = wire({"app", "*", "x"});  // ends after a complete field
    std::vector<unsigned char> runs_past = wire({"*", "*", "a", "1", "S", "b"});
    // The second-to-last byte is the low byte of the body length, 1 for "b"; setting it to 5
    // claims four bytes that are not there.
    runs_past[runs_past.size() - 2] = 5;  // body length beyond the end
    const Case cases[] = {
        {"empty", {}},
        {"one byte", {0x00}},
        {"three whole fields", three},
        {"length runs past end", runs_past},
    };
    for (const Case& c : cases) {
        // Decoded again in each round, so the fields hold the good message before the failing
        // decode must clear them.
        ASSERT_EQ(0, m.decode(good.data(), static_cast<int>(good.size())));
        EXPECT_EQ(-1, m.decode(c.bytes.data(), static_cast<int>(c.bytes.size()))) << c.name;
        expect_fields(m, {"", "", "", "", "", ""});
    }
}

TEST(BusMessage, DecodeFoldsSubjectAndApplication) {
    std::vector<unsigned char> bytes = wire({"MyApp", "*", "Src", "1", "logger.Debug", "Body"});
    Message m;
    ASSERT_EQ(0, m.decode(bytes.data(), static_cast<int>(bytes.size())));
    // Only the destination application and the subject change case.
    expect_fields(m, {"myapp", "*", "Src", "1", "LOGGER.DEBUG", "Body"});
}

TEST(BusMessage, PrintedForm) {
    std::ostringstream os;
    // Printed as dest_app:dest_pid|src_app:src_pid[subject] body.
    os << make("app", "12", "me", "34", "S.T", "hi there");
    EXPECT_EQ("app:12|me:34[S.T] hi there", os.str());
}

TEST(BusMessage, WhichProcessAMessageIsFor) {
    struct Case {
        const char* dest_pid;
        const char* dest_app;
        bool for_us;
    };
    // This process: pid 300, name "feed".
    const Case cases[] = {
        {"*", "*", true},    {"*", "feed", true},    {"*", "other", false}, {"*", "", false},
        {"*x", "*y", true},  {"300", "other", true}, {"300", "", true},     {"0x12c", "x", true},
        {"0454", "x", true}, {"301", "feed", false}, {"", "feed", false},   {"abc", "*", false},
    };
    // A destination field beginning with "*" is a wildcard, so "*x" and "*y" match. The pid is
    // read with base prefixes, so "0x12c" and "0454" both mean 300. An exact pid matches any name,
    // even an empty one, while an empty or non-numeric pid matches nothing.
    for (const Case& c : cases) {
        Message m = make(c.dest_app, c.dest_pid, "s", "1", "S", "");
        EXPECT_EQ(c.for_us, KVR::detail::is_for_process(m, 300, "feed"))
            << c.dest_pid << ":" << c.dest_app;
    }
}

TEST(BusMessage, AddressesRepliesAndDefaultName) {
    std::string pid, app;
    // Splits at the first colon: the pid comes before it, and the rest, colons included, is the
    // application.
    EXPECT_TRUE(KVR::detail::split_address("12:a:b", &pid, &app));
    EXPECT_EQ("12", pid);
    EXPECT_EQ("a:b", app);
    EXPECT_TRUE(KVR::detail::split_address(":", &pid, &app));
    EXPECT_EQ("", pid);
    EXPECT_EQ("", app);
    EXPECT_FALSE(KVR::detail::split_address("abc", &pid, &app));

    Message req = make("*", "*", "asker", "77", "_HEARTBEAT", "q");
    // The reply goes back to the request's source and comes from the request's destination, with
    // "%REPLY.ACK." or "%REPLY.NAK." before the subject.
    Message r = KVR::detail::make_bus_reply(req, true, "I am alive\n");
    EXPECT_EQ("asker", r.dest_app);
    EXPECT_EQ("77", r.dest_pid);
    EXPECT_EQ("*", r.src_app);
    EXPECT_EQ("*", r.src_pid);
    EXPECT_EQ("%REPLY.ACK._HEARTBEAT", r.subject);
    EXPECT_EQ("I am alive\n", r.body);
    EXPECT_EQ("%REPLY.NAK._HEARTBEAT", KVR::detail::make_bus_reply(req, false, "").subject);
    EXPECT_TRUE(KVR::detail::is_reply_subject(r.subject));

    // The default name joins the two numbers with "unknown" between them, inside question marks.
    EXPECT_EQ("?42unknown1700000000?", KVR::detail::default_app_name(42, 1700000000L));
}
