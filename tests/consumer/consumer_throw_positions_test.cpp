// A callback that throws at any position of a scripted session against the fake feed server
// stops nothing for good: an application that waits only on the notification socket gets every
// later callback once and in order, never waits past a short deadline, and every stream the
// server enables again is requested again. The session (updates for two clients of a shared
// stream and for a second stream, a two-service SERVICE_DISCONNECT and its SERVICE_ENABLE, a
// stale update, a burst of large updates, a link drop and relogin) is run once without throwing
// and once for each position k with the callback throwing at k, or at k and k + 1, with and
// without a 64 KiB bound on the message queue; each run must match the run without throws.
#include "support/fake_feed_server.h"
#include "support/real_servers.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/private/ConsumerConnection.h"

#include <poll.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace KVR;
using vorn_test::FakeFeedServer;
using vorn_test::HandshakeScript;
using vorn_test::ReceivedRequest;
using vorn_test::TempDir;
namespace wire = vorn_test::wire;

namespace {

const char* const VER = "2.5";
const char* const PLAT = "gcc4_x86_linux64";
// The longest the application may wait for its socket: a relogin after a drop takes a retry
// delay (300 ms at 20 ms per protocol second) and a handshake.
constexpr int kDeadlineMs = 3000;
constexpr uint16_t kValueFid = 100;
// The server's messages of a step go this far apart; a callback that throws first sleeps
// longer.
constexpr int kSpacingMs = 3;
constexpr int kThrowerMs = 10;

// One callback as the application saw it; the same in every run but for `thrown`.
struct Call {
    bool control = false;
    int tag = 0;  // client tag; 0 for a control message
    std::string key;
    uint8_t flags = 0;
    std::string value;  // field 100
    std::string stale_reason;
    bool connected = false;  // control messages
    bool thrown = false;

    bool same_delivery(const Call& o) const {
        return control == o.control && tag == o.tag && key == o.key && flags == o.flags &&
               value == o.value && stale_reason == o.stale_reason && connected == o.connected;
    }
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
    if (c.control) return os << "ctrl " << c.key << (c.connected ? " (connected)" : "");
    return os << "client " << c.tag << " " << c.key << " v=" << c.value << " flags=" << int(c.flags)
              << (c.stale_reason.empty() ? "" : " stale: " + c.stale_reason);
}

// One run of the session.
class Session {
public:
    Session(bool bounded, std::set<size_t> throw_at) : m_throw_at(std::move(throw_at)) {
        HandshakeScript script;
        script.services = {"S1", "S2"};
        script.default_service = "S1";
        script.answer_cancels = true;
        server = std::make_unique<FakeFeedServer>(script);
        // Every watch is answered with a first response naming the step that caused it.
        server->on_request([this](FakeFeedServer& s, const ReceivedRequest& r) {
            if (r.req.type != wire::kReqWatch) return;
            s.send_response(
                FakeFeedServer::response(r.req.tag, r.req.key,
                                         {{kValueFid, r.req.key + "@" + std::to_string(m_step)}}),
                r.session);
        });
        const std::string cfg = m_dir.path() + "/consumer.cfg";
        {
            std::ofstream out(cfg);
            if (bounded) out << ConsumerConnection::QUEUE_LIMIT_KEY << " = \"65536\"\n";
        }
        cons = std::make_unique<RT_Consumer>(cfg.c_str());
        cons->set_connection_ctrl_cb(&Session::ctrl_cb, this, nullptr);
    }
    ~Session() {
        cons.reset();
        server->stop();
    }

    // Runs the whole session; false (with the reason in why) when the application waited past
    // the deadline or the server missed a request.
    bool run() {
        if (cons->set_connection_info(
                ("demo:demo@127.0.0.1:" + std::to_string(server->port())).c_str()) != RT_NO_ERROR)
            return fail("set_connection_info");
        if (cons->connect(false, VER, PLAT) != RT_NO_ERROR) return fail("connect");
        if (cons->get_notify_socket(&m_fd) != RT_NO_ERROR) return fail("no notification socket");
        const int a1 = subscribe("S1", "A"), a2 = subscribe("S1", "A"), b = subscribe("S2", "B");
        if (a1 < 0 || a2 < 0 || b < 0) return fail("request");
        // The first responses (the second of A merges into the first) are not thrown at.
        if (!pump(3, "first responses")) return false;
        m_counting = true;
        calls.clear();

        next_step();
        const int ta = live_tag("A"), tb = live_tag("B");
        if (ta < 0 || tb < 0) return fail("streams at the server");
        send(FakeFeedServer::update(ta, "A", {{kValueFid, "u1"}}));
        send(FakeFeedServer::update(tb, "B", {{kValueFid, "u1"}}));
        send(FakeFeedServer::update(ta, "A", {{kValueFid, "u2"}}));
        if (!pump(5, "updates")) return false;

        next_step();
        send(FakeFeedServer::service_event("SERVICE_DISCONNECT", {"S1", "S2"}));
        if (!pump(4, "SERVICE_DISCONNECT")) return false;

        next_step();
        size_t before = server->requests().size();
        send(FakeFeedServer::service_event("SERVICE_ENABLE", {"S1", "S2"}));
        if (!pump(4, "SERVICE_ENABLE")) return false;
        if (!requested_again(before, "SERVICE_ENABLE")) return false;

        next_step();
        const int ta2 = live_tag("A");
        if (ta2 < 0) return fail("stream A after SERVICE_ENABLE");
        wire::Message stale = FakeFeedServer::update(ta2, "A", {{kValueFid, "s1"}});
        stale.set_stale("feed stale");
        send(stale);
        if (!pump(2, "stale update")) return false;

        // Large updates: each is a sizeable part of the bound, so the reader pauses at it.
        next_step();
        const int tb2 = live_tag("B");
        if (tb2 < 0) return fail("stream B after SERVICE_ENABLE");
        for (int i = 0; i < 6; ++i) {
            std::vector<std::pair<uint16_t, std::string>> fields = {
                {kValueFid, "big" + std::to_string(i)}};
            for (uint16_t f = 0; f < 120; ++f)
                fields.emplace_back(static_cast<uint16_t>(1000 + f), std::string(200, 'x'));
            send(FakeFeedServer::update(tb2, "B", fields));
        }
        if (!pump(6, "large updates")) return false;

        next_step();
        before = server->requests().size();
        server->drop();
        // DISCONNECTED and three notices; CONNECTED and three responses.
        if (!pump(8, "link drop and relogin")) return false;
        if (!requested_again(before, "relogin")) return false;

        next_step();
        const int ta3 = live_tag("A"), tb3 = live_tag("B");
        if (ta3 < 0 || tb3 < 0) return fail("streams after relogin");
        send(FakeFeedServer::update(ta3, "A", {{kValueFid, "end"}}));
        send(FakeFeedServer::update(tb3, "B", {{kValueFid, "end"}}));
        return pump(3, "last updates");
    }

    std::vector<Call> calls;
    int exceptions = 0;
    std::string why;
    std::unique_ptr<FakeFeedServer> server;
    std::unique_ptr<RT_Consumer> cons;

private:
    bool fail(const std::string& what) {
        why = what;
        return false;
    }
    void next_step() { ++m_step; }
    // Queued for the next pump, which sends them spaced out while the application works, so
    // that some arrive while a callback runs.
    void send(const wire::Message& m) { m_outbox.push_back(m); }
    int subscribe(const char* service, const char* key) {
        int tag = -1;
        cons->request(RT_Request(service, key), &Session::msg_cb, this, &tag);
        return tag;
    }
    // The one server tag the latest session has open for key, once a merge's cancel is in.
    int live_tag(const std::string& key) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (std::chrono::steady_clock::now() < end) {
            std::vector<int> tags;
            for (const auto& s : server->open_streams())
                if (s.second == key) tags.push_back(s.first);
            if (tags.size() == 1) return tags[0];
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return -1;
    }
    // Every client's stream was requested again since the server had `before` requests: A for
    // both of its clients, B for its one.
    bool requested_again(size_t before, const char* step) {
        std::multiset<std::string> got;
        const std::vector<ReceivedRequest> all = server->requests();
        for (size_t i = before; i < all.size(); ++i)
            if (all[i].req.type == wire::kReqWatch)
                got.insert(all[i].req.service + "/" + all[i].req.key);
        if (got == std::multiset<std::string>{"S1/A", "S1/A", "S2/B"}) return true;
        std::ostringstream os;
        os << step << ": requested again";
        for (const auto& g : got) os << " " << g;
        return fail(os.str());
    }
    // The application: waits only on the notification socket, then dispatches without waiting,
    // until n more callbacks were made.
    bool pump(size_t n, const char* step) {
        std::vector<wire::Message> out;
        out.swap(m_outbox);
        std::thread sender([this, out] {
            for (const wire::Message& m : out) {
                server->send_response(m);
                std::this_thread::sleep_for(std::chrono::milliseconds(kSpacingMs));
            }
        });
        const size_t target = m_attempts + n;
        bool ok = true;
        while (ok && m_attempts < target) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, kDeadlineMs) != 1) {
                std::ostringstream os;
                os << step << ": the notification socket stayed quiet for " << kDeadlineMs
                   << " ms after " << (m_attempts - (target - n)) << " of " << n << " callbacks; "
                   << cons->message_queue_size() << " messages queued";
                ok = fail(os.str());
                break;
            }
            try {
                cons->dispatch(0);
            } catch (const std::runtime_error&) {
                ++exceptions;
            }
        }
        sender.join();
        return ok;
    }
    void record(Call c) {
        if (!m_counting) {
            ++m_attempts;
            return;
        }
        const size_t pos = ++m_position;
        ++m_attempts;
        c.thrown = m_throw_at.count(pos) != 0;
        calls.push_back(c);
        if (!c.thrown) return;
        // Slowed, so that more arrives while it runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(kThrowerMs));
        throw std::runtime_error("application");
    }
    static void msg_cb(int tag, const RT_Message* msg, const RT_Record*, void* closure) {
        Call c;
        c.tag = tag;
        int len = 0;
        const char* k = msg->get_key(&len);
        c.key.assign(k, static_cast<size_t>(len));
        c.flags = msg->get_flags() & (RT_Message::MSG_STALE | RT_Message::MSG_CLOSED);
        c.value = msg->get(kValueFid).to_string();
        if (msg->is_stale()) c.stale_reason = msg->get_stale_reason();
        static_cast<Session*>(closure)->record(c);
    }
    static void ctrl_cb(bool connected, const RT_Message* msg, void* closure) {
        Call c;
        c.control = true;
        int len = 0;
        const char* k = msg->get_key(&len);
        c.key.assign(k, static_cast<size_t>(len));
        c.connected = connected;
        static_cast<Session*>(closure)->record(c);
    }

    TempDir m_dir;
    std::vector<wire::Message> m_outbox;
    std::set<size_t> m_throw_at;
    std::atomic<int> m_step{0};
    sys_socket_t m_fd = SYS_INVALID_SOCKET;
    bool m_counting = false;
    size_t m_attempts = 0;
    size_t m_position = 0;
};

// The positions are split into groups so that each test process stays short.
constexpr size_t kGroup = 4;

struct Variant {
    bool bounded;
    bool pairs;  // throw at k and k + 1
    size_t first;
};

void PrintTo(const Variant& v, std::ostream* os) {
    *os << (v.bounded ? "bounded" : "unbounded") << (v.pairs ? ", pairs" : ", single") << ", from "
        << v.first;
}

std::string name_of(const ::testing::TestParamInfo<Variant>& i) {
    return std::string(i.param.bounded ? "Bound64K" : "Unbounded") +
           (i.param.pairs ? "_Pairs_" : "_Single_") + std::to_string(i.param.first) + "to" +
           std::to_string(i.param.first + kGroup - 1);
}

class ThrowAtEveryPosition : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        m_saved = detail::connection_seams();
        detail::connection_seams().ms_per_second = 20;
    }
    void TearDown() override { detail::connection_seams() = m_saved; }

    detail::ConnectionSeams m_saved{};
};

TEST_P(ThrowAtEveryPosition, DeliversWhatTheRunWithoutThrowsDelivers) {
    const Variant v = GetParam();
    std::vector<Call> reference;
    {
        Session s(v.bounded, {});
        ASSERT_TRUE(s.run()) << "without throws: " << s.why;
        EXPECT_EQ(0, s.exceptions);
        reference = s.calls;
    }
    ASSERT_EQ(32u, reference.size());
    for (size_t k = v.first; k < v.first + kGroup && k <= reference.size(); ++k) {
        std::set<size_t> at = {k};
        if (v.pairs) {
            if (k + 1 > reference.size()) break;
            at.insert(k + 1);
        }
        SCOPED_TRACE("throwing at " + std::to_string(k) + (v.pairs ? " and the next" : ""));
        Session s(v.bounded, at);
        ASSERT_TRUE(s.run()) << s.why;
        EXPECT_EQ(static_cast<int>(at.size()), s.exceptions);
        ASSERT_EQ(reference.size(), s.calls.size());
        for (size_t i = 0; i < reference.size(); ++i) {
            EXPECT_TRUE(reference[i].same_delivery(s.calls[i]))
                << "callback " << i + 1 << ": " << s.calls[i] << ", expected " << reference[i];
            EXPECT_EQ(at.count(i + 1) != 0, s.calls[i].thrown) << i + 1;
        }
    }
}

std::vector<Variant> variants() {
    std::vector<Variant> out;
    for (const bool bounded : {false, true})
        for (const bool pairs : {false, true})
            for (size_t first = 1; first <= 32; first += kGroup)
                out.push_back(Variant{bounded, pairs, first});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Positions, ThrowAtEveryPosition, ::testing::ValuesIn(variants()), name_of);

// The session itself, once: what the application sees in order, so that the table above
// compares runs of the session this file describes.
TEST(ThrowAtEveryPositionScript, SessionWithoutThrows) {
    const detail::ConnectionSeams saved = detail::connection_seams();
    detail::connection_seams().ms_per_second = 20;
    std::vector<Call> calls;
    {
        Session s(false, {});
        ASSERT_TRUE(s.run()) << s.why;
        calls = s.calls;
    }
    detail::connection_seams() = saved;
    std::vector<std::string> got;
    for (const Call& c : calls) {
        std::ostringstream os;
        os << c;
        got.push_back(os.str());
    }
    // Client tags: 1 and 2 share A (1 joined first), 3 has B.
    const std::vector<std::string> expect = {
        "client 2 A v=u1 flags=0",
        "client 1 A v=u1 flags=0",
        "client 3 B v=u1 flags=0",
        "client 2 A v=u2 flags=0",
        "client 1 A v=u2 flags=0",
        "ctrl SERVICE_DISCONNECT (connected)",
        // Both services' notices, S1's first.
        "client 2 A v= flags=16 stale: Service Closed Connection",
        "client 1 A v= flags=16 stale: Service Closed Connection",
        "client 3 B v= flags=16 stale: Service Closed Connection",
        "ctrl SERVICE_ENABLE (connected)",
        // Each client requested again on a stream of its own; the responses merge them.
        "client 1 A v=A@3 flags=0",
        "client 2 A v=A@3 flags=0",
        "client 3 B v=B@3 flags=0",
        "client 2 A v=s1 flags=16 stale: feed stale",
        "client 1 A v=s1 flags=16 stale: feed stale",
        "client 3 B v=big0 flags=0",
        "client 3 B v=big1 flags=0",
        "client 3 B v=big2 flags=0",
        "client 3 B v=big3 flags=0",
        "client 3 B v=big4 flags=0",
        "client 3 B v=big5 flags=0",
        "ctrl DISCONNECTED",
        "client 3 B v= flags=16 stale: Server Closed Connection",
        "client 2 A v= flags=16 stale: Server Closed Connection",
        "client 1 A v= flags=16 stale: Server Closed Connection",
        "ctrl CONNECTED (connected)",
        "client 1 A v=A@6 flags=0",
        "client 2 A v=A@6 flags=0",
        "client 3 B v=B@6 flags=0",
        "client 2 A v=end flags=0",
        "client 1 A v=end flags=0",
        "client 3 B v=end flags=0",
    };
    EXPECT_EQ(expect, got);
}

}  // namespace
