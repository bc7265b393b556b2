// The percent-encoding that the consumer's header documents for connection strings: what a
// password must encode, what it may leave, and that the three-value form takes text literally.
#include "vorn/detail/rt_errno.h"
#include "vorn/private/ConnectionStrings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KVR;

namespace {

TEST(ConnectionStringEncoding, DocumentedForms) {
    const struct {
        const char* text;
        const char* user;
        const char* serial;
        const char* passwd;
        const char* host;
    } cases[] = {
        // Every character that would be syntax, encoded: '@' '|' '/' '?' '#' and '%'.
        {"demo:p%40ss%3Aw%7Crd%2541%2F%3F%23@127.0.0.1:6681", "demo", "", "p@ss:w|rd%41/?#",
         "127.0.0.1:6681"},
        // ':' after the first one, '+', and a '%' without two hex digits need no encoding.
        {"demo:a:b+c@h", "demo", "", "a:b+c", "h"},
        {"demo:50%off@h", "demo", "", "50%off", "h"},
        // Unreserved characters may be encoded too.
        {"d%65mo:%41@h", "demo", "", "A", "h"},
        // The first '-' of the decoded user name starts the serial, encoded or not.
        {"ab%2Dcd:pw@h", "ab", "cd", "pw", "h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<ConnectionInfo> list;
        ASSERT_EQ(0, detail::parse_connection_string(c.text, list));
        ASSERT_EQ(1u, list.size());
        EXPECT_EQ(c.user, list[0].user);
        EXPECT_EQ(c.serial, list[0].serial);
        EXPECT_EQ(c.passwd, list[0].passwd);
        EXPECT_EQ(c.host, list[0].host);
    }
}

// Unencoded, the same password is cut apart at '|': "demo:pw" would be a host with the port "pw"
// and "rd" a user name without password; the string is refused before any server is taken.
TEST(ConnectionStringEncoding, UnencodedBarIsRefused) {
    std::vector<ConnectionInfo> list;
    EXPECT_EQ(RT_E_INVAL, detail::parse_connection_string("demo:pw|rd@h", list));
    EXPECT_TRUE(list.empty());
}

TEST(ConnectionStringEncoding, ThreeValueFormIsLiteral) {
    ConnectionInfo ci;
    ASSERT_EQ(0, detail::connection_from_values("h:1", "demo", "p%40ss|x@y", &ci));
    EXPECT_EQ("p%40ss|x@y", ci.passwd);
    EXPECT_EQ("h:1", ci.host);
}

}  // namespace
