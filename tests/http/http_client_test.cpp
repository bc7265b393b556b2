// HttpClient2 against the in-process scripted HTTP server: statuses, reply heads, methods,
// versions, request headers, time limits and the libcurl callbacks.
#include "http/http_client_env.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "vorn/HttpClient2.h"
#include "vorn/private/HttpClient2Impl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace KVR;
using namespace vorn_test;

namespace {

class HttpClientTest : public ::testing::Test {
protected:
    // A response that differs from a cleared one in every field.
    void dirty_response() {
        rsp.version(HTTPVERSION_10).status(HTTPSTATUS_GONE).reason("stale");
        rsp.header().set("X-Old", std::string("1"));
        rsp.set_content("old", 3);
    }
    void expect_cleared_response() {
        EXPECT_EQ(rsp.version(), HTTPVERSION_UNDEFINED);
        EXPECT_EQ(rsp.status(), HTTPSTATUS_UNDEFINED);
        EXPECT_EQ(rsp.reason(), "");
        EXPECT_EQ(rsp.header().size(), 0u);
        EXPECT_EQ(rsp.content_size(), 0u);
    }
    HttpRequest2 request(HttpMethod m, const std::string& path) {
        HttpRequest2 req;
        req.method(m).version(HTTPVERSION_11);
        req.url().reset(server.url(path).c_str());
        return req;
    }
    std::string body() const { return body_text(rsp); }

    LogCapture log;
    ScriptedHttpServer server;
    HttpClient2 client;
    HttpResponse2 rsp;
};

struct StatusCase {
    const char* reply;
    int status;
    HttpVersion version;
    const char* reason;
    const char* body;
};

// Every status comes back as result 0; the caller reads status(). 3xx is not followed.
TEST_F(HttpClientTest, EveryStatusReturnsZeroWithStatusReasonAndBody) {
    const StatusCase cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, HTTPVERSION_11, "OK", "hello"},
        {"HTTP/1.1 204 No Content\r\n\r\n", 204, HTTPVERSION_11, "No Content", ""},
        {"HTTP/1.1 301 Moved Permanently\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", 301,
         HTTPVERSION_11, "Moved Permanently", ""},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here\n", 404, HTTPVERSION_11,
         "Not Found", "not here\n"},
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
         "Content-Length: 0\r\n\r\n",
         401, HTTPVERSION_11, "Unauthorized", ""},
        {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops", 500, HTTPVERSION_11,
         "Internal Server Error", "oops"},
        {"HTTP/1.1 599 Custom Status Words\r\nContent-Length: 0\r\n\r\n", 599, HTTPVERSION_11,
         "Custom Status Words", ""},
        {"HTTP/1.0 200 Fine\r\n\r\nuntil close", 200, HTTPVERSION_10, "Fine", "until close"},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.reply);
        server.add_reply(ScriptedReply::closing(c.reply));
        dirty_response();
        // A client of its own: the server closes after each reply, and a loaded machine may
        // deliver that close after a reused handle has sent its next request.
        HttpClient2 fresh;
        ASSERT_EQ(fresh.get(server.url("/s"), &rsp, 30), 0);
        EXPECT_EQ(rsp.status(), c.status);
        EXPECT_EQ(rsp.version(), c.version);
        EXPECT_EQ(rsp.reason(), c.reason);
        EXPECT_EQ(body(), c.body);
        EXPECT_FALSE(rsp.header().exists("X-Old"));
    }
    EXPECT_EQ(server.requests().size(), sizeof cases / sizeof cases[0]);  // no redirect followed
}

TEST_F(HttpClientTest, GetSendsHttp11AndNoHeaderOfItsOwn) {
    server.add_reply(make_reply(200, "OK", {}, "x"));
    ASSERT_EQ(client.get(server.url("/path/a%20b?q=1&r=2"), &rsp, 30), 0);
    ASSERT_EQ(server.requests().size(), 1u);
    const RecordedRequest req = server.requests()[0];
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/path/a%20b?q=1&r=2");
    EXPECT_EQ(req.version, "HTTP/1.1");
    EXPECT_EQ(req.body, "");
    for (const auto& h : req.headers)
        EXPECT_TRUE(h.first == "Host" || h.first == "Accept") << "unexpected header " << h.first;
}

// The body is sent byte for byte (NUL and high bytes included, and across many read callbacks),
// with its size, and the request's header lines in their order.
TEST_F(HttpClientTest, PostAndPutSendBodyAndHeaderLinesInOrder) {
    std::string binary("a\0b\x80\xff\r\n", 7);
    std::string large(300000, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + (i >> 8));
    const struct {
        HttpMethod method;
        const char* name;
        std::string body;
    } cases[] = {
        {HTTPMETHOD_POST, "POST", "name=value&x=1"},
        {HTTPMETHOD_POST, "POST", binary},
        {HTTPMETHOD_POST, "POST", large},
        {HTTPMETHOD_POST, "POST", ""},
        {HTTPMETHOD_PUT, "PUT", binary},
        {HTTPMETHOD_PUT, "PUT", large},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.body.size()) + " bytes");
        HttpRequest2 req = request(c.method, "/submit");
        req.header().set("X-Zulu", std::string("first"));
        req.header().set("Content-Type", std::string("application/octet-stream"));
        req.header().set("X-Alpha", std::string("third"));
        req.set_content(c.body.data(), c.body.size());
        server.add_reply(make_reply(201, "Created"));
        ASSERT_EQ(client.send_request(rsp, req, 30), 0);
        EXPECT_EQ(rsp.status(), 201);
        ASSERT_EQ(server.requests().size(), ++n);
        const RecordedRequest got = server.requests().back();
        EXPECT_EQ(got.method, c.name);
        EXPECT_EQ(got.target, "/submit");
        EXPECT_TRUE(got.body == c.body) << "body differs";
        EXPECT_EQ(got.header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(got.header("Content-Type"), "application/octet-stream");
        std::vector<std::string> order;
        for (const auto& h : got.headers)
            if (h.first == "X-Zulu" || h.first == "Content-Type" || h.first == "X-Alpha")
                order.push_back(h.first);
        EXPECT_EQ(order, (std::vector<std::string>{"X-Zulu", "Content-Type", "X-Alpha"}));
    }
}

// On a reused handle the upload and no-body switches of one transfer must not leak into the
// next: after a PUT, a POST must still be sent as POST and a HEAD as HEAD.
TEST_F(HttpClientTest, EachTransferUsesItsOwnMethodOnTheReusedHandle) {
    const HttpMethod methods[] = {HTTPMETHOD_PUT, HTTPMETHOD_POST, HTTPMETHOD_PUT, HTTPMETHOD_HEAD,
                                  HTTPMETHOD_GET, HTTPMETHOD_HEAD, HTTPMETHOD_POST};
    const char* names[] = {"PUT", "POST", "PUT", "HEAD", "GET", "HEAD", "POST"};
    for (HttpMethod m : methods) {
        HttpRequest2 req = request(m, "/m");
        if (m == HTTPMETHOD_PUT || m == HTTPMETHOD_POST) req.set_content("data", 4);
        server.add_reply(make_reply(200, "OK", {}, m == HTTPMETHOD_HEAD ? "" : "body"));
        ASSERT_EQ(client.send_request(rsp, req, 30), 0);
    }
    const std::vector<RecordedRequest> got = server.requests();
    ASSERT_EQ(got.size(), 7u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].method, names[i]) << "transfer " << i;
        EXPECT_EQ(got[i].body,
                  (names[i] == std::string("PUT") || names[i] == std::string("POST")) ? "data" : "")
            << "transfer " << i;
    }
    // One handle, one kept-alive connection, and the handle was made only once.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_FALSE(log.contains("Error initializing CURL handle"));
}

TEST_F(HttpClientTest, HeadReturnsHeaderWithoutBody) {
    server.add_reply("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nX-Kind: head\r\n\r\n");
    ASSERT_EQ(client.send_request(rsp, request(HTTPMETHOD_HEAD, "/h"), 30), 0);
    EXPECT_EQ(rsp.status(), 200);
    EXPECT_EQ(rsp.content_size(), 0u);
    EXPECT_EQ(rsp.header().get<std::string>("x-kind"), "head");
    EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

// The reply body is bounded: a declared length above the bound fails before the body is read
// (the head alone declares 10 GiB here), a body without a declared length fails as it grows past
// it. Nothing beyond the bound is kept.
TEST_F(HttpClientTest, ReplyBodyAboveTheBoundFailsTheTransfer) {
    EXPECT_EQ(client.max_body_size(), HttpClient2::DEFAULT_MAX_BODY_SIZE);
    EXPECT_EQ(HttpClient2::DEFAULT_MAX_BODY_SIZE, size_t(64) << 20);
    const size_t bound = 100;
    client.set_max_body_size(bound);
    const std::string at_bound(bound, 'a');
    const std::string above(bound + 1, 'b');
    const std::string chunked_above =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3c\r\n" +
        std::string(60, 'c') +
        "\r\n"
        "3c\r\n" +
        std::string(60, 'c') + "\r\n0\r\n\r\n";
    const struct {
        const char* what;
        ScriptedReply reply;
        int rc;
        size_t kept;
    } cases[] = {
        {"declared, at the bound", ScriptedReply::closing(make_reply(200, "OK", {}, at_bound)), 0,
         bound},
        {"declared, one above", ScriptedReply::closing(make_reply(200, "OK", {}, above)),
         HttpClient2::BODY_TOO_LARGE, 0},
        {"declared 10 GiB, head only",
         ScriptedReply::closing("HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\n\r\nx"),
         HttpClient2::BODY_TOO_LARGE, 0},
        {"chunked, growing past", ScriptedReply::closing(chunked_above),
         HttpClient2::BODY_TOO_LARGE, 0},
        {"until close, growing past",
         ScriptedReply::closing("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + above),
         HttpClient2::BODY_TOO_LARGE, 0},
        {"error status, declared above", ScriptedReply::closing(make_reply(500, "Oops", {}, above)),
         HttpClient2::BODY_TOO_LARGE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture case_log;
        server.add_reply(c.reply);
        EXPECT_EQ(client.get(server.url("/big"), &rsp, 30), c.rc);
        EXPECT_LE(rsp.content_size(), bound);
        if (c.rc == 0) {
            EXPECT_EQ(rsp.content_size(), c.kept);
        } else {
            EXPECT_TRUE(case_log.contains("HTTP reply body larger than 100 bytes refused"))
                << case_log.text();
        }
    }
    // HEAD declares a body that never comes: not refused.
    server.add_reply("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n");
    EXPECT_EQ(client.send_request(rsp, request(HTTPMETHOD_HEAD, "/h"), 30), 0);
}

TEST_F(HttpClientTest, RequestVersion10IsSentAsHttp10) {
    server.add_reply(make_reply(200, "OK", {}, "ten"));
    HttpRequest2 req = request(HTTPMETHOD_GET, "/v");
    req.version(HTTPVERSION_10);
    ASSERT_EQ(client.send_request(rsp, req, 30), 0);
    EXPECT_EQ(server.requests().at(0).version, "HTTP/1.0");
}

// Refused locally: nothing reaches the network and the response is cleared.
TEST_F(HttpClientTest, UnsupportedMethodOrVersionFailsBeforeAnyNetworkActivity) {
    const struct {
        HttpMethod method;
        HttpVersion version;
        const char* log_line;
    } cases[] = {
        {HTTPMETHOD_DELETE, HTTPVERSION_11, "HTTP request method not supported: 5\n"},
        {HTTPMETHOD_OPTIONS, HTTPVERSION_11, "HTTP request method not supported: 6\n"},
        {HTTPMETHOD_TRACE, HTTPVERSION_11, "HTTP request method not supported: 8\n"},
        {HTTPMETHOD_CONNECT, HTTPVERSION_11, "HTTP request method not supported: 4\n"},
        {HTTPMETHOD_UNDEFINED, HTTPVERSION_11, "HTTP request method not supported: 0\n"},
        {HTTPMETHOD_GET, HTTPVERSION_UNDEFINED, "HTTP request version has not been set\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_line);
        HttpRequest2 req = request(c.method, "/x");
        req.version(c.version);
        dirty_response();
        EXPECT_EQ(client.send_request(rsp, req, 30), -1);
        expect_cleared_response();
        EXPECT_TRUE(log.contains(c.log_line));
    }
    EXPECT_EQ(server.connections(), 0);
}

// Header names and values may come from connection strings: CR, LF or NUL would split the
// request, so such a header is refused before sending and its value is never logged.
TEST_F(HttpClientTest, HeaderWithLineBreakOrNulIsRefused) {
    const struct {
        std::string name;
        std::string value;
    } cases[] = {
        {"X-Token", "secret-value\r\nX-Injected: 1"},    {"X-Token", "secret-value\nX-Injected: 1"},
        {"X-Token", std::string("secret-value\0X", 14)}, {"X-Evil\r\nX-Injected", "secret-value"},
        {std::string("X-Nul\0", 6), "secret-value"},
    };
    for (const auto& c : cases) {
        HttpRequest2 req = request(HTTPMETHOD_POST, "/x");
        req.header().set("X-Fine", std::string("ok"));
        req.header().set(c.name, c.value);
        dirty_response();
        EXPECT_EQ(client.send_request(rsp, req, 30), -1);
        expect_cleared_response();
    }
    EXPECT_EQ(server.connections(), 0);
    const std::string text = log.text();
    EXPECT_NE(text.find("HTTP request header refused"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-value"), std::string::npos) << text;
    EXPECT_EQ(text.find("\r\nX-Injected"), std::string::npos) << text;
}

TEST_F(HttpClientTest, InterimContinueReplyLeavesOnlyTheFinalHead) {
    server.add_reply(
        "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
        "HTTP/1.1 202 Accepted Later\r\nX-Final: 1\r\nContent-Length: 2\r\n\r\nok");
    HttpRequest2 req = request(HTTPMETHOD_POST, "/c");
    req.set_content("payload", 7);
    ASSERT_EQ(client.send_request(rsp, req, 30), 0);
    EXPECT_EQ(rsp.status(), 202);
    EXPECT_EQ(rsp.reason(), "Accepted Later");
    EXPECT_FALSE(rsp.header().exists("X-Interim"));
    EXPECT_EQ(rsp.header().get<std::string>("X-Final"), "1");
    EXPECT_EQ(body(), "ok");
}

TEST_F(HttpClientTest, ReplyHeaderValuesAreTrimmedAndRepeatedNamesJoined) {
    server.add_reply(
        "HTTP/1.1 200 OK\r\nSet-Thing: a\r\nX-Pad:   spaced value  \r\nset-thing: b\r\n"
        "X-Empty:\r\nSET-THING:c\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(client.get(server.url("/h"), &rsp, 30), 0);
    EXPECT_EQ(rsp.header().get<std::string>("set-thing"), "a,b,c");
    EXPECT_EQ(rsp.header().get<std::string>("X-Pad"), "spaced value");
    EXPECT_TRUE(rsp.header().exists("X-Empty"));
    EXPECT_EQ(rsp.header().get<std::string>("X-Empty"), "");
    // One entry per name, first spelling kept.
    int things = 0;
    for (const auto& e : rsp.header())
        if (e.first == "Set-Thing") ++things;
    EXPECT_EQ(things, 1);
}

// A reply head that libcurl accepts but the client cannot take apart: result -1 and an ERROR
// line; the status from libcurl is already stored.
TEST_F(HttpClientTest, MalformedReplyHeadGivesMinusOne) {
    const struct {
        const char* reply;
        const char* log_line;
        int status;
        HttpVersion version;
    } cases[] = {
        {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
         "Bad HTTP status line in response: HTTP/1.1 200\n", 200, HTTPVERSION_11},
        {"HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n",
         "HTTP version not recognized in response: HTTP/2.0\n", 200, HTTPVERSION_UNDEFINED},
        // An obsolete folded line reaches the client as a line of its own, without ':'.
        {"HTTP/1.1 200 OK\r\nX-Good: 1\r\nX-Folded: a\r\n folded\r\nContent-Length: 0\r\n\r\n",
         "Bad HTTP header in response:  folded\n", 200, HTTPVERSION_11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        server.add_reply(ScriptedReply::closing(c.reply));
        HttpClient2 fresh;  // as above: no reuse of a connection the server is closing
        EXPECT_EQ(fresh.get(server.url("/bad"), &rsp, 30), -1);
        EXPECT_EQ(rsp.status(), c.status);
        EXPECT_EQ(rsp.version(), c.version);
        EXPECT_TRUE(log.contains(c.log_line)) << log.text();
    }
    // Header entries before the bad line stay.
    EXPECT_EQ(rsp.header().get<std::string>("X-Good"), "1");
}

// The head parser alone, for heads that libcurl itself would refuse before the client sees them.
TEST(HttpClientParseHeader, StatusLineAndHeaderLines) {
    const struct {
        std::vector<std::string> lines;
        int result;
        HttpVersion version;
        const char* reason;
        size_t entries;
    } cases[] = {
        {{"HTTP/1.1 200 OK", "A: 1", "B:2", "a: 3"}, 0, HTTPVERSION_11, "OK", 2},
        {{"HTTP/1.0 404 Not Found Here"}, 0, HTTPVERSION_10, "Not Found Here", 0},
        {{"HTTP/1.1 200 OK", "A: 1", "NoColon", "B: 2"}, -1, HTTPVERSION_11, "OK", 1},
        {{"HTTP/1.1"}, -1, HTTPVERSION_UNDEFINED, "", 0},
        {{"HTTP/1.1 200"}, -1, HTTPVERSION_11, "", 0},
        {{"ICY 200 OK"}, -1, HTTPVERSION_UNDEFINED, "", 0},
        {{"HTTP/1.1 200 OK", ": no name"}, 0, HTTPVERSION_11, "OK", 1},
        {{}, -1, HTTPVERSION_UNDEFINED, "", 0},  // no head at all must not be read past
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.empty() ? std::string("(no lines)") : c.lines.front());
        HttpResponse2 rsp;
        rsp.clear();
        EXPECT_EQ(HttpClient2Impl::parse_header(c.lines, &rsp), c.result);
        EXPECT_EQ(rsp.version(), c.version);
        EXPECT_EQ(rsp.reason(), c.reason);
        EXPECT_EQ(rsp.header().size(), c.entries);
    }
}

// "HTTP/1.1 200 " has a code and an empty reason (the space is there): that is a good reply.
TEST_F(HttpClientTest, EmptyReasonAfterSpaceIsAccepted) {
    server.add_reply("HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok");
    ASSERT_EQ(client.get(server.url("/e"), &rsp, 30), 0);
    EXPECT_EQ(rsp.status(), 200);
    EXPECT_EQ(rsp.reason(), "");
    EXPECT_EQ(body(), "ok");
}

// The limit covers the whole transfer; 0 or a negative value means none (a negative value must
// not reach libcurl, which would refuse it).
TEST_F(HttpClientTest, TimeLimits) {
    ScriptedReply hang;
    hang.hang = true;
    server.add_reply(hang);
    EXPECT_EQ(client.get(server.url("/slow"), &rsp, 1), CURLE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(log.contains("Error during HTTP transfer: ")) << log.text();

    for (int limit : {0, -5}) {
        SCOPED_TRACE(limit);
        ScriptedReply late;
        late.bytes = make_reply(200, "OK", {}, "late");
        late.delay_ms = 1500;
        server.add_reply(late);
        EXPECT_EQ(client.get(server.url("/late"), &rsp, limit), 0);
        EXPECT_EQ(body(), "late");
    }
}

TEST_F(HttpClientTest, TransportFailuresReturnTheCurlCode) {
    uint16_t closed_port = free_loopback_port();
    const struct {
        std::string url;
        int code;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/", CURLE_COULDNT_CONNECT},
        // Only http and https: no local files, no other protocols.
        {"file:///etc/hostname", CURLE_UNSUPPORTED_PROTOCOL},
        {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/", CURLE_UNSUPPORTED_PROTOCOL},
        {"/relative/only", CURLE_URL_MALFORMAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(client.get(c.url, &rsp, 30), c.code);
    }
    EXPECT_TRUE(log.contains("Error during HTTP transfer: ")) << log.text();
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpClientTest, BadArgumentsGiveMinusOne) {
    EXPECT_EQ(client.get(server.url("/x"), nullptr, 30), -1);
    std::string with_nul = server.url("/x");
    with_nul += std::string("\0/other", 7);
    EXPECT_EQ(client.get(with_nul, &rsp, 30), -1);
    EXPECT_EQ(server.connections(), 0);
}

// Credentials in the address are used, but only the masked form reaches the log.
TEST(HttpClientLog, PasswordInUrlIsMaskedInTheLog) {
    LogCapture log(VORN_LOG_ALL, DEB_OUTPUT);
    ScriptedHttpServer server;
    server.add_reply(make_reply(200, "OK"));
    HttpClient2 client;
    HttpResponse2 rsp;
    const std::string url =
        "http://alice:s3cr3t-pw@127.0.0.1:" + std::to_string(server.port()) + "/private";
    ASSERT_EQ(client.get(url, &rsp, 30), 0);
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Basic YWxpY2U6czNjcjN0LXB3");
    const std::string text = log.text();
    EXPECT_NE(text.find("alice:****@127.0.0.1"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t-pw"), std::string::npos) << text;
}

// The DEBUG line of a transfer shows its URL and proxy escaped, host name and what surrounds it
// each cut on its own: a 255-byte name whole, no byte of the URL ending the line.
TEST(HttpClientLog, UrlAndProxyAreEscapedFieldByField) {
    const std::string name255 = std::string(251, 'h') + ".com";
    const struct {
        std::string url, proxy;
        std::string shown;  // the line's text after "HTTP GET "
    } cases[] = {
        {"http://127.0.0.1:1/a\nERROR forged", "", "http://127.0.0.1:1/a\\x0aERROR forged\n"},
        {"http://u:pw@" + name255 + ":1/p\r", "", "http://u:****@" + name255 + ":1/p\\x0d\n"},
        {"http://127.0.0.1:1/", "http://pu:pp@pr\xc3\xb6xy:3128\x1b[2K",
         "http://127.0.0.1:1/ via proxy http://****@pr\\xc3\\xb6xy:3128\\x1b[2K\n"},
        {"http://127.0.0.1:1/" + std::string(5000, 'x'), "",
         "http://127.0.0.1:1/" + std::string(253, 'x') + "...(cut, 5003 bytes)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown.substr(0, 60));
        LogCapture log(VORN_LOG_ALL, DEB_OUTPUT);
        HttpClient2 client;
        if (!c.proxy.empty()) client.set_proxy(c.proxy, "", "");
        HttpResponse2 rsp;
        EXPECT_NE(client.get(c.url, &rsp, 30), 0);
        const std::string text = log.fresh();
        EXPECT_NE(text.find("HTTP GET " + c.shown), std::string::npos) << text.substr(0, 2000);
        EXPECT_EQ(text.find("\nERROR forged"), std::string::npos) << text.substr(0, 2000);
        EXPECT_EQ(text.find(":pw@"), std::string::npos) << text.substr(0, 2000);
    }
}

// libcurl's callbacks are C: an exception must be caught there and fail the transfer.
TEST(HttpClientCallbacks, ExceptionsAreCaughtAndFailTheTransfer) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer ends the process on an impossible allocation instead of throwing.
    GTEST_SKIP() << "needs std::bad_alloc from operator new";
#endif
    HttpResponse2 rsp;
    HttpClient2Impl::ResponseData rd(&rsp);
    char byte = 'x';
    // Sizes no allocation can meet; the copy is attempted only after the allocation.
    const size_t huge = SIZE_MAX / 2;
    EXPECT_EQ(HttpClient2Impl::header_callback(&byte, 1, huge, &rd), 0u);
    EXPECT_NE(rd.callback_error[0], '\0');
    HttpClient2Impl::ResponseData rd2(&rsp);
    EXPECT_EQ(HttpClient2Impl::write_callback(&byte, 1, huge, &rd2), 0u);
    EXPECT_NE(rd2.callback_error[0], '\0');
    EXPECT_EQ(rsp.content_size(), 0u);
}

TEST(HttpClientCallbacks, HeaderCallbackKeepsOnlyTheLastReplyHead) {
    HttpResponse2 rsp;
    HttpClient2Impl::ResponseData rd(&rsp);
    const char* lines[] = {"HTTP/1.1 407 Proxy Authentication Required\r\n",
                           "X-Proxy: 1\r\n",
                           "\r\n",
                           "HTTP/1.1 200 Connection established\r\n",
                           "\r\n",
                           "HTTP/1.1 200 OK  \r\n",
                           "A: 1 \t\r\n",
                           "\r\n"};
    for (const char* l : lines) {
        std::string s(l);
        EXPECT_EQ(HttpClient2Impl::header_callback(&s[0], 1, s.size(), &rd), s.size());
    }
    EXPECT_EQ(rd.header_lines, (std::vector<std::string>{"HTTP/1.1 200 OK", "A: 1"}));
}

TEST(HttpClientCallbacks, ReadCallbackHandsOutTheBodyInPieces) {
    const char body[] = "0123456789";
    HttpClient2Impl::RequestContent rc{body, 10};
    char buf[4];
    std::string got;
    size_t n;
    while ((n = HttpClient2Impl::read_callback(buf, 1, sizeof buf, &rc)) != 0) got.append(buf, n);
    EXPECT_EQ(got, "0123456789");
    EXPECT_EQ(rc.size, 0u);
}

}  // namespace
