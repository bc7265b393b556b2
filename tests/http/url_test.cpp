// URL splitting, masking, escaping and the path and query walkers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vorn/utils/url.h"

namespace {

struct SplitCase {
    const char* url;
    const char* protocol;
    const char* host_port;
    const char* user;
    const char* passwd;
    const char* path;
    const char* query;
    const char* fragment;
};

const SplitCase kSplitCases[] = {
    {"http://us%40er:p%3Ass@host.example:8080/a%20b/c?x=1&y=%41#fr%20ag", "http",
     "host.example:8080", "us@er", "p:ss", "/a%20b/c", "x=1&y=%41", "fr ag"},
    {"/etc/app.cfg", "", "", "", "", "/etc/app.cfg", "", ""},
    {"etc/app.cfg", "", "", "", "", "etc/app.cfg", "", ""},
    {"file:///etc/app.cfg", "file", "", "", "", "/etc/app.cfg", "", ""},
    {"http://h/p#frag?notquery", "http", "h", "", "", "/p", "", "frag?notquery"},
    {"http://h/p?", "http", "h", "", "", "/p", "", ""},
    {"http://h?q#f", "http", "h", "", "", "", "q", "f"},
    {"host:80", "host", "", "", "", "80", "", ""},
    {"//h:1/p", "", "h:1", "", "", "/p", "", ""},
    {"http://u@h", "http", "h", "u", "", "", "", ""},
    {"http://u:@h/", "http", "h", "u", "", "/", "", ""},
    {"", "", "", "", "", "", "", ""},
    // Bytes of 0x80 and above pass through; escaped ones are decoded where parts are unescaped.
    {"http://h\xC3\xA9/p\xE9?q=\xFF#%E9", "http", "h\xC3\xA9", "", "", "/p\xE9", "q=\xFF", "\xE9"},
    // A '%' that does not start a valid escape is kept, so such a password survives.
    {"http://u:pa%zz%4@h/", "http", "h", "u", "pa%zz%4", "/", "", ""},
    {"http://a+b:c+d@h/", "http", "h", "a b", "c d", "/", "", ""},
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class SplitUrlTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitUrlTable, GivesEachPart) {
    const SplitCase& c = GetParam();
    // Pre-filled outputs show that a missing part is cleared, not left over.
    std::string protocol = "junk", host = "junk", user = "junk", pw = "junk", path = "junk",
                query = "junk", frag = "junk";
    KVR::split_url(c.url, &protocol, &host, &user, &pw, &path, &query, &frag);
    EXPECT_EQ(c.protocol, protocol);
    EXPECT_EQ(c.host_port, host);
    EXPECT_EQ(c.user, user);
    EXPECT_EQ(c.passwd, pw);
    EXPECT_EQ(c.path, path);
    EXPECT_EQ(c.query, query);
    EXPECT_EQ(c.fragment, frag);

    // split_uri agrees on the head and keeps the whole rest as path.
    std::string p2, h2, u2, pw2, rest;
    KVR::split_uri(c.url, &p2, &h2, &u2, &pw2, &rest);
    EXPECT_EQ(protocol, p2);
    EXPECT_EQ(host, h2);
    EXPECT_EQ(user, u2);
    EXPECT_EQ(pw, pw2);
    const std::string url = c.url;
    EXPECT_EQ(url.substr(url.size() - rest.size()), rest);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitUrlTable, ::testing::ValuesIn(kSplitCases),
                         [](const ::testing::TestParamInfo<SplitCase>& info) {
                             return "case" + std::to_string(info.index);
                         });

TEST(SplitUrl, NullOutputsAndNullInput) {
    std::string host;
    KVR::split_url("http://u:p@h:1/x?y#z", nullptr, &host, nullptr, nullptr, nullptr, nullptr,
                   nullptr);
    EXPECT_EQ("h:1", host);
    std::string path = "junk";
    KVR::split_url(nullptr, nullptr, &host, nullptr, nullptr, &path, nullptr, nullptr);
    EXPECT_EQ("", host);
    EXPECT_EQ("", path);
}

TEST(SplitUri, PathKeepsQueryAndFragmentEscaped) {
    std::string path;
    KVR::split_uri("http://h/a%20b?q=%41#f%20g", nullptr, nullptr, nullptr, nullptr, &path);
    EXPECT_EQ("/a%20b?q=%41#f%20g", path);
}

struct MaskCase {
    const char* url;
    const char* masked;
};

const MaskCase kMaskCases[] = {
    {"http://user:secret@host:80/p", "http://user:****@host:80/p"},
    {"https://u:p%40w@h/", "https://u:****@h/"},
    {"http://u:pa@ss@h/x", "http://u:****@h/x"},  // unescaped '@' in the password
    {"http://u:pw@h?x@y", "http://u:****@h?x@y"},
    {"user:pw@host:6681", "user:****@host:6681"},  // connection-string form
    {"user-serial:s3\xE9\xFF@host", "user-serial:****@host"},
    {"http://user@host/", "http://user@host/"},
    {"http://host:80/a@b:c", "http://host:80/a@b:c"},
    {"http://u:@h/", "http://u:@h/"},
    {"http://host/", "http://host/"},
    {"", ""},
};

TEST(MaskUrlPassword, PasswordNeverSurvives) {
    for (const MaskCase& c : kMaskCases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(c.masked, KVR::mask_url_password(c.url));
        std::string pw;
        KVR::split_url(c.url, nullptr, nullptr, nullptr, &pw, nullptr, nullptr, nullptr);
        if (!pw.empty()) {
            EXPECT_EQ(std::string::npos, KVR::mask_url_password(c.url).find(pw));
        }
    }
}

TEST(EscapeUrl, Table) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"a b'c`d", "a%20b%27c`d"},
        {"\xE9", "%E9"},
        {"\x80\xFF", "%80%FF"},
        {std::string("\0", 1), "%00"},
        {"AZaz09!()*-._~`", "AZaz09!()*-._~`"},
        {"/?&=+%#@:", "%2F%3F%26%3D%2B%25%23%40%3A"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(c.out, KVR::escape_url(s));
        EXPECT_EQ(c.out, s);
    }
}

TEST(EscapeUrl, RoundTripsEveryByte) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::string original(rng() % 64, '\0');
        for (char& ch : original) ch = static_cast<char>(rng() & 0xFF);
        std::string s = original;
        KVR::escape_url(s);
        EXPECT_EQ(std::string::npos, s.find_first_of(std::string(" +\r\n\0", 5)));
        EXPECT_EQ(original.size(), KVR::unescape_url(s));
        EXPECT_EQ(original, s);
    }
}

struct UnescapeCase {
    std::string in;
    std::string plain;
    std::string lower;
    std::string upper;
};

TEST(UnescapeUrl, Table) {
    const UnescapeCase cases[] = {
        {"a+b%41", "a bA", "a ba", "A BA"},
        {"%4", "%4", "%4", "%4"},
        {"%61b", "ab", "ab", "AB"},
        {"%zz", "%zz", "%zz", "%ZZ"},  // not an escape: kept as it stands
        {"100%", "100%", "100%", "100%"},
        {"%%41", "%A", "%a", "%A"},
        {"%e9%E9", "\xE9\xE9", "\xE9\xE9", "\xE9\xE9"},
        {"\xC3\xA9+", "\xC3\xA9 ", "\xC3\xA9 ", "\xC3\xA9 "},
        {"+%2B+", " + ", " + ", " + "},
        {"%00x", std::string("\0x", 2), std::string("\0x", 2), std::string("\0X", 2)},
        {"", "", "", ""},
    };
    for (const UnescapeCase& c : cases) {
        SCOPED_TRACE(c.in);
        std::string s = c.in;
        EXPECT_EQ(c.plain.size(), KVR::unescape_url(s));
        EXPECT_EQ(c.plain, s);
        s = c.in;
        EXPECT_EQ(c.lower.size(), KVR::unescape_url(s, true));
        EXPECT_EQ(c.lower, s);
        s = c.in;
        EXPECT_EQ(c.upper.size(), KVR::unescape_url(s, false));
        EXPECT_EQ(c.upper, s);

        // The C-string form agrees and terminates the text at its new length.
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back('\0');
        buf.push_back('#');  // must stay untouched
        EXPECT_EQ(c.plain.size(), KVR::unescape_url(buf.data()));
        EXPECT_EQ(0, std::memcmp(c.plain.data(), buf.data(), c.plain.size()));
        EXPECT_EQ('\0', buf[c.plain.size()]);
        EXPECT_EQ('#', buf.back());
    }
    EXPECT_EQ(0u, KVR::unescape_url(static_cast<char*>(nullptr)));
}

TEST(ParsePathVariable, WalksSegments) {
    const char* path = "a%20b/c//d\xE9";
    std::vector<std::string> got;
    std::string seg;
    for (const char* p = KVR::parse_path_variable(path, &seg); p != nullptr;
         p = KVR::parse_path_variable(p, &seg))
        got.push_back(seg);
    EXPECT_EQ((std::vector<std::string>{"a b", "c", "", "d\xE9"}), got);

    std::string untouched = "keep";
    EXPECT_EQ(nullptr, KVR::parse_path_variable("", &untouched));
    EXPECT_EQ("keep", untouched);
    EXPECT_EQ(nullptr, KVR::parse_path_variable(nullptr, &untouched));
}

TEST(ParseQueryVariable, Table) {
    typedef std::vector<std::pair<std::string, std::string>> Pairs;
    const struct {
        const char* query;
        Pairs pairs;
    } cases[] = {
        {"a=1&b&c=3", {{"a", "1"}, {"b", ""}, {"c", "3"}}},
        {"", {}},
        {"a=1&", {{"a", "1"}}},
        {"=v&x=1=2", {{"", "v"}, {"x", "1=2"}}},
        {"&&k=%41", {{"", ""}, {"", ""}, {"k", "%41"}}},
        {"n=\xFF\x80", {{"n", "\xFF\x80"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const char* end = c.query + std::strlen(c.query);
        Pairs got;
        const char *nb, *ne, *vb, *ve;
        for (const char* p = KVR::parse_query_variable(c.query, end, &nb, &ne, &vb, &ve); p;
             p = KVR::parse_query_variable(p, end, &nb, &ne, &vb, &ve)) {
            got.emplace_back(std::string(nb, ne), std::string(vb, ve));
            ASSERT_LE(got.size(), 10u);
        }
        EXPECT_EQ(c.pairs, got);
    }
}

}  // namespace
