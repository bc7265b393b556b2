// URL, request and response models.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "vorn/HttpRequest2.h"
#include "vorn/HttpResponse2.h"
#include "vorn/detail/HttpUrl.h"

namespace {

// Uses the explicit length so embedded NULs and high bytes are kept.
std::string body(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

TEST(HttpUrl, NewUrlIsRelativeRoot) {
    KVR::HttpUrl u;
    EXPECT_EQ("/", u.to_string());
    EXPECT_EQ("/", u.path());
    EXPECT_FALSE(u.absolute());
}

// reset drops user and password from both host and text, so "pw" never appears. A missing path
// becomes "/", a path is added before a bare query, and null or empty input gives the relative
// root. The fragment is percent-decoded ("a%20b" becomes "a b"), while the path keeps its escapes
// and the query keeps raw bytes.
TEST(HttpUrl, ResetTable) {
    const struct {
        const char* in;
        const char* protocol;
        const char* host;
        const char* path;
        const char* query;
        const char* fragment;
        const char* text;
    } cases[] = {
        {"http://user:pw@h:8080/a?b=1#c", "http", "h:8080", "/a", "b=1", "c",
         "http://h:8080/a?b=1#c"},
        {"http://h", "http", "h", "/", "", "", "http://h/"},
        {"https://h?q", "https", "h", "/", "q", "", "https://h/?q"},
        {"", "", "", "/", "", "", "/"},
        {nullptr, "", "", "/", "", "", "/"},
        {"rel/x", "", "", "/rel/x", "", "", "/rel/x"},
        {"http://h/p#a%20b", "http", "h", "/p", "", "a b", "http://h/p#a b"},
        {"http://h/%C3%A9?q=\xE9", "http", "h", "/%C3%A9", "q=\xE9", "", "http://h/%C3%A9?q=\xE9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in ? c.in : "(null)");
        KVR::HttpUrl u;
        // Resetting from a URL that fills every part first shows that reset clears each part
        // rather than keeping old values.
        u.reset("ftp://old/x?y#z");  // nothing of an earlier URL may survive
        u.reset(c.in);
        EXPECT_EQ(c.protocol, u.protocol());
        EXPECT_EQ(c.host, u.host());
        EXPECT_EQ(c.path, u.path());
        EXPECT_EQ(c.query, u.query());
        EXPECT_EQ(c.fragment, u.fragment());
        EXPECT_EQ(c.text, u.to_string());
        EXPECT_EQ(std::string::npos, u.to_string().find("pw"));
    }
}

// A path without a leading slash gets one, and an empty path becomes "/". The text is absolute
// only with both protocol and host; dropping either gives the path alone. A null fragment counts
// as empty.
TEST(HttpUrl, SettersRebuildTheText) {
    KVR::HttpUrl u;
    u.protocol("https").host("h:1").path("p").query("a=1").fragment("f");
    EXPECT_EQ("/p", u.path());
    EXPECT_TRUE(u.absolute());
    EXPECT_EQ("https://h:1/p?a=1#f", u.to_string());
    u.query("").fragment(nullptr).path("");
    EXPECT_EQ("https://h:1/", u.to_string());
    u.host(nullptr);
    EXPECT_FALSE(u.absolute());
    EXPECT_EQ("/", u.to_string());
    u.host("h").protocol("");
    EXPECT_FALSE(u.absolute());
    EXPECT_EQ("/", u.to_string());
    u.clear();
    EXPECT_EQ("", u.protocol());
    EXPECT_EQ("", u.host());
    EXPECT_EQ("/", u.to_string());
}

// A new request defaults its protocol to "http", but clear empties it. The body pointer is usable
// and NUL-terminated even when empty. max_header_len starts at 8192 and survives clear.
TEST(HttpRequest2, NewAndCleared) {
    KVR::HttpRequest2 r;
    EXPECT_EQ(KVR::HTTPMETHOD_UNDEFINED, r.method());
    EXPECT_EQ(KVR::HTTPVERSION_UNDEFINED, r.version());
    EXPECT_EQ("http", r.url().protocol());
    EXPECT_FALSE(r.url().absolute());
    EXPECT_EQ("/", r.url().to_string());
    EXPECT_EQ(0u, r.content_size());
    EXPECT_STREQ("", static_cast<const char*>(r.content()));
    EXPECT_EQ(8192u, r.max_header_len());

    r.method(KVR::HTTPMETHOD_POST).version(KVR::HTTPVERSION_11);
    r.url().reset("https://h/p");
    r.header().set("A", "b");
    r.set_content("xyz", 3);
    r.max_header_len(100);
    r.clear();
    EXPECT_EQ(KVR::HTTPMETHOD_UNDEFINED, r.method());
    EXPECT_EQ(KVR::HTTPVERSION_UNDEFINED, r.version());
    EXPECT_EQ("", r.url().protocol());
    EXPECT_EQ("/", r.url().to_string());
    EXPECT_EQ(1u, r.header().serialize_size());
    EXPECT_EQ(0u, r.content_size());
    EXPECT_EQ(100u, r.max_header_len());  // kept across clear
}

// method_name returns "" for UNDEFINED and for out-of-range values above and below, and streaming
// a request with such a method prints the "NO METHOD" placeholder.
TEST(HttpRequest2, MethodNames) {
    EXPECT_STREQ("POST", KVR::HttpRequest2::method_name(KVR::HTTPMETHOD_POST));
    EXPECT_STREQ("TRACE", KVR::HttpRequest2::method_name(KVR::HTTPMETHOD_TRACE));
    EXPECT_STREQ("", KVR::HttpRequest2::method_name(KVR::HTTPMETHOD_UNDEFINED));
    EXPECT_STREQ("", KVR::HttpRequest2::method_name(static_cast<KVR::HttpMethod>(99)));
    EXPECT_STREQ("", KVR::HttpRequest2::method_name(static_cast<KVR::HttpMethod>(-1)));
    KVR::HttpRequest2 r;
    r.method(static_cast<KVR::HttpMethod>(99));  // must not index past the name tables
    std::ostringstream os;
    os << r;
    EXPECT_EQ(0u, os.str().find("NO METHOD / NO VERSION\n"));
}

// Both message classes share the body operations; one typed test covers them.
template <typename T>
class HttpBody : public ::testing::Test {};
// Each HttpBody test runs once for requests and once for responses.
typedef ::testing::Types<KVR::HttpRequest2, KVR::HttpResponse2> MessageTypes;
TYPED_TEST_SUITE(HttpBody, MessageTypes);

// The body keeps NUL and high bytes and is always followed by a NUL one past its size.
// reserve_content hands out writable room, and only commit_content makes those bytes part of the
// body. Setting the body from a slice of itself must work although source and destination overlap.
TYPED_TEST(HttpBody, SetAppendReserveCommit) {
    TypeParam m;
    const std::string bin("a\0\x80\xFF", 4);
    m.set_content(bin.data(), bin.size());
    EXPECT_EQ(bin, body(m.content(), m.content_size()));
    EXPECT_EQ('\0', static_cast<const char*>(m.content())[m.content_size()]);
    m.append_content("zz", 2);
    m.append_content(nullptr, 0);
    EXPECT_EQ(bin + "zz", body(m.content(), m.content_size()));

    char* w = static_cast<char*>(m.reserve_content(1000));
    ASSERT_NE(nullptr, w);
    std::memset(w, 'q', 1000);
    m.commit_content(1000);
    EXPECT_EQ(bin + "zz" + std::string(1000, 'q'), body(m.content(), m.content_size()));
    EXPECT_EQ('\0', static_cast<const char*>(m.content())[m.content_size()]);

    m.set_content(m.content(), 2);  // source inside the body itself
    EXPECT_EQ(std::string("a\0", 2), body(m.content(), m.content_size()));
    m.set_content(nullptr, 0);
    EXPECT_EQ(0u, m.content_size());
    EXPECT_STREQ("", static_cast<const char*>(m.content()));
}

#if VORN_DEBUG
// Debug builds abort on a null buffer with a nonzero length, with the assertion text in the
// message.
TYPED_TEST(HttpBody, NullBufferWithLengthAsserts) {
    TypeParam m;
    EXPECT_DEATH(m.set_content(nullptr, 5), "buf != nullptr");
    EXPECT_DEATH(m.append_content(nullptr, 5), "buf != nullptr");
}
#else
// Without the debug asserts these calls change nothing, and a commit larger than the reservation
// is ignored.
TYPED_TEST(HttpBody, NullBufferWithLengthIsIgnored) {
    TypeParam m;
    m.set_content("keep", 4);
    m.set_content(nullptr, 5);
    m.append_content(nullptr, 5);
    EXPECT_EQ("keep", body(m.content(), m.content_size()));
    m.reserve_content(4);
    m.commit_content(1u << 20);  // more than reserved: nothing is committed
    EXPECT_EQ("keep", body(m.content(), m.content_size()));
}
#endif

// The copy's header and body are separate from the source's.
TEST(HttpRequest2, CopyIsIndependent) {
    KVR::HttpRequest2 a;
    a.method(KVR::HTTPMETHOD_GET);
    a.header().set("H", "1");
    a.set_content("abc", 3);
    KVR::HttpRequest2 b(a);
    b.header().set("h", "2");
    b.append_content("d", 1);
    EXPECT_EQ("1", a.header().get<std::string>("H"));
    EXPECT_EQ("abc", body(a.content(), a.content_size()));
    EXPECT_EQ("abcd", body(b.content(), b.content_size()));
}

// reset drops the password, so a host is set by hand with one still in it. The stream form must
// mask it as "****". The layout is start line, header lines, a blank line, then a hex dump of the
// body starting at offset 0000.
TEST(HttpRequest2, StreamsLineHeaderAndDumpWithPasswordMasked) {
    KVR::HttpRequest2 r;
    r.method(KVR::HTTPMETHOD_POST).version(KVR::HTTPVERSION_11);
    r.url().reset("https://user:secret@h:443/p?q=1");
    r.url().host("user:secret@h:443");  // a host set by hand may still carry credentials
    r.header().set("A", "b");
    r.set_content("ab", 2);
    std::ostringstream os;
    os << r;
    const std::string s = os.str();
    EXPECT_EQ(0u, s.find("POST https://user:****@h:443/p?q=1 HTTP/1.1\nA: b\n\n0000    61 62"))
        << s;
    EXPECT_EQ(std::string::npos, s.find("secret"));
}

// A new response is HTTP/1.1 200 OK, while clear makes version and status undefined and the reason
// empty. A status with no known name and a null reason still stream, as "599" followed by an empty
// reason.
TEST(HttpResponse2, NewClearedAndStreamed) {
    KVR::HttpResponse2 r;
    EXPECT_EQ(KVR::HTTPVERSION_11, r.version());
    EXPECT_EQ(KVR::HTTPSTATUS_OK, r.status());
    EXPECT_EQ("OK", r.reason());
    r.status(KVR::HTTPSTATUS_NOT_FOUND).reason("Not Found");
    r.header().set("Server", "x");
    std::ostringstream os;
    os << r;
    EXPECT_EQ(0u, os.str().find("HTTP/1.1 404 Not Found\nServer: x\n\n"));

    r.clear();
    EXPECT_EQ(KVR::HTTPVERSION_UNDEFINED, r.version());
    EXPECT_EQ(KVR::HTTPSTATUS_UNDEFINED, r.status());
    EXPECT_EQ("", r.reason());
    EXPECT_EQ(1u, r.header().serialize_size());

    r.status(static_cast<KVR::HttpStatus>(599)).reason(nullptr);  // any number a server sent
    std::ostringstream os2;
    os2 << r;
    EXPECT_EQ(0u, os2.str().find("NO VERSION 599 \n"));
}

// The response's body and the outside buffer trade contents.
TEST(HttpResponse2, SwapContentExchangesBuffers) {
    KVR::HttpResponse2 r;
    r.set_content("mine", 4);
    KVR::DynBuffer other(16);
    other.append("theirs", 6);
    r.swap_content(other);
    EXPECT_EQ("theirs", body(r.content(), r.content_size()));
    EXPECT_EQ("mine", std::string(reinterpret_cast<const char*>(other.data()), other.size()));
}

}  // namespace
