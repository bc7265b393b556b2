// A callback that throws at any position of a scripted session against the fake feed server
// stops nothing for good: an application that waits only on the notification socket gets every
// later callback once and in order, never waits past a short deadline, and every stream the
// server enables again is requested again. Each run of a session must match the run without
// throws. Two sessions are scripted:
// - updates for two clients of a shared stream and for a second stream, a two-service
//   SERVICE_DISCONNECT and its SERVICE_ENABLE, a stale update, a burst of large updates, a link
//   drop and relogin; run once for each position k with the callback throwing at k, or at k and
//   k + 1, with and without a 64 KiB bound on the message queue;
// - the application changing the link itself, inside control callbacks, while the server has
//   more updates of the old link queued right behind the control message: once dropping its
//   registrations and subscribing again on server tags the cut link's streams had, once keeping
//   them; run with the callback throwing at k, or at k and k + 1, with and without a filter that
//   produces messages. No callback may see a message of a link cut before it.
#include "support/fake_feed_server.h"
#include "support/real_servers.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/RT_Consumer.h"
#include "vorn/private/RT_FeatureImpl.h"
#include "vorn/private/RT_FilterBase.h"

#include <poll.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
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

// A feature whose filter produces a message for each update it sees whose value ends in ":u1":
// on the same stream, with "+p" added to the value. Dispatch delivers it right after the update.
struct ProducingType {};

class ProducingFilter : public RT_FilterBase {
public:
    explicit ProducingFilter(RT_ConsumerImpl& c) : RT_FilterBase(c) {}
    bool filter_off(int, const RT_Message&) override { return false; }
    bool on_message(int srv_tag, RT_Message& msg, RT_Record&) override {
        static const std::string kMark = ":u1";
        const std::string v = msg.get(kValueFid).to_string();
        if (msg.is_stale() || v.size() < kMark.size() ||
            v.compare(v.size() - kMark.size(), kMark.size(), kMark) != 0)
            return false;
        RT_Message made;
        made.set_tag(srv_tag);
        int len = 0;
        const char* k = msg.get_key(&len);
        made.set_key(k, len);
        made.append(kValueFid, (v + "+p").c_str());
        produce_msg(made);
        return false;
    }
    void on_cancel(int) override {}
    const std::type_info& feature_type() const override { return typeid(ProducingType); }
};

class ProducingFeatureImpl : public RT_FeatureImpl {
public:
    filter_ptr_type create_filter(RT_ConsumerImpl& c) override {
        return filter_ptr_type(new ProducingFilter(c));
    }
    const std::type_info& feature_type() const override { return typeid(ProducingType); }

private:
    bool enable(RT_ConsumerImpl& c) override { return c.enable(*this); }
    bool disable(RT_ConsumerImpl& c) override { return c.disable(*this); }
    bool is_active(const RT_ConsumerImpl& c) const override { return c.is_active(*this); }
};

class ProducingFeature : public RT_Feature {
public:
    ProducingFeature() : RT_Feature(new ProducingFeatureImpl) {}
};

// The application and the fake feed server of one run. The application waits only on the
// notification socket, then dispatches without waiting; its callbacks are recorded once the
// script starts counting, and the callback at each counted position in throw_at throws.
class Run {
public:
    explicit Run(std::set<size_t> throw_at) : m_throw_at(std::move(throw_at)) {}
    virtual ~Run() { close(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    std::vector<Call> calls;
    int exceptions = 0;
    std::string why;
    std::unique_ptr<FakeFeedServer> server;
    std::unique_ptr<RT_Consumer> cons;

protected:
    // The consumer goes, then the server: each run's own destructor calls it first, so that no
    // hook or callback reaches a run that is partly gone.
    void close() {
        cons.reset();
        if (server) server->stop();
    }
    // The server and the consumer, its message queue bounded to 64 KiB when asked.
    void open(const HandshakeScript& script, bool bounded) {
        server = std::make_unique<FakeFeedServer>(script);
        const std::string cfg = m_dir.path() + "/consumer.cfg";
        {
            std::ofstream out(cfg);
            if (bounded) out << ConsumerConnection::QUEUE_LIMIT_KEY << " = \"65536\"\n";
        }
        cons = std::make_unique<RT_Consumer>(cfg.c_str());
        cons->set_connection_ctrl_cb(&Run::ctrl_cb, this, nullptr);
    }
    // A synchronous connect to the server, and the notification socket.
    bool connect_app() {
        if (cons->set_connection_info(
                ("demo:demo@127.0.0.1:" + std::to_string(server->port())).c_str()) != RT_NO_ERROR)
            return fail("set_connection_info");
        if (cons->connect(false, VER, PLAT) != RT_NO_ERROR) return fail("connect");
        if (cons->get_notify_socket(&m_fd) != RT_NO_ERROR) return fail("no notification socket");
        return true;
    }
    // Each callback as the application sees it, before it is recorded (and thrown at).
    virtual void on_message(const Call&) {}
    virtual void on_control(const Call&) {}

    bool fail(const std::string& what) {
        why = what;
        return false;
    }
    void next_step() { ++m_step; }
    void start_counting() {
        m_counting = true;
        calls.clear();
    }
    // Queued for the next pump, which sends them spaced out while the application works, so
    // that some arrive while a callback runs.
    void send(const wire::Message& m, int session = 0) {
        m_outbox.push_back(Out{wire::typed_message(wire::kResponse, m), session});
    }
    // Sent at once, in one write, so that they reach the queue together.
    bool send_together(const std::vector<wire::Message>& msgs, int session) {
        std::string bytes;
        for (const wire::Message& m : msgs) bytes += wire::typed_message(wire::kResponse, m);
        return server->send_typed(bytes, session) ? true : fail("the server's session has gone");
    }
    int subscribe(const char* service, const char* key) {
        int tag = -1;
        cons->request(RT_Request(service, key), &Run::msg_cb, this, &tag);
        return tag;
    }
    // The one server tag the session (0: the latest) has open for key, once a merge's cancel is
    // in.
    int live_tag(const std::string& key, int session = 0) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (std::chrono::steady_clock::now() < end) {
            std::vector<int> tags;
            for (const auto& s : server->open_streams(session))
                if (s.second == key) tags.push_back(s.first);
            if (tags.size() == 1) return tags[0];
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return -1;
    }
    // Until the consumer's queue holds n messages.
    bool wait_queued(size_t n, const std::string& step) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (cons->message_queue_size() < n) {
            if (std::chrono::steady_clock::now() >= end) {
                std::ostringstream os;
                os << step << ": " << cons->message_queue_size() << " of " << n
                   << " messages queued after " << kDeadlineMs << " ms";
                return fail(os.str());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // The application: waits only on the notification socket, then dispatches without waiting,
    // until n more callbacks were made.
    bool pump(size_t n, const char* step) {
        const size_t target = m_attempts + n;
        return pump_until(step, [this, target] { return m_attempts >= target; });
    }
    // The same, until a callback was made with this value of field 100.
    bool pump(const std::string& value, const char* step) {
        return pump_until(step, [this, value] { return m_values.count(value) != 0; });
    }
    bool pump_until(const char* step, const std::function<bool()>& done) {
        std::vector<Out> out;
        out.swap(m_outbox);
        std::thread sender([this, out] {
            for (const Out& o : out) {
                server->send_typed(o.bytes, o.session);
                std::this_thread::sleep_for(std::chrono::milliseconds(kSpacingMs));
            }
        });
        const size_t before = m_attempts;
        // A socket that stays readable while nothing comes is a fault as well.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool ok = true;
        while (ok && !done()) {
            if (std::chrono::steady_clock::now() >= end) {
                ok = fail(std::string(step) + ": not done after 20 s");
                break;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, kDeadlineMs) != 1) {
                std::ostringstream os;
                os << step << ": the notification socket stayed quiet for " << kDeadlineMs
                   << " ms after " << (m_attempts - before) << " callbacks; "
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

    TempDir m_dir;
    std::atomic<int> m_step{0};

private:
    struct Out {
        std::string bytes;
        int session;
    };

    void record(Call c) {
        if (!c.value.empty()) m_values.insert(c.value);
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
        auto* self = static_cast<Run*>(closure);
        self->on_message(c);
        self->record(c);
    }
    static void ctrl_cb(bool connected, const RT_Message* msg, void* closure) {
        Call c;
        c.control = true;
        int len = 0;
        const char* k = msg->get_key(&len);
        c.key.assign(k, static_cast<size_t>(len));
        c.connected = connected;
        auto* self = static_cast<Run*>(closure);
        self->on_control(c);
        self->record(c);
    }

    std::vector<Out> m_outbox;
    std::set<size_t> m_throw_at;
    sys_socket_t m_fd = SYS_INVALID_SOCKET;
    bool m_counting = false;
    size_t m_attempts = 0;
    size_t m_position = 0;
    std::set<std::string> m_values;  // field 100 of every callback
};

// One run of the first session.
class Session : public Run {
public:
    Session(bool bounded, std::set<size_t> throw_at) : Run(std::move(throw_at)) {
        HandshakeScript script;
        script.services = {"S1", "S2"};
        script.default_service = "S1";
        script.answer_cancels = true;
        open(script, bounded);
        // Every watch is answered with a first response naming the step that caused it.
        server->on_request([this](FakeFeedServer& s, const ReceivedRequest& r) {
            if (r.req.type != wire::kReqWatch) return;
            s.send_response(
                FakeFeedServer::response(r.req.tag, r.req.key,
                                         {{kValueFid, r.req.key + "@" + std::to_string(m_step)}}),
                r.session);
        });
    }
    ~Session() override { close(); }

    // Runs the whole session; false (with the reason in why) when the application waited past
    // the deadline or the server missed a request.
    bool run() {
        if (!connect_app()) return false;
        const int a1 = subscribe("S1", "A"), a2 = subscribe("S1", "A"), b = subscribe("S2", "B");
        if (a1 < 0 || a2 < 0 || b < 0) return fail("request");
        // The first responses (the second of A merges into the first) are not thrown at.
        if (!pump(3, "first responses")) return false;
        start_counting();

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

private:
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
};

// One run of the second session. The application changes the link itself, from the callback of
// a TERMINATE that the server sends with more updates of the old link right behind it, in one
// write, so that dispatch takes them in the same batch:
// - the first time it drops its registrations, connects again and subscribes to M and B, which
//   get the server tags A and B had on the cut link. The server answers M with its first
//   response and two updates at once; the callback waits until they and B's first response are
//   queued, so that the dispatch that changed the link is the one that delivers them.
// - the second time it keeps its registrations and connects again, which requests M and B
//   again; the callback waits for the disconnect's "DISCONNECTED" and both first responses.
// Every value the server sends names its session ("s2:u1": session 2, the second link; a first
// response carries the key, "s2:M"); a callback that sees a value of a link cut before it is
// noted in link_faults.
class ReconnectSession : public Run {
public:
    ReconnectSession(bool produce, std::set<size_t> throw_at) : Run(std::move(throw_at)) {
        HandshakeScript script;
        script.services = {"S1"};
        script.default_service = "S1";
        script.answer_cancels = true;
        open(script, false);
        server->on_request([](FakeFeedServer& s, const ReceivedRequest& r) {
            if (r.req.type != wire::kReqWatch) return;
            const std::string link = "s" + std::to_string(r.session) + ":";
            std::string out = wire::typed_message(
                wire::kResponse,
                FakeFeedServer::response(r.req.tag, r.req.key, {{kValueFid, link + r.req.key}}));
            if (r.req.key == "M" && r.session == 2)
                for (const char* u : {"u1", "u2"})
                    out += wire::typed_message(
                        wire::kResponse,
                        FakeFeedServer::update(r.req.tag, "M", {{kValueFid, link + u}}));
            s.send_typed(out, r.session);
        });
        if (produce) cons->enable(m_feature);
    }
    ~ReconnectSession() override { close(); }  // before the feature goes

    // Runs the whole session; false (with the reason in why) when the application waited past
    // the deadline or the server did not see the requests the script needs.
    bool run() {
        if (!connect_app()) return false;
        // Clients 1 and 3 share A (3's stream merges into 1's), 2 has B.
        if (subscribe("S1", "A") != 1 || subscribe("S1", "B") != 2 || subscribe("S1", "A") != 3)
            return fail("client tags");
        if (!pump(3, "first responses")) return false;
        const int ta = live_tag("A"), tb = live_tag("B");
        if (ta < 0 || tb < 0) return fail("streams at the server");
        start_counting();

        send(update(ta, "A", "s1:u1"));
        send(update(tb, "B", "s1:b1"));
        if (!pump("s1:b1", "updates")) return false;

        if (!send_together({terminate(), update(ta, "A", "s1:u2"), update(tb, "B", "s1:b2")}, 1) ||
            !wait_queued(3, "TERMINATE and the updates behind it"))
            return false;
        // B's first response is the step's last message.
        if (!pump("s2:B", "reconnect dropping registrations")) return false;
        if (!m_fault.empty()) return fail(m_fault);
        // Otherwise the script does not show what it is for.
        const int tm = live_tag("M", 2);
        if (tm != ta || live_tag("B", 2) != tb)
            return fail("M and B did not get the server tags A and B had on the cut link");

        if (!send_together({terminate(), update(tm, "M", "s2:u3"), update(tb, "B", "s2:b3")}, 2) ||
            !wait_queued(3, "TERMINATE and the updates behind it"))
            return false;
        if (!pump("s3:B", "reconnect keeping registrations")) return false;
        if (!m_fault.empty()) return fail(m_fault);

        const int tm3 = live_tag("M", 3), tb3 = live_tag("B", 3);
        if (tm3 < 0 || tb3 < 0) return fail("streams on the third link");
        send(update(tm3, "M", "s3:u4"), 3);
        send(update(tb3, "B", "s3:b4"), 3);
        return pump("s3:b4", "last updates");
    }

    std::vector<std::string> link_faults;

private:
    static wire::Message update(int tag, const char* key, const char* value) {
        return FakeFeedServer::update(tag, key, {{kValueFid, value}});
    }
    static wire::Message terminate() {
        wire::Message m;
        m.key = "TERMINATE";
        return m;
    }
    void on_control(const Call& c) override {
        if (c.key != "TERMINATE") return;
        ++m_terminates;
        const bool keep = m_terminates == 2;
        cons->disconnect(keep);
        m_cut = m_terminates;
        if (cons->connect(false, VER, PLAT) != RT_NO_ERROR) {
            m_fault = "connect after disconnect(" + std::string(keep ? "true" : "false") + ")";
            return;
        }
        if (!keep && (subscribe("S1", "M") != 1 || subscribe("S1", "B") != 2)) {
            m_fault = "client tags on the second link";
            return;
        }
        // Dropping: M's first response with the two updates behind it, and B's first response.
        // Keeping: the disconnect's "DISCONNECTED" and the first responses of M and B.
        if (!wait_queued(keep ? 3 : 4, "the new link's first messages")) m_fault = why;
    }
    void on_message(const Call& c) override {
        if (c.value.size() < 2 || c.value[0] != 's') return;
        if (std::atoi(c.value.c_str() + 1) > m_cut) return;
        std::ostringstream os;
        os << c << ", after link " << m_cut << " was cut";
        link_faults.push_back(os.str());
    }

    ProducingFeature m_feature;
    int m_terminates = 0;
    int m_cut = 0;  // the last link the application cut: session numbers up to it are gone
    std::string m_fault;
};

// The positions are split into groups so that each test process stays short.
constexpr size_t kGroup = 4;

// The callbacks of a run of the first session, bounded or not (SessionWithoutThrows lists them).
size_t session_calls(bool) { return 32; }

// A case of a table: the session's one option (a 64 KiB queue bound for the first session, the
// producing filter for the second) and the group of throw positions.
struct Variant {
    bool option;
    const char* name;     // the option's setting in test names, "Bound64K"
    const char* printed;  // and where the parameter is printed, "bounded"
    bool pairs;           // throw at k and k + 1
    size_t first;
};

void PrintTo(const Variant& v, std::ostream* os) {
    *os << v.printed << (v.pairs ? ", pairs" : ", single") << ", from " << v.first;
}

std::string name_of(const ::testing::TestParamInfo<Variant>& i) {
    return std::string(i.param.name) + (i.param.pairs ? "_Pairs_" : "_Single_") +
           std::to_string(i.param.first) + "to" + std::to_string(i.param.first + kGroup - 1);
}

// A setting of the option, as test names show it and as the parameter is printed.
struct Setting {
    const char* name;
    const char* printed;
};

// Every group of positions among the calls(option) callbacks of a run, for both settings,
// single throws and pairs.
std::vector<Variant> variants(Setting off, Setting on, const std::function<size_t(bool)>& calls) {
    std::vector<Variant> out;
    for (const bool option : {false, true}) {
        const Setting& st = option ? on : off;
        for (const bool pairs : {false, true})
            for (size_t first = 1; first <= calls(option); first += kGroup)
                out.push_back(Variant{option, st.name, st.printed, pairs, first});
    }
    return out;
}

// Runs the session S (Session or ReconnectSession) without throws, then once throwing at each
// position of v's group (and at the next with pairs): every run makes the callbacks the first
// made, in order, thrown at where asked. check adds the session's own checks of a run.
template <class S>
void expect_runs_alike(const Variant& v, size_t calls, const std::function<void(const S&)>& check) {
    std::vector<Call> reference;
    {
        S s(v.option, {});
        ASSERT_TRUE(s.run()) << "without throws: " << s.why;
        EXPECT_EQ(0, s.exceptions);
        SCOPED_TRACE("without throws");
        check(s);
        reference = s.calls;
    }
    ASSERT_EQ(calls, reference.size());
    for (size_t k = v.first; k < v.first + kGroup && k <= reference.size(); ++k) {
        std::set<size_t> at = {k};
        if (v.pairs) {
            if (k + 1 > reference.size()) break;
            at.insert(k + 1);
        }
        SCOPED_TRACE("throwing at " + std::to_string(k) + (v.pairs ? " and the next" : ""));
        S s(v.option, at);
        if (!s.run()) {
            ADD_FAILURE() << s.why;
            continue;
        }
        EXPECT_EQ(static_cast<int>(at.size()), s.exceptions);
        check(s);
        EXPECT_EQ(reference.size(), s.calls.size());
        for (size_t i = 0; i < std::min(reference.size(), s.calls.size()); ++i) {
            EXPECT_TRUE(reference[i].same_delivery(s.calls[i]))
                << "callback " << i + 1 << ": " << s.calls[i] << ", expected " << reference[i];
            EXPECT_EQ(at.count(i + 1) != 0, s.calls[i].thrown) << i + 1;
        }
    }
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
    expect_runs_alike<Session>(GetParam(), session_calls(GetParam().option), [](const Session&) {});
}

INSTANTIATE_TEST_SUITE_P(Positions, ThrowAtEveryPosition,
                         ::testing::ValuesIn(variants({"Unbounded", "unbounded"},
                                                      {"Bound64K", "bounded"}, session_calls)),
                         name_of);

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

// ---- The second session: the application changes the link inside control callbacks ----

// What the application sees in the run without throws, in order; the lines marked produced come
// only with the producing filter.
struct ScriptLine {
    bool produced;
    const char* text;
};
const ScriptLine kReconnectScript[] = {
    // Link 1. Clients 1 and 3 share A (3 joined last and is called first), 2 has B.
    {false, "client 3 A v=s1:u1 flags=0"},
    {false, "client 1 A v=s1:u1 flags=0"},
    // Made by the filter while the update was handled: delivered right after it.
    {true, "client 3 A v=s1:u1+p flags=0"},
    {true, "client 1 A v=s1:u1+p flags=0"},
    {false, "client 2 B v=s1:b1 flags=0"},
    // The callback drops the registrations, connects (link 2) and subscribes to M and B: clients
    // 1 and 2 again, on server tags 1 and 2, which A and B had on link 1. The updates the server
    // sent right behind the TERMINATE (s1:u2 for A, s1:b2 for B) went with link 1: nobody gets
    // them, least of all the new subscriptions on the same server tags.
    {false, "ctrl TERMINATE (connected)"},
    // The same dispatch goes on with link 2's messages only: M's first response, the two updates
    // the server sent with it (the first makes the filter produce), B's first response.
    {false, "client 1 M v=s2:M flags=0"},
    {false, "client 1 M v=s2:u1 flags=0"},
    {true, "client 1 M v=s2:u1+p flags=0"},
    {false, "client 1 M v=s2:u2 flags=0"},
    {false, "client 2 B v=s2:B flags=0"},
    // Now the callback keeps the registrations: disconnect(true), then connect (link 3), which
    // requests M and B again. The updates behind the TERMINATE (s2:u3, s2:b3) went with link 2.
    {false, "ctrl TERMINATE (connected)"},
    // disconnect(true)'s notice, dispatched after the connect that replaced link 2: the control
    // callback sees it with the consumer connected, and the tables are not torn down again.
    {false, "ctrl DISCONNECTED (connected)"},
    // The registrations were kept, so each client is told once that its record went stale with
    // link 2, as after any "DISCONNECTED": in server-tag order, the last client first.
    {false, "client 2 B v= flags=16 stale: Server Closed Connection"},
    {false, "client 1 M v= flags=16 stale: Server Closed Connection"},
    // The first responses on link 3, in the order of the requests (client tag order).
    {false, "client 1 M v=s3:M flags=0"},
    {false, "client 2 B v=s3:B flags=0"},
    {false, "client 1 M v=s3:u4 flags=0"},
    {false, "client 2 B v=s3:b4 flags=0"},
};

size_t reconnect_script_calls(bool produce) {
    size_t n = 0;
    for (const ScriptLine& l : kReconnectScript) n += produce || !l.produced ? 1 : 0;
    return n;
}

class ThrowAtEveryPositionAcrossReconnects : public ::testing::TestWithParam<Variant> {};

TEST_P(ThrowAtEveryPositionAcrossReconnects, DeliversWhatTheRunWithoutThrowsDelivers) {
    expect_runs_alike<ReconnectSession>(
        GetParam(), reconnect_script_calls(GetParam().option),
        [](const ReconnectSession& s) { EXPECT_EQ(std::vector<std::string>{}, s.link_faults); });
}

INSTANTIATE_TEST_SUITE_P(Positions, ThrowAtEveryPositionAcrossReconnects,
                         ::testing::ValuesIn(variants({"Plain", "plain"},
                                                      {"Producing", "producing"},
                                                      reconnect_script_calls)),
                         name_of);

// The second session itself, with and without the producing filter: what the application sees
// in order (kReconnectScript), so that the table above compares runs of that session.
TEST(ThrowAtEveryPositionAcrossReconnectsScript, SessionWithoutThrows) {
    for (const bool produce : {false, true}) {
        SCOPED_TRACE(produce ? "with the producing filter" : "without a filter");
        std::vector<Call> calls;
        {
            ReconnectSession s(produce, {});
            ASSERT_TRUE(s.run()) << s.why;
            EXPECT_EQ(std::vector<std::string>{}, s.link_faults);
            calls = s.calls;
        }
        std::vector<std::string> got;
        for (const Call& c : calls) {
            std::ostringstream os;
            os << c;
            got.push_back(os.str());
        }
        std::vector<std::string> expect;
        for (const ScriptLine& l : kReconnectScript)
            if (produce || !l.produced) expect.push_back(l.text);
        EXPECT_EQ(expect, got);
    }
}

}  // namespace
