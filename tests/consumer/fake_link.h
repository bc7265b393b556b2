// A consumer behind its facade, connected to the fake feed server on 127.0.0.1, with the
// recording feature enabled, and what its callbacks received: the shared part of the tests that
// change the link from callbacks.
#ifndef VORN_TEST_CONSUMER_FAKE_LINK_H
#define VORN_TEST_CONSUMER_FAKE_LINK_H

#include "consumer/consumer_fixture.h"
#include "support/fake_feed_server.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/private/RT_Message.h"

#include <poll.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn_test {

constexpr const char* kConsumerVersion = "2.5";
constexpr const char* kConsumerPlatform = "gcc4_x86_linux64";

// One call of a callback: for a message callback the client tag, the key, and field 100 of the
// message ("s<session>:<what>" from the server) or "stale:" and the reason for a stale notice;
// for the control callback (when recorded) tag 0, the event's key and "control".
struct Got {
    int tag;
    std::string key;
    std::string value;
    bool stale() const { return value.compare(0, 6, "stale:") == 0; }
    bool operator==(const Got& o) const { return tag == o.tag && key == o.key && value == o.value; }
};

inline void PrintTo(const Got& g, std::ostream* os) {
    *os << "client " << g.tag << " " << g.key << " " << g.value;
}

class FakeLink {
protected:
    // The server, answering every watch with a first response whose value names its session and
    // key ("s1:A") and then with what more() gives for the request (typed bytes), and the
    // consumer logged in to it, its notification socket in fd.
    void start_link(HandshakeScript script,
                    std::function<std::string(const ReceivedRequest&)> more = nullptr) {
        script.answer_cancels = true;
        server = std::make_unique<FakeFeedServer>(script);
        server->on_request([more](FakeFeedServer& s, const ReceivedRequest& r) {
            if (r.req.type != wire::kReqWatch) return;
            const std::string v = "s" + std::to_string(r.session) + ":" + r.req.key;
            std::string out = wire::typed_message(
                wire::kResponse, FakeFeedServer::response(r.req.tag, r.req.key, {{100, v}}));
            if (more) out += more(r);
            s.send_typed(out, r.session);
        });
        cons = std::make_unique<KVR::RT_Consumer>("/nonexistent/vorn-test.cfg");
        cons->set_connection_ctrl_cb(&FakeLink::ctrl_cb, this, nullptr);
        ASSERT_EQ(KVR::RT_NO_ERROR,
                  cons->set_connection_info(
                      ("demo:demo@127.0.0.1:" + std::to_string(server->port())).c_str()));
        ASSERT_EQ(KVR::RT_NO_ERROR, cons->connect(false, kConsumerVersion, kConsumerPlatform));
        ASSERT_EQ(KVR::RT_NO_ERROR, cons->get_notify_socket(&fd));
        ASSERT_TRUE(cons->enable(feature));
    }
    void stop_link() {
        cons.reset();
        if (server) server->stop();
        server.reset();
        got.clear();
        ctrl.clear();
        on_msg = nullptr;
        on_ctrl = nullptr;
        flog.on_message = nullptr;
    }

    int subscribe(const char* key, const char* svc = "DEMO") {
        int tag = 0;
        const KVR::rt_errno rc =
            cons->request(KVR::RT_Request(svc, key), &FakeLink::msg_cb, this, &tag);
        EXPECT_TRUE(rc == KVR::RT_NO_ERROR || rc == KVR::RT_E_NO_CONN || rc == KVR::RT_E_NO_SERV)
            << rc;
        return tag;
    }
    // The server tag session (0: the latest) has open for key, -1 for none.
    int server_tag(const std::string& key, int session = 0) const {
        for (const auto& s : server->open_streams(session))
            if (s.second == key) return s.first;
        return -1;
    }
    bool readable(int timeout_ms = 150) const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, timeout_ms) == 1;
    }
    // Until the consumer's queue holds n messages (at most 5 s).
    bool wait_queued(size_t n) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (cons->message_queue_size() < n) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // The application's loop: dispatch while the socket is readable, for at most 10 s (a socket
    // that stays readable is a fault too), until a dispatch finds the consumer closed (it
    // delivers nothing until the next connect). Returns the exceptions.
    int pump() {
        int thrown = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (readable()) {
            if (std::chrono::steady_clock::now() >= end) {
                ADD_FAILURE() << "the notification socket stayed readable for 10 s";
                break;
            }
            try {
                if (cons->dispatch(0) == KVR::RT_E_SHUTDOWN) break;
            } catch (const std::runtime_error&) {
                ++thrown;
            }
        }
        return thrown;
    }
    // msgs written by the server in one write, queued by the consumer.
    void send_batch(const std::vector<wire::Message>& msgs) {
        std::string bytes;
        for (const wire::Message& m : msgs) bytes += wire::typed_message(wire::kResponse, m);
        ASSERT_TRUE(server->send_typed(bytes, 1));
        ASSERT_TRUE(wait_queued(msgs.size()));
    }
    static wire::Message control(const char* key) {
        wire::Message m;
        m.key = key;
        return m;
    }

    static void msg_cb(int tag, const KVR::RT_Message* msg, const KVR::RT_Record*, void* closure) {
        auto* self = static_cast<FakeLink*>(closure);
        int len = 0;
        const char* k = msg->get_key(&len);
        const Got g{tag, std::string(k, static_cast<size_t>(len)),
                    msg->is_stale() ? std::string("stale:") + msg->get_stale_reason()
                                    : msg->get(100).to_string()};
        self->got.push_back(g);
        self->on_got(g);
        if (self->on_msg) self->on_msg(g);
    }
    static void ctrl_cb(bool, const KVR::RT_Message* msg, void* closure) {
        auto* self = static_cast<FakeLink*>(closure);
        int len = 0;
        const char* k = msg->get_key(&len);
        self->ctrl.emplace_back(k, static_cast<size_t>(len));
        if (self->record_controls) self->got.push_back(Got{0, self->ctrl.back(), "control"});
        if (self->on_ctrl) self->on_ctrl(self->ctrl.back());
    }
    // Called for each message callback before on_msg.
    virtual void on_got(const Got&) {}
    virtual ~FakeLink() = default;

    std::unique_ptr<FakeFeedServer> server;
    std::unique_ptr<KVR::RT_Consumer> cons;
    FilterLog flog;
    RecordingFeature feature{&flog};
    KVR::sys_socket_t fd = KVR::SYS_INVALID_SOCKET;
    bool record_controls = false;  // control callbacks go into got too
    std::vector<Got> got;
    std::vector<std::string> ctrl;
    std::function<void(const Got&)> on_msg;
    std::function<void(const std::string&)> on_ctrl;
};

}  // namespace vorn_test

#endif
