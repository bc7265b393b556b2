// SOCKS 5 reply checks without a socket: golden replies annotated byte by byte, the sizes the
// client is told to read on the way, and every truncated or overlong reply refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/socks_fake.h"
#include "vorn/private/socks_protocol.h"

using namespace KVR::detail;

namespace {

struct ReplyCase {
    const char* name;
    std::string bytes;
    std::vector<long> sizes;  // socks5_reply_size after the head, then after each read it asked for
    unsigned char atyp;
    std::string addr;
    unsigned short port;
};

std::string h(const std::string& hex) { return vorn_test::hex_bytes(hex); }

TEST(Socks5Reply, GoldenRepliesAndEveryWrongSize) {
    const ReplyCase cases[] = {
        // ver  ok   rsv  IPv4  10.0.0.1     port 1080
        {"ipv4", h("05 00 00 01 0a 00 00 01 04 38"), {10, 10}, 1, h("0a 00 00 01"), 1080},
        // ver  ok   rsv  name  len 4  "host"        port 80
        {"name", h("05 00 00 03 04") + "host" + h("00 50"), {5, 11, 11}, 3, "host", 80},
        // ver  ok   rsv  name  len 0  port 1
        {"empty name", h("05 00 00 03 00 00 01"), {5, 7, 7}, 3, "", 1},
        // ver  ok   rsv  IPv6  2001:db8::1                                       port 443
        {"ipv6",
         h("05 00 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 01 bb"),
         {22, 22},
         4,
         h("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"),
         443},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* b = reinterpret_cast<const unsigned char*>(c.bytes.data());
        // The sizes the client reads to, from the head on.
        std::vector<long> sizes;
        size_t have = SOCKS5_REPLY_HEAD_SIZE;
        for (;;) {
            const long need = socks5_reply_size(b, have);
            sizes.push_back(need);
            if (need < 0 || static_cast<size_t>(need) <= have) break;
            have = static_cast<size_t>(need);
        }
        EXPECT_EQ(c.sizes, sizes);
        ASSERT_EQ(c.bytes.size(), have);

        Socks5Bound bound;
        ASSERT_EQ(0, socks5_parse_reply(b, c.bytes.size(), &bound));
        EXPECT_EQ(c.atyp, bound.atyp);
        EXPECT_EQ(c.addr, bound.addr);
        EXPECT_EQ(c.port, bound.port);

        // Every prefix and one byte more are refused, leaving the result untouched.
        const std::string longer = c.bytes + h("00");
        for (size_t n = 0; n <= longer.size(); ++n) {
            if (n == c.bytes.size()) continue;
            Socks5Bound untouched;
            untouched.port = 7;
            EXPECT_EQ(-1, socks5_parse_reply(reinterpret_cast<const unsigned char*>(longer.data()),
                                             n, &untouched))
                << n;
            EXPECT_EQ(7, untouched.port);
            EXPECT_TRUE(untouched.addr.empty());
        }
    }
}

// A refusal is the reply code's error whatever follows; an unknown address type has no size.
TEST(Socks5Reply, RefusalsAndUnknownAddressTypes) {
    const std::string refused = h("05 05 00 01 0a 00 00 01 04 38");
    Socks5Bound bound;
    EXPECT_EQ(socks5_reply_error(5),
              socks5_parse_reply(reinterpret_cast<const unsigned char*>(refused.data()),
                                 SOCKS5_REPLY_HEAD_SIZE, &bound));
    const std::string unknown = h("05 00 00 07 01 02 03 04 05 06");
    const auto* u = reinterpret_cast<const unsigned char*>(unknown.data());
    EXPECT_EQ(-1, socks5_reply_size(u, SOCKS5_REPLY_HEAD_SIZE));
    for (size_t n = 0; n <= unknown.size(); ++n) EXPECT_EQ(-1, socks5_parse_reply(u, n, &bound));
}

}  // namespace
