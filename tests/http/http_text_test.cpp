// HTTP/1.x text: the writer's exact bytes, the parsers' results and refusals, incremental parsing
// split at every byte, and replies captured from a real nginx. Every parse reads from a heap
// buffer of exactly the input's size, so a read past the end is caught by AddressSanitizer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/loopback_sockets.h"
#include "support/real_servers.h"
#include "vorn/HttpRequest2.h"
#include "vorn/HttpResponse2.h"

using namespace KVR;
using vorn_test::LogCapture;

namespace {

// Exactly-sized heap copy (no NUL after the bytes).
std::unique_ptr<char[]> exact_copy(const std::string& s) {
    // No NUL follows the bytes, so a parser that reads past the given length leaves the
    // allocation. An empty string still gets one byte so that the pointer is valid.
    std::unique_ptr<char[]> p(new char[s.size() == 0 ? 1 : s.size()]);
    if (!s.empty()) std::memcpy(p.get(), s.data(), s.size());
    return p;
}

// Explicit length keeps binary bodies intact.
std::string body_of(const HttpRequest2& r) {
    return std::string(static_cast<const char*>(r.content()), r.content_size());
}
std::string body_of(const HttpResponse2& r) {
    return std::string(static_cast<const char*>(r.content()), r.content_size());
}

// Renders entries as "name=value;" in iteration order, for the state strings that the parse tables
// compare.
std::string header_text(const HttpHeader2& h) {
    std::string out;
    for (const auto& e : h) out += e.first + "=" + e.second + ";";
    return out;
}

// Serializes into a heap buffer of exactly approx_serialize_size() bytes.
template <typename Msg, typename... Args>
int write_exact(const Msg& m, std::string* out, Args... args) {
    // The buffer is exactly approx_serialize_size bytes, and a success must leave n below it with
    // a NUL at n. That proves the estimate covers the text plus its terminator. On failure *out is
    // left as it was.
    const size_t cap = m.approx_serialize_size();
    std::unique_ptr<char[]> buf(new char[cap]);
    size_t n = 12345;
    const int rc = m.serialize(buf.get(), &n, args...);
    if (rc == 0) {
        EXPECT_LT(n, cap);
        EXPECT_EQ(buf[n], '\0');
        out->assign(buf.get(), n);
    }
    return rc;
}

// ---- request writer ----

struct RequestWriteCase {
    const char* name;
    HttpMethod method;
    HttpVersion version;
    const char* url;  // passed to HttpUrl::reset
    std::vector<std::pair<std::string, std::string>> header;
    std::string body;
    bool for_proxy;
    // A null expect means serialize must fail and the log must hold error.
    const char* expect;  // null: must fail
    const char* error;   // expected log text on failure
};

// Names the case in gtest output instead of printing the whole struct.
void PrintTo(const RequestWriteCase& c, std::ostream* os) { *os << c.name; }

class RequestWrite : public ::testing::TestWithParam<RequestWriteCase> {};

TEST_P(RequestWrite, WritesExactTextOrRefuses) {
    const RequestWriteCase& c = GetParam();
    HttpRequest2 r;
    r.method(c.method).version(c.version);
    r.url().reset(c.url);
    for (const auto& h : c.header) r.header().set(h.first, h.second);
    r.set_content(c.body.data(), c.body.size());
    // Captures error-level log output so that a failing case can be matched against its expected
    // message.
    LogCapture log(VORN_LOG_ERROR);
    std::string text;
    const int rc = write_exact(r, &text, c.for_proxy);
    if (c.expect != nullptr) {
        ASSERT_EQ(rc, 0) << log.fresh();
        EXPECT_EQ(text, c.expect);
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(log.contains(c.error)) << log.fresh();
    }
}

// Concatenating a literal containing NUL would stop at the NUL, so the byte is inserted
// explicitly.
std::string with_nul(const std::string& a, const std::string& b) {
    return a + std::string(1, '\0') + b;
}

// The writer adds Host from the URL, port included, unless a Host entry exists in any case. It
// also adds Content-Length, 0 for an empty GET, after the caller's entries. The proxy form writes
// the full URL with its fragment. A POST with an empty body and no Content-Length moves the query
// into the body ("x=1", length 3), while an explicit "Content-Length: 0" keeps it in the path.
// HTTP/1.0 needs no Host. Refusals come from an undefined method or version, a relative URL for a
// proxy, a missing host in 1.1, a length mismatch, and CR, LF or NUL in a name or value.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestWrite,
    ::testing::Values(
        RequestWriteCase{"get_query",
                         HTTPMETHOD_GET,
                         HTTPVERSION_11,
                         "http://h.example:81/a?x=1",
                         {},
                         "",
                         false,
                         "GET /a?x=1 HTTP/1.1\r\nHost: h.example:81\r\nContent-Length: 0\r\n\r\n",
                         ""},
        RequestWriteCase{"proxy_form",
                         HTTPMETHOD_GET,
                         HTTPVERSION_11,
                         "http://h/a?x=1#f",
                         {},
                         "",
                         true,
                         "GET http://h/a?x=1#f HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
                         ""},
        RequestWriteCase{"post_query_as_body",
                         HTTPMETHOD_POST,
                         HTTPVERSION_11,
                         "http://h/p?x=1",
                         {},
                         "",
                         false,
                         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nx=1",
                         ""},
        RequestWriteCase{"post_length_zero_keeps_query",
                         HTTPMETHOD_POST,
                         HTTPVERSION_11,
                         "http://h/p?x=1",
                         {{"Content-Length", "0"}},
                         "",
                         false,
                         "POST /p?x=1 HTTP/1.1\r\nContent-Length: 0\r\nHost: h\r\n\r\n",
                         ""},
        RequestWriteCase{
            "post_body",
            HTTPMETHOD_POST,
            HTTPVERSION_11,
            "http://h/p?x=1",
            {{"A", "b"}},
            "hello",
            false,
            "POST /p?x=1 HTTP/1.1\r\nA: b\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
            ""},
        RequestWriteCase{"lower_case_host",
                         HTTPMETHOD_GET,
                         HTTPVERSION_11,
                         "http://h/",
                         {{"host", "other"}},
                         "",
                         false,
                         "GET / HTTP/1.1\r\nhost: other\r\nContent-Length: 0\r\n\r\n",
                         ""},
        RequestWriteCase{"http10_no_host",
                         HTTPMETHOD_GET,
                         HTTPVERSION_10,
                         "/x",
                         {},
                         "",
                         false,
                         "GET /x HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
                         ""},
        RequestWriteCase{"no_method",
                         HTTPMETHOD_UNDEFINED,
                         HTTPVERSION_11,
                         "http://h/",
                         {},
                         "",
                         false,
                         nullptr,
                         "Cannot serialize HttpRequest2. Method has not been set."},
        RequestWriteCase{"proxy_relative",
                         HTTPMETHOD_GET,
                         HTTPVERSION_11,
                         "/rel",
                         {},
                         "",
                         true,
                         nullptr,
                         "Cannot serialize HttpRequest2 for proxy. Full url not given"},
        RequestWriteCase{"no_version",
                         HTTPMETHOD_GET,
                         HTTPVERSION_UNDEFINED,
                         "http://h/",
                         {},
                         "",
                         false,
                         nullptr,
                         "Cannot serialize HttpRequest2. Version has not been set."},
        RequestWriteCase{"no_host",
                         HTTPMETHOD_GET,
                         HTTPVERSION_11,
                         "/x",
                         {},
                         "",
                         false,
                         nullptr,
                         "Cannot serialize HttpRequest2. No host info provided."},
        RequestWriteCase{
            "length_mismatch",
            HTTPMETHOD_POST,
            HTTPVERSION_11,
            "http://h/",
            {{"Content-Length", "4"}},
            "abc",
            false,
            nullptr,
            "Content-Length does not equal given content size. Content-Length = 4, given content size = 3"},
        RequestWriteCase{"crlf_in_value",
                         HTTPMETHOD_GET,
                         HTTPVERSION_11,
                         "http://h/",
                         {{"X", "a\r\nEvil: 1"}},
                         "",
                         false,
                         nullptr,
                         "holds CR, LF or NUL"},
        RequestWriteCase{"lf_in_name",
                         HTTPMETHOD_GET,
                         HTTPVERSION_11,
                         "http://h/",
                         {{"X\nY", "a"}},
                         "",
                         false,
                         nullptr,
                         "holds CR, LF or NUL"},
        RequestWriteCase{"nul_in_value",
                         HTTPMETHOD_GET,
                         HTTPVERSION_11,
                         "http://h/",
                         {{"X", with_nul("a", "b")}},
                         "",
                         false,
                         nullptr,
                         "holds CR, LF or NUL"}),
    [](const ::testing::TestParamInfo<RequestWriteCase>& i) { return std::string(i.param.name); });

// A line break in the path, query, fragment or host each makes serialize fail; part selects which
// one is spoiled.
TEST(RequestWriteUrl, LineBreakInAnyUrlPartIsRefused) {
    for (int part = 0; part < 4; ++part) {
        HttpRequest2 r;
        r.method(HTTPMETHOD_GET).version(HTTPVERSION_11);
        r.url().reset("http://h/p");
        if (part == 0) r.url().path("/a\r\nX: y");
        if (part == 1) r.url().query("a\rb");
        if (part == 2) r.url().fragment("a\nb");
        if (part == 3) r.url().host("h\r\n");
        LogCapture log(VORN_LOG_ERROR);
        std::string text;
        EXPECT_EQ(write_exact(r, &text, false), -1) << part;
    }
}

// approx_serialize_size covers the text and its NUL in both forms, with long parts.
TEST(RequestWriteSize, ApproxSizeCoversEveryForm) {
    // Long host, path, query and fragment check that the estimate holds in both origin and proxy
    // form and for each method. For POST with an empty body the query moves into the body, which
    // changes the layout.
    for (bool proxy : {false, true})
        for (HttpMethod m : {HTTPMETHOD_GET, HTTPMETHOD_POST, HTTPMETHOD_OPTIONS}) {
            HttpRequest2 r;
            r.method(m).version(HTTPVERSION_11);
            r.url().reset(("https://" + std::string(300, 'h') + ":65535/" + std::string(200, 'p') +
                           "?" + std::string(500, 'q') + "#" + std::string(50, 'f'))
                              .c_str());
            r.header().set("A", std::string(100, 'v'));
            std::string text;
            ASSERT_EQ(write_exact(r, &text, proxy), 0);
        }
}

// ---- response writer ----

struct ResponseWriteCase {
    // Same table shape as the request cases, without the proxy flag; status is a plain int so that
    // out-of-range values can be tried.
    const char* name;
    HttpVersion version;
    int status;
    const char* reason;
    std::vector<std::pair<std::string, std::string>> header;
    std::string body;
    const char* expect;
    const char* error;
};

void PrintTo(const ResponseWriteCase& c, std::ostream* os) { *os << c.name; }

class ResponseWrite : public ::testing::TestWithParam<ResponseWriteCase> {};

TEST_P(ResponseWrite, WritesExactTextOrRefuses) {
    const ResponseWriteCase& c = GetParam();
    HttpResponse2 r;
    r.version(c.version).status(static_cast<HttpStatus>(c.status)).reason(c.reason);
    for (const auto& h : c.header) r.header().set(h.first, h.second);
    r.set_content(c.body.data(), c.body.size());
    LogCapture log(VORN_LOG_ERROR);
    std::string text;
    const int rc = write_exact(r, &text);
    if (c.expect != nullptr) {
        ASSERT_EQ(rc, 0) << log.fresh();
        EXPECT_EQ(text, c.expect);
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(log.contains(c.error)) << log.fresh();
    }
}

// HTTP/1.1 gets Content-Length added when it is absent, but this HTTP/1.0 reply with "Connection:
// close" gets none and its body just follows. A caller's own Content-Length is written unchanged.
// Statuses 101 and 999 pass, while 99, 1000 and negatives are refused. An empty reason, CR or LF
// in the reason or a header, and a non-numeric Content-Length also fail.
INSTANTIATE_TEST_SUITE_P(
    Table, ResponseWrite,
    ::testing::Values(
        ResponseWriteCase{"ok",
                          HTTPVERSION_11,
                          200,
                          "OK",
                          {},
                          "hi",
                          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
                          ""},
        ResponseWriteCase{"close_no_length",
                          HTTPVERSION_10,
                          404,
                          "Not Found",
                          {{"Connection", "close"}},
                          "x",
                          "HTTP/1.0 404 Not Found\r\nConnection: close\r\n\r\nx",
                          ""},
        ResponseWriteCase{"keep_alive_length",
                          HTTPVERSION_11,
                          101,
                          "Up",
                          {{"Connection", "keep-alive"}},
                          "",
                          "HTTP/1.1 101 Up\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
                          ""},
        ResponseWriteCase{"own_length",
                          HTTPVERSION_11,
                          999,
                          "R",
                          {{"Content-Length", "1"}},
                          "z",
                          "HTTP/1.1 999 R\r\nContent-Length: 1\r\n\r\nz",
                          ""},
        ResponseWriteCase{"no_version",
                          HTTPVERSION_UNDEFINED,
                          200,
                          "OK",
                          {},
                          "",
                          nullptr,
                          "Cannot serialize HttpResponse2. Version has not been set."},
        ResponseWriteCase{"no_status",
                          HTTPVERSION_11,
                          0,
                          "OK",
                          {},
                          "",
                          nullptr,
                          "Cannot serialize HttpResponse2. Status has not been set."},
        ResponseWriteCase{
            "status_99", HTTPVERSION_11, 99, "OK", {}, "", nullptr, "Bad Status code."},
        ResponseWriteCase{
            "status_1000", HTTPVERSION_11, 1000, "OK", {}, "", nullptr, "Bad Status code."},
        ResponseWriteCase{
            "status_negative", HTTPVERSION_11, -200, "OK", {}, "", nullptr, "Bad Status code."},
        ResponseWriteCase{"no_reason",
                          HTTPVERSION_11,
                          200,
                          "",
                          {},
                          "",
                          nullptr,
                          "Cannot serialize HttpResponse2. Reason has not been set."},
        ResponseWriteCase{"crlf_reason",
                          HTTPVERSION_11,
                          200,
                          "OK\r\nSet-Cookie: a",
                          {},
                          "",
                          nullptr,
                          "holds CR, LF or NUL"},
        ResponseWriteCase{"crlf_header",
                          HTTPVERSION_11,
                          200,
                          "OK",
                          {{"A", "\r\n"}},
                          "",
                          nullptr,
                          "holds CR, LF or NUL"},
        ResponseWriteCase{"length_mismatch",
                          HTTPVERSION_11,
                          200,
                          "OK",
                          {{"Content-Length", "x"}},
                          "",
                          nullptr,
                          "Content-Length = x, given content size = 0"}),
    [](const ::testing::TestParamInfo<ResponseWriteCase>& i) { return std::string(i.param.name); });

// ---- incremental driver ----

// Final state of a parse fed in pieces: the caller keeps the unconsumed rest and passes it again
// with the next piece appended, stopping at a result of 0 or -1.
struct Outcome {
    // Starts at 1, the "needs more input" result, so a run that never reaches 0 or -1 reads as
    // incomplete.
    int rc = 1;
    std::string state;     // start line, header and body
    std::string leftover;  // bytes never consumed
    // rc, state and leftover must all match for a split run to agree with the whole-input run.
    bool operator==(const Outcome& o) const {
        return rc == o.rc && state == o.state && leftover == o.leftover;
    }
};

// Lets gtest print an Outcome when an ASSERT_EQ between two of them fails.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "rc=" << o.rc << " state=[" << o.state << "] leftover=[" << o.leftover << "]";
}

// Version prints as its enum number; the tables show 2 for HTTP/1.1, 1 for HTTP/1.0 and 0 when
// undefined.
std::string state_of(const HttpRequest2& r) {
    return std::string(HttpRequest2::method_name(r.method())) + " " + r.url().to_string() + " " +
           std::to_string(r.version()) + " {" + header_text(r.header()) + "} " + body_of(r);
}
std::string state_of(const HttpResponse2& r) {
    return std::to_string(r.version()) + " " + std::to_string(r.status()) + " '" + r.reason() +
           "' {" + header_text(r.header()) + "} " + body_of(r);
}

// Each piece is appended to what is still pending, and the whole pending text is parsed again from
// an exact-size copy. Consumed bytes are removed after each call. Stops on 0 or -1.
template <typename Parser>
Outcome run_pieces(const std::vector<std::string>& pieces, size_t max_body,
                   bool parse_body = true) {
    Parser parser;
    // The body limit is set before any input is parsed.
    parser.msg.max_body_len(max_body);
    Outcome out;
    std::string pending;
    size_t i = 0;
    for (; i < pieces.size(); ++i) {
        pending += pieces[i];
        std::unique_ptr<char[]> buf = exact_copy(pending);
        // A value larger than any input here, so a call that forgets to set used trips the
        // EXPECT_LE below.
        size_t used = 999999;
        out.rc = parser.msg.deserialize(buf.get(), pending.size(), &used, parse_body);
        if (out.rc == -1) break;
        EXPECT_LE(used, pending.size());
        pending.erase(0, used);
        if (out.rc == 0) break;
    }
    // Pieces after the one that ended the parse are added unparsed, so leftover is everything
    // never consumed whatever the split. Example: ending on piece 0 of two leaves pending plus
    // piece 1.
    for (++i; i < pieces.size(); ++i) pending += pieces[i];
    // After -1 the partial state and leftover are blanked, since how far a failed parse got may
    // depend on the split.
    out.leftover = out.rc == -1 ? "" : pending;
    out.state = out.rc == -1 ? "" : state_of(parser.msg);
    return out;
}

// Adapter so that requests take the same call shape.
struct ReqMsg : HttpRequest2 {
    // Requests take no parse_body argument; the flag is dropped so both parsers share run_pieces.
    int deserialize(const char* p, size_t n, size_t* used, bool) {
        return HttpRequest2::deserialize(p, n, used);
    }
};
struct ReqP {
    ReqMsg msg;
    // Parsing starts from the cleared state, so an incomplete request shows an empty method and
    // version 0 (" / 0 {} ").
    ReqP() { msg.clear(); }
};
struct RspP {
    HttpResponse2 msg;
    // Cleared so that fields not yet parsed show as undefined rather than the 1.1 200 OK defaults.
    RspP() { msg.clear(); }
};

template <typename P>
void expect_split_invariant(const std::string& text, size_t max_body, bool parse_body = true) {
    const Outcome whole = run_pieces<P>({text}, max_body, parse_body);
    for (size_t k = 0; k <= text.size(); ++k) {
        const Outcome split =
            run_pieces<P>({text.substr(0, k), text.substr(k)}, max_body, parse_body);
        ASSERT_EQ(split, whole) << "split at " << k << " of " << ::testing::PrintToString(text);
    }
    std::vector<std::string> bytes;
    for (char c : text) bytes.emplace_back(1, c);
    ASSERT_EQ(run_pieces<P>(bytes, max_body, parse_body), whole)
        << "byte by byte: " << ::testing::PrintToString(text);
}

// Default body limit, for cases that do not test the limit.
const size_t BIG = HttpRequest2::DEF_MAX_BODY_LEN;

// ---- request parser ----

struct RequestParseCase {
    const char* name;
    std::string text;
    int rc;             // final result
    // Holds the expected state when rc is not -1, and otherwise the log text the failure must
    // produce.
    const char* state;  // expected state (rc != -1) or log text (rc == -1)
    size_t max_body;
};

void PrintTo(const RequestParseCase& c, std::ostream* os) { *os << c.name; }

class RequestParse : public ::testing::TestWithParam<RequestParseCase> {};

// The one-shot result is checked against the table first; expect_split_invariant then shows that
// splitting the same text changes nothing.
TEST_P(RequestParse, OneShotAndEverySplitAgree) {
    const RequestParseCase& c = GetParam();
    LogCapture log(VORN_LOG_ERROR);
    const Outcome whole = run_pieces<ReqP>({c.text}, c.max_body);
    EXPECT_EQ(whole.rc, c.rc) << log.fresh();
    if (c.rc == -1)
        EXPECT_TRUE(log.contains(c.state)) << log.fresh();
    else
        EXPECT_EQ(whole.state, c.state);
    expect_split_invariant<ReqP>(c.text, c.max_body);
}

// Blank lines and spaces before the request line are skipped, and bytes after the body stay
// unconsumed ("NEXT"). A short body returns the count still missing: 10 − 3 = 7. Value blanks are
// trimmed at both ends, and repeats merge as "x y,z". Equal Content-Length lines collapse to one.
// Refusals cover lowercase or unknown methods, a missing URL, a version other than HTTP/1.x, bad
// header names, folded lines, bare LF or NUL, a Content-Length that is not plain digits or
// overflows 64 bits or differs between lines, any Transfer-Encoding, and a body over the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestParse,
    ::testing::Values(
        RequestParseCase{"get", "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", 0,
                         "GET /a?x=1 2 {Host=h;} ", BIG},
        RequestParseCase{"leading_space_and_rest",
                         "\r\n POST /p HTTP/1.0\r\nContent-Length: 3\r\n\r\nabcNEXT", 0,
                         "POST /p 1 {Content-Length=3;} abc", BIG},
        RequestParseCase{"body_missing", "PUT /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 7,
                         "PUT /p 2 {Content-Length=10;} abc", BIG},
        RequestParseCase{"header_incomplete", "GET / HTTP/1.1\r\nHost: h\r\n", 1, " / 0 {} ", BIG},
        RequestParseCase{"value_blanks_trimmed", "GET / HTTP/1.1\r\nA:\t x y \t\r\nA: z\r\n\r\n", 0,
                         "GET / 2 {A=x y,z;} ", BIG},
        RequestParseCase{"same_lengths_twice",
                         "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", 0,
                         "POST / 2 {Content-Length=2;} ab", BIG},
        RequestParseCase{"length_zero", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0,
                         "POST / 2 {Content-Length=0;} ", BIG},
        RequestParseCase{"body_at_limit", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", 0,
                         "POST / 2 {Content-Length=4;} abcd", 4},
        RequestParseCase{"lower_case_method", "get / HTTP/1.1\r\n\r\n", -1,
                         "Cannot deserialize HttpRequest2. Method not recognized.", BIG},
        RequestParseCase{"unknown_method", "PATCH / HTTP/1.1\r\n\r\n", -1, "Method not recognized.",
                         BIG},
        RequestParseCase{"no_url", "GET\r\n\r\n", -1,
                         "Cannot deserialize HttpRequest2. No URL found.", BIG},
        RequestParseCase{"truncated_version", "GET / HTTP/1\r\n\r\n", -1,
                         "Cannot deserialize HttpRequest2. Version not recognized.", BIG},
        RequestParseCase{"version_junk", "GET / HTTP/1.1 x\r\n\r\n", -1, "Version not recognized.",
                         BIG},
        RequestParseCase{"no_colon", "GET / HTTP/1.1\r\nBad\r\n\r\n", -1,
                         "Cannot deserialize HttpRequest2. Bad Header.", BIG},
        RequestParseCase{"space_in_name", "GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", -1,
                         "Bad Header.", BIG},
        RequestParseCase{"control_in_name", "GET / HTTP/1.1\r\nA\x01: 5\r\n\r\n", -1, "Bad Header.",
                         BIG},
        RequestParseCase{"folded_line", "GET / HTTP/1.1\r\nA: 1\r\n  more\r\n\r\n", -1,
                         "Bad Header.", BIG},
        RequestParseCase{"bare_lf_in_value", "GET / HTTP/1.1\r\nA: 1\nB: 2\r\n\r\n", -1,
                         "Bad Header.", BIG},
        RequestParseCase{"nul_in_header", std::string("GET / HTTP/1.1\r\nA: 1\0x\r\n\r\n", 26), -1,
                         "Bad Header.", BIG},
        RequestParseCase{"nul_in_url", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), -1,
                         "Bad Header.", BIG},
        RequestParseCase{"length_abc", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", -1,
                         "Cannot deserialize HttpRequest2. Bad Content-Length.", BIG},
        RequestParseCase{"length_signed", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", -1,
                         "Bad Content-Length.", BIG},
        RequestParseCase{"length_negative", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", -1,
                         "Bad Content-Length.", BIG},
        RequestParseCase{"length_overflow",
                         "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", -1,
                         "Bad Content-Length.", BIG},
        RequestParseCase{"length_two_numbers", "POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", -1,
                         "Bad Content-Length.", BIG},
        RequestParseCase{"differing_lengths",
                         "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", -1,
                         "Bad Content-Length.", BIG},
        RequestParseCase{"transfer_encoding",
                         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", -1,
                         "Transfer-Encoding not supported.", BIG},
        RequestParseCase{"body_over_limit", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", -1,
                         "Cannot deserialize HttpRequest2. Body is too large.", 4}),
    [](const ::testing::TestParamInfo<RequestParseCase>& i) { return std::string(i.param.name); });

// While the header block is incomplete nothing is consumed (used stays 0). The caller must pass
// the whole start again with more bytes, after which all of b is consumed.
TEST(RequestParseRules, HeaderInTwoPartsConsumesNothingUntilComplete) {
    HttpRequest2 r;
    r.clear();
    const std::string a = "GET /x HTTP/1.1\r\nHo", b = a + "st: h\r\n\r\n";
    size_t used = 77;
    std::unique_ptr<char[]> pa = exact_copy(a);
    EXPECT_EQ(r.deserialize(pa.get(), a.size(), &used), 1);
    EXPECT_EQ(used, 0u);
    std::unique_ptr<char[]> pb = exact_copy(b);
    EXPECT_EQ(r.deserialize(pb.get(), b.size(), &used), 0);
    EXPECT_EQ(used, b.size());
    EXPECT_EQ(r.url().path(), "/x");
}

// A failed parse for a bad Content-Length also drops header entries that parsed fine before it
// ("A: 1").
TEST(RequestParseRules, BadContentLengthClearsTheHeader) {
    HttpRequest2 r;
    r.clear();
    LogCapture log(VORN_LOG_ERROR);
    const std::string t = "POST / HTTP/1.1\r\nA: 1\r\nContent-Length: abc\r\n\r\n";
    size_t used = 0;
    EXPECT_EQ(r.deserialize(t.data(), t.size(), &used), -1);
    EXPECT_EQ(r.header().size(), 0u);
}

// The header limit counts leading white space; three bytes of slack let a delimiter that
// started inside the limit complete.
TEST(RequestParseRules, HeaderLimitCountsLeadingSpace) {
    HttpRequest2 r;
    r.clear();
    const std::string line = "GET / HTTP/1.1\r\nA: 12345678901234\r\n\r\n";
    r.max_header_len(line.find("\r\n\r\n"));  // the block exactly at the limit
    LogCapture log(VORN_LOG_ERROR);
    size_t used = 0;
    EXPECT_EQ(r.deserialize(line.data(), line.size(), &used), 0);
    r.clear();
    const std::string padded = std::string(8, ' ') + line;
    EXPECT_EQ(r.deserialize(padded.data(), padded.size(), &used), -1);
    EXPECT_TRUE(log.contains("Header is too long.")) << log.fresh();
    r.clear();
    const std::string endless = std::string(r.max_header_len() + 3, ' ');
    EXPECT_EQ(r.deserialize(endless.data(), endless.size(), &used), 1);
    const std::string more = endless + " ";
    EXPECT_EQ(r.deserialize(more.data(), more.size(), &used), -1);
    EXPECT_TRUE(log.contains("Header is too large.")) << log.fresh();
}

// A failing parse shows the first line in its dump, never a credential further down.
TEST(RequestParseRules, FailureLogShowsOnlyTheFirstLine) {
    HttpRequest2 r;
    r.clear();
    LogCapture log(VORN_LOG_ERROR);
    const std::string t =
        "GET / HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\nCookie: sid=zz\r\nBad\r\n\r\n";
    size_t used = 0;
    ASSERT_EQ(r.deserialize(t.data(), t.size(), &used), -1);
    const std::string text = log.fresh();
    EXPECT_NE(text.find("Bad Header."), std::string::npos) << text;
    EXPECT_NE(text.find("GET / HTTP/1.1"), std::string::npos) << text;
    EXPECT_EQ(text.find("c2Vj"), std::string::npos) << text;
    EXPECT_EQ(text.find("Basic"), std::string::npos) << text;
    EXPECT_EQ(text.find("sid="), std::string::npos) << text;
}

// What the writer produces, the parser reads back.
TEST(RequestParseRules, WrittenRequestsParseBack) {
    HttpRequest2 r;
    r.method(HTTPMETHOD_POST).version(HTTPVERSION_11);
    r.url().reset("http://h:8/p/q?a=1&b=2");
    r.header().set("X-One", "1").set("Accept", "*/*");
    r.set_content("payload", 7);
    std::string text;
    ASSERT_EQ(write_exact(r, &text, false), 0);
    HttpRequest2 back;
    back.clear();
    size_t used = 0;
    ASSERT_EQ(back.deserialize(text.data(), text.size(), &used), 0);
    EXPECT_EQ(used, text.size());
    EXPECT_EQ(back.method(), HTTPMETHOD_POST);
    EXPECT_EQ(back.url().path(), "/p/q");
    EXPECT_EQ(back.url().query(), "a=1&b=2");
    EXPECT_EQ(back.header().get<std::string>("x-one"), "1");
    EXPECT_EQ(back.header().get<std::string>("Host"), "h:8");
    EXPECT_EQ(body_of(back), "payload");
}

// ---- response parser ----

struct ResponseParseCase {
    const char* name;
    std::string text;
    int rc;
    const char* state;
    size_t max_body;
    // When false, only the start line and header are parsed and the body is left alone.
    bool parse_body;
};

void PrintTo(const ResponseParseCase& c, std::ostream* os) { *os << c.name; }

class ResponseParse : public ::testing::TestWithParam<ResponseParseCase> {};

// Same procedure as the request table: the one-shot result must match the case, and every split
// must match the one-shot result.
TEST_P(ResponseParse, OneShotAndEverySplitAgree) {
    const ResponseParseCase& c = GetParam();
    LogCapture log(VORN_LOG_ERROR);
    const Outcome whole = run_pieces<RspP>({c.text}, c.max_body, c.parse_body);
    EXPECT_EQ(whole.rc, c.rc) << log.fresh();
    if (c.rc == -1)
        EXPECT_TRUE(log.contains(c.state)) << log.fresh();
    else
        EXPECT_EQ(whole.state, c.state);
    expect_split_invariant<RspP>(c.text, c.max_body, c.parse_body);
}

// After this head the input is chunked body: a hex size, an optional ";extension", CRLF, that many
// bytes, CRLF, ending with size 0, optional trailer lines and a blank line.
const char* const CHUNKED_HEAD = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// The body stops at Content-Length with "X" left over, and a short body returns the bytes missing
// (9 − 3 = 6). The reason keeps inner and trailing spaces or may be absent. 204 and
// parse_body=false read no body. Without length or chunking, the body runs to close and rc stays
// 1. Chunk extensions and trailers are dropped. Incomplete chunks return the bytes missing: 2 for
// an absent CRLF, and 0x10 − 3 = 13 for short data. A final "chunked" in any case overrides
// Content-Length, and another final coding reads to close.
INSTANTIATE_TEST_SUITE_P(
    Table, ResponseParse,
    ::testing::Values(
        ResponseParseCase{"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloX", 0,
                          "2 200 'OK' {Content-Length=5;} hello", BIG, true},
        ResponseParseCase{"length_missing",
                          "HTTP/1.0 404 Not  Found \r\nContent-Length: 9\r\n\r\nhel", 6,
                          "1 404 'Not  Found ' {Content-Length=9;} hel", BIG, true},
        ResponseParseCase{"no_reason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 0,
                          "2 200 '' {Content-Length=0;} ", BIG, true},
        ResponseParseCase{"no_content_204",
                          "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nabcde", 0,
                          "2 204 'No Content' {Content-Length=5;} ", BIG, true},
        ResponseParseCase{"no_body_wanted", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", 0,
                          "2 200 'OK' {Content-Length=5;} ", BIG, false},
        ResponseParseCase{"to_close", "HTTP/1.1 200 OK\r\n\r\nall of it", 1,
                          "2 200 'OK' {} all of it", BIG, true},
        ResponseParseCase{
            "chunked",
            std::string(CHUNKED_HEAD) + "3\r\nabc\r\nA;ext=1\r\n0123456789\r\n0\r\n\r\nNEXT", 0,
            "2 200 'OK' {Transfer-Encoding=chunked;} abc0123456789", BIG, true},
        ResponseParseCase{"chunked_trailers",
                          std::string(CHUNKED_HEAD) + "2\r\nab\r\n0\r\nT: 1\r\nU: 2\r\n\r\n", 0,
                          "2 200 'OK' {Transfer-Encoding=chunked;} ab", BIG, true},
        ResponseParseCase{"chunked_missing_crlf", std::string(CHUNKED_HEAD) + "3\r\nabc", 2,
                          "2 200 'OK' {Transfer-Encoding=chunked;} ", BIG, true},
        ResponseParseCase{"chunked_missing_data",
                          std::string(CHUNKED_HEAD) + "2\r\nab\r\n10\r\nxyz", 13,
                          "2 200 'OK' {Transfer-Encoding=chunked;} ab", BIG, true},
        ResponseParseCase{"chunked_at_limit",
                          std::string(CHUNKED_HEAD) + "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n", 0,
                          "2 200 'OK' {Transfer-Encoding=chunked;} abcd", 4, true},
        ResponseParseCase{
            "chunked_after_other_coding_any_case",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\nContent-Length: 2\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
            0, "2 200 'OK' {Transfer-Encoding=gzip, Chunked;Content-Length=2;} abc", BIG, true},
        ResponseParseCase{
            "other_coding_overrides_length",
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: gzip\r\n\r\nabcdef", 1,
            "2 200 'OK' {Content-Length=2;Transfer-Encoding=gzip;} abcdef", BIG, true},
        ResponseParseCase{"bad_version", "HTTP/2 200 OK\r\n\r\n", -1,
                          "Cannot deserialize HttpResponse2. Version not recognized.", BIG, true},
        ResponseParseCase{"status_99", "HTTP/1.1 099 X\r\n\r\n", -1,
                          "Cannot deserialize HttpResponse2. Bad Status code.", BIG, true},
        ResponseParseCase{"status_1000", "HTTP/1.1 1000 X\r\n\r\n", -1, "Bad Status code.", BIG,
                          true},
        ResponseParseCase{"status_text", "HTTP/1.1 abc\r\n\r\n", -1, "Bad Status code.", BIG, true},
        ResponseParseCase{"status_missing", "HTTP/1.1\r\n\r\n", -1, "Bad Status code.", BIG, true},
        ResponseParseCase{"bad_header", "HTTP/1.1 200 OK\r\nnocolon\r\n\r\n", -1,
                          "Cannot deserialize HttpResponse2. Bad Header.", BIG, true},
        ResponseParseCase{"folded", "HTTP/1.1 200 OK\r\nA: b\r\n\tc\r\n\r\n", -1, "Bad Header.",
                          BIG, true},
        ResponseParseCase{"nul", std::string("HTTP/1.1 200 O\0K\r\n\r\n", 20), -1, "Bad Header.",
                          BIG, true},
        ResponseParseCase{"differing_lengths",
                          "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 3\r\n\r\nabc",
                          -1, "Bad Content-Length.", BIG, true},
        ResponseParseCase{"length_over_limit", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", -1,
                          "Body is too large.", 4, true},
        ResponseParseCase{"chunks_over_limit",
                          std::string(CHUNKED_HEAD) + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", -1,
                          "Body is too large.", 4, true},
        ResponseParseCase{"to_close_over_limit", "HTTP/1.1 200 OK\r\n\r\nabcde", -1,
                          "Body is too large.", 4, true},
        ResponseParseCase{"chunk_negative", std::string(CHUNKED_HEAD) + "-5\r\nabc\r\n", -1,
                          "Bad chunk size.", BIG, true},
        ResponseParseCase{"chunk_overflow", std::string(CHUNKED_HEAD) + "10000000000000000\r\n", -1,
                          "Bad chunk size.", BIG, true},
        ResponseParseCase{"chunk_huge", std::string(CHUNKED_HEAD) + "ffffffffffffffff\r\n", -1,
                          "Body is too large.", BIG, true},
        ResponseParseCase{"chunk_junk", std::string(CHUNKED_HEAD) + "3x\r\nabc\r\n", -1,
                          "Bad chunk size.", BIG, true},
        ResponseParseCase{"chunk_no_crlf_after_data", std::string(CHUNKED_HEAD) + "3\r\nabcd\r\n",
                          -1, "Bad chunk size.", BIG, true}),
    [](const ::testing::TestParamInfo<ResponseParseCase>& i) { return std::string(i.param.name); });

// The 4096-byte limit, with the leading white space counted.
TEST(ResponseParseRules, HeaderLimit) {
    LogCapture log(VORN_LOG_ERROR);
    const std::string head = "HTTP/1.1 200 OK\r\nA: ";
    const std::string fits = head + std::string(4096 - head.size(), 'v') + "\r\n\r\n";
    HttpResponse2 r;
    r.clear();
    size_t used = 0;
    EXPECT_EQ(r.deserialize(fits.data(), fits.size(), &used, true), 1);  // body runs to the close
    r.clear();
    const std::string over = " " + fits;
    EXPECT_EQ(r.deserialize(over.data(), over.size(), &used, true), -1);
    EXPECT_TRUE(log.contains("Header is too long.")) << log.fresh();
}

// A chunk size line that never ends cannot make the caller keep bytes without bound.
TEST(ResponseParseRules, EndlessChunkLineFails) {
    LogCapture log(VORN_LOG_ERROR);
    const std::string t = std::string(CHUNKED_HEAD) + std::string(5000, '0');
    HttpResponse2 r;
    r.clear();
    size_t used = 0;
    EXPECT_EQ(r.deserialize(t.data(), t.size(), &used, true), -1);
}

// Once the body runs to the close, each later call appends all it is given and reports it
// consumed. Even empty input returns 1; the caller ends the body at connection close.
TEST(ResponseParseRules, BodyToCloseKeepsAppending) {
    HttpResponse2 r;
    r.clear();
    size_t used = 0;
    const std::string a = "HTTP/1.1 200 OK\r\n\r\nab";
    EXPECT_EQ(r.deserialize(a.data(), a.size(), &used, true), 1);
    EXPECT_EQ(used, a.size());
    EXPECT_EQ(r.deserialize("cd", 2, &used, true), 1);
    EXPECT_EQ(r.deserialize("", 0, &used, true), 1);
    EXPECT_EQ(body_of(r), "abcd");
}

// ---- null outputs ----

#if VORN_DEBUG
TEST(HttpTextNullOutputs, Assert) {
    // Debug builds abort on a null consumed or written pointer, with the assertion text in the
    // message.
    HttpRequest2 q;
    HttpResponse2 r;
    char buf[256];
    EXPECT_DEATH(q.deserialize("x", 1, nullptr), "consumed != nullptr");
    EXPECT_DEATH(r.deserialize("x", 1, nullptr, true), "consumed != nullptr");
    EXPECT_DEATH(q.serialize(buf, nullptr, false), "nwritten != nullptr");
    EXPECT_DEATH(r.serialize(buf, nullptr), "nwritten != nullptr");
}
#else
// Without the debug asserts a null output pointer makes each call return -1.
TEST(HttpTextNullOutputs, Fail) {
    HttpRequest2 q;
    HttpResponse2 r;
    char buf[256];
    EXPECT_EQ(q.deserialize("x", 1, nullptr), -1);
    EXPECT_EQ(r.deserialize("x", 1, nullptr, true), -1);
    EXPECT_EQ(q.serialize(buf, nullptr, false), -1);
    EXPECT_EQ(r.serialize(buf, nullptr), -1);
}
#endif

// ---- real nginx ----

std::string fetch_raw(uint16_t port, const std::string& request) {
    // Sends the raw request in a loop, since send may write only part of it; MSG_NOSIGNAL keeps a
    // closed peer from raising SIGPIPE. Then reads until end of stream or error, so the server
    // must close the connection after its reply. Returns "" if sending fails.
    vorn_test::Fd fd(vorn_test::connect_loopback_raw(port));
    EXPECT_GE(fd.get(), 0);
    size_t off = 0;
    while (off < request.size()) {
        const ssize_t n =
            ::send(fd.get(), request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return "";
        off += static_cast<size_t>(n);
    }
    std::string reply;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    return reply;
}

// Writes the request through the same exact-size path as the writer tests, so the text sent to
// nginx has passed those checks.
std::string written(const HttpRequest2& r) {
    std::string text;
    EXPECT_EQ(write_exact(r, &text, false), 0);
    return text;
}

// "Connection: close" makes nginx end the connection, letting fetch_raw read to end of stream. The
// captured reply is then parsed whole and at every split.
TEST(NginxCaptured, ReplyWithLengthParsesAtEverySplit) {
    vorn_test::NginxServer nginx;
    HttpRequest2 req;
    req.method(HTTPMETHOD_GET).version(HTTPVERSION_11);
    req.url().reset(nginx.url("/index.html").c_str());
    req.header().set("Connection", "close");
    const std::string reply = fetch_raw(nginx.port(), written(req));
    ASSERT_FALSE(reply.empty());
    HttpResponse2 r;
    r.clear();
    size_t used = 0;
    ASSERT_EQ(r.deserialize(reply.data(), reply.size(), &used, true), 0) << reply;
    EXPECT_EQ(r.status(), HTTPSTATUS_OK);
    EXPECT_EQ(r.reason(), "OK");
    EXPECT_EQ(body_of(r), "hello from nginx\n");
    EXPECT_TRUE(r.header().exists("server"));
    expect_split_invariant<RspP>(reply, BIG);
}

// A 3000-byte POST to /echo, where both 0 and 1 are accepted for the echoed reply. The 404 request
// uses HTTP/1.0 and a relative URL, which the writer accepts without a Host.
TEST(NginxCaptured, ChunkedEchoAndErrorReplies) {
    vorn_test::NginxServer nginx;
    HttpRequest2 req;
    req.method(HTTPMETHOD_POST).version(HTTPVERSION_11);
    req.url().reset(nginx.url("/echo").c_str());
    req.header().set("Connection", "close");
    const std::string payload(3000, 'e');
    req.set_content(payload.data(), payload.size());
    const std::string reply = fetch_raw(nginx.port(), written(req));
    HttpResponse2 r;
    r.clear();
    size_t used = 0;
    const int rc = r.deserialize(reply.data(), reply.size(), &used, true);
    EXPECT_TRUE(rc == 0 || rc == 1) << reply.substr(0, 300);
    EXPECT_EQ(r.status(), HTTPSTATUS_OK);
    EXPECT_EQ(body_of(r), payload);
    expect_split_invariant<RspP>(reply, BIG);

    HttpRequest2 missing;
    missing.method(HTTPMETHOD_GET).version(HTTPVERSION_10);
    missing.url().reset("/no-such-file");
    const std::string reply404 = fetch_raw(nginx.port(), written(missing));
    HttpResponse2 r404;
    r404.clear();
    EXPECT_EQ(r404.deserialize(reply404.data(), reply404.size(), &used, true), 0) << reply404;
    EXPECT_EQ(r404.status(), HTTPSTATUS_NOT_FOUND);
    EXPECT_EQ(r404.reason(), "Not Found");
    expect_split_invariant<RspP>(reply404, BIG);
}

}  // namespace
