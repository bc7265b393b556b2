// A hand-written raw feed client for tests of the fake feed server: plain blocking sockets and
// the fake's own wire helpers, never the library.
#ifndef VORN_TESTS_FAKESERVER_RAW_CLIENT_H
#define VORN_TESTS_FAKESERVER_RAW_CLIENT_H

#include "support/fake_key_agreement.h"
#include "support/fake_wire.h"
#include "support/loopback_sockets.h"

#include <poll.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

namespace vorn_test {

using namespace std::chrono_literals;
using wire::Message;
using wire::Request;

// A blocking client with a read time-out; it reads the server's blocks and typed messages.
class RawClient {
public:
    explicit RawClient(uint16_t port) : m_fd(connect_loopback_raw(port)) {}
    bool connected() const { return m_fd.get() >= 0; }
    int fd() const { return m_fd.get(); }

    void write(const std::string& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }
    void send_typed(const std::string& typed) { write(wire::frame_plain(typed)); }

    // Next typed message, or false on time-out, end of stream or a stream error.
    bool next(wire::Typed* t, std::chrono::milliseconds timeout = 3000ms) {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (m_split.next(t) == wire::TypedSplitter::Status::kMessage) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
        }
    }
    bool next_message(char type, Message* m, std::chrono::milliseconds timeout = 3000ms) {
        wire::Typed t;
        if (!next(&t, timeout) || t.type != type) return false;
        return wire::decode_message(t.body.data(), t.body.size(), m);
    }
    // True when the server closed the stream within the time-out (nothing else arriving).
    bool closed_by_peer(std::chrono::milliseconds timeout = 3000ms) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                char b[4096];
                ssize_t n = ::recv(m_fd.get(), b, sizeof b, 0);
                if (n <= 0) return true;
            }
        }
        return false;
    }
    size_t reads() const { return m_reads; }
    const wire::Deframer& deframer() const { return m_deframer; }

    // Reads the initial message and logs in by key agreement with user and password.
    // Without expect_reply, waits only briefly and returns an empty message when none comes.
    Message login_key_agreement(const std::string& user, const std::string& password,
                                bool expect_reply = true) {
        Message init;
        EXPECT_TRUE(next_message(wire::kResponse, &init));
        std::string token;
        std::string pub = FakeKeyAgreement::client_login(
            init.perms, *init.field(wire::kFidGenerator), init.key, *init.field(wire::kFidSalt),
            user, password, static_cast<uint32_t>(::time(nullptr)), &token);
        Request login;
        login.tag = wire::kAuthKeyAgreement;
        login.type = wire::kReqLogin;
        login.service = "LOGIN";
        login.key = pub;
        login.options = "raw client";
        login.auth_token = token;
        send_typed(wire::typed_request(login));
        Message reply;
        bool got = next_message(wire::kResponse, &reply, expect_reply ? 3000ms : 300ms);
        EXPECT_EQ(expect_reply, got);
        return reply;
    }

private:
    bool read_some(int timeout_ms) {
        pollfd p{m_fd.get(), POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return false;
        char buf[8192];
        ssize_t n = ::recv(m_fd.get(), buf, sizeof buf, 0);
        if (n <= 0) return false;
        ++m_reads;
        std::string stream;
        if (m_deframer.feed(buf, static_cast<size_t>(n), stream) != wire::Deframer::Status::kOk)
            return false;
        m_split.feed(stream.data(), stream.size());
        return true;
    }

    Fd m_fd;
    wire::Deframer m_deframer;
    wire::TypedSplitter m_split;
    size_t m_reads = 0;
};

}  // namespace vorn_test

#endif
