// A callback that changes the link, against the fake feed server: a table of call sequences made
// inside each kind of callback (an update, "TERMINATE", a "SERVICE_DISCONNECT" naming several
// services, the stale notice of a lost service and of a lost link), each run once returning and
// once throwing. Every callback that fires first has a filter produce an update of A, a message
// naming a stream of the link it runs on, and hearing that A went stale it produces one of C.
// Each run checks: no message of a cut link after the
// link changed, no client told of one loss twice, no subscription of a newer link told of an
// older link's loss, and, once the application has connected again, every subscription still
// registered receives the new link's answer (none left stale on a live link, no stall). The
// returning and the throwing run deliver the same, in the same order.
#include "consumer/fake_link.h"
#include "support/fake_feed_server.h"
#include "support/log_capture.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/RT_Message.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace KVR;
using vorn_test::FakeFeedServer;
using vorn_test::LogCapture;
namespace wire = vorn_test::wire;

namespace {

const char* const VER = vorn_test::kConsumerVersion;
const char* const PLAT = vorn_test::kConsumerPlatform;
using vorn_test::Got;

enum class Trigger { kUpdate, kTerminate, kServiceDisconnect, kServiceNotice, kLinkNotice };

std::string name_of(Trigger t) {
    switch (t) {
    case Trigger::kUpdate: return "Update";
    case Trigger::kTerminate: return "Terminate";
    case Trigger::kServiceDisconnect: return "ServiceDisconnect";
    case Trigger::kServiceNotice: return "ServiceStaleNotice";
    case Trigger::kLinkNotice: return "LinkStaleNotice";
    }
    return "?";
}

enum class Step {
    kKeep,        // disconnect(true)
    kDrop,        // disconnect(false)
    kSync,        // connect(false)
    kAsync,       // connect(true)
    kCancelA,     // cancel(A)
    kRequestM,    // request M (on the service of A)
    kNested,      // dispatch from the callback: refused
    kSyncAtEnd,   // connect(false) in the control callback of the "DISCONNECTED" posted
    kAsyncAtEnd,  // connect(true) there
};

struct Sequence {
    const char* what;
    std::vector<Step> steps;
};

const Sequence kSequences[] = {
    {"nothing", {}},
    {"disconnect(false)", {Step::kDrop}},
    {"disconnect(true)", {Step::kKeep}},
    {"disconnect(true), disconnect(false)", {Step::kKeep, Step::kDrop}},
    {"disconnect(true), connect(sync)", {Step::kKeep, Step::kSync}},
    {"disconnect(true), connect(async)", {Step::kKeep, Step::kAsync}},
    {"disconnect(false), connect(sync), request M", {Step::kDrop, Step::kSync, Step::kRequestM}},
    {"connect(sync), request M", {Step::kSync, Step::kRequestM}},
    {"disconnect(true), connect(sync), cancel A, request M",
     {Step::kKeep, Step::kSync, Step::kCancelA, Step::kRequestM}},
    {"disconnect(true), connect(sync), disconnect(true), connect(sync)",
     {Step::kKeep, Step::kSync, Step::kKeep, Step::kSync}},
    {"disconnect(true); connect(sync) at its DISCONNECTED", {Step::kKeep, Step::kSyncAtEnd}},
    {"disconnect(true); connect(async) at its DISCONNECTED", {Step::kKeep, Step::kAsyncAtEnd}},
    {"cancel A", {Step::kCancelA}},
    {"cancel A, request M", {Step::kCancelA, Step::kRequestM}},
    {"nested dispatch", {Step::kNested}},
    {"disconnect(true), request M", {Step::kKeep, Step::kRequestM}},
    {"disconnect(true), request M, connect(sync)", {Step::kKeep, Step::kRequestM, Step::kSync}},
    {"disconnect(true), request M, connect(async)", {Step::kKeep, Step::kRequestM, Step::kAsync}},
    {"disconnect(true), connect(sync), disconnect(true)", {Step::kKeep, Step::kSync, Step::kKeep}},
    {"disconnect(true), connect(async), disconnect(true), connect(sync)",
     {Step::kKeep, Step::kAsync, Step::kKeep, Step::kSync}},
};

// Occurrences of needle in text.
int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

constexpr char kAllLine[] = "Service: ALL is disconnected";
constexpr char kDemoLine[] = "Service: DEMO is disconnected";
constexpr char kServerClosed[] = "stale:Server Closed Connection";
constexpr char kServiceClosed[] = "stale:Service Closed Connection";

// The consumer behind its facade, connected to the fake feed server with A and B on "DEMO" and
// C on "X2", each holding its first response, and the recording feature's filter enabled. The
// server answers every watch with a first response whose value names its session and key.
class LinkLife : public ::testing::TestWithParam<Trigger>, protected vorn_test::FakeLink {
protected:
    void TearDown() override { stop(); }
    void start() {
        detail::connection_seams().ms_per_second = 20;  // a retry 300 ms after a lost link
        vorn_test::HandshakeScript script;
        script.services = {"DEMO", "X2"};
        start_link(script);
        record_controls = true;
        a = subscribe("A");
        b = subscribe("B");
        cc = subscribe("C", "X2");
        ASSERT_TRUE(fresh_everywhere());
        ta = server_tag("A", 1);
        tb = server_tag("B", 1);
        tc = server_tag("C", 1);
        got.clear();
        ctrl.clear();
    }
    void stop() {
        stop_link();
        detail::connection_seams() = detail::connection_seams_default();
        last_value.clear();
        lines_log.reset();
        lines_at.clear();
    }
    void on_got(const Got& g) override {
        last_value[g.tag] = g.value;
        if (!lines_log) return;
        const std::string text = lines_log->fresh();
        lines.all += count_of(text, kAllLine);
        lines.demo += count_of(text, kDemoLine);
        lines_at[got.size() - 1] = lines;
    }

    bool opened() const { return detail::ConsumerProbe::opened(*detail::impl_of(*cons)); }
    void pump_counted() { thrown += pump(); }
    // Until every subscription registered has, as its last message, a fresh answer of the
    // latest session (at most 5 s of the application's loop).
    bool fresh_everywhere() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            pump_counted();
            const std::string latest = "s" + std::to_string(server->latest_session()) + ":";
            std::vector<int> behind;
            for (int t = cons->get_next_tag(0, nullptr); t > 0; t = cons->get_next_tag(t, nullptr))
                if (last_value[t].compare(0, latest.size(), latest) != 0) behind.push_back(t);
            if (behind.empty()) return true;
            if (std::chrono::steady_clock::now() >= end) {
                for (const int t : behind)
                    ADD_FAILURE() << "client " << t << " without a fresh answer of " << latest
                                  << ", its last: " << last_value[t];
                return false;
            }
        }
    }
    // The calls the table makes inside the callback that fires.
    void run_steps(const std::vector<Step>& steps) {
        for (const Step s : steps) {
            switch (s) {
            case Step::kKeep: EXPECT_EQ(RT_NO_ERROR, cons->disconnect(true)); break;
            case Step::kDrop:
                drops.emplace_back(got.size(), 0);
                EXPECT_EQ(RT_NO_ERROR, cons->disconnect(false));
                break;
            case Step::kSync:
            case Step::kAsync:
                // An open consumer disconnects without registrations first.
                if (opened()) drops.emplace_back(got.size(), 0);
                EXPECT_EQ(RT_NO_ERROR, cons->connect(s == Step::kAsync, VER, PLAT));
                break;
            case Step::kCancelA:
                cancelled_a = true;
                cons->cancel(a, nullptr);
                forgotten.emplace_back(got.size(), a);
                break;
            case Step::kRequestM: {
                int m = 0;
                const rt_errno rc = cons->request(RT_Request("DEMO", "M"), &FakeLink::msg_cb,
                                                  static_cast<FakeLink*>(this), &m);
                // A closed consumer announces no service of the link it cut.
                if (!opened()) {
                    EXPECT_EQ(RT_E_NO_CONN, rc);
                } else {
                    EXPECT_TRUE(rc == RT_NO_ERROR || rc == RT_E_NO_CONN || rc == RT_E_NO_SERV)
                        << rc;
                }
                if (link_changed) newer.emplace(m, got.size());
                break;
            }
            case Step::kNested: EXPECT_EQ(RT_E_INVAL, cons->dispatch(0)); break;
            case Step::kSyncAtEnd:
            case Step::kAsyncAtEnd: at_end = s; break;
            }
            if (s != Step::kCancelA && s != Step::kRequestM && s != Step::kNested) {
                cut_at = std::min(cut_at, got.size());
                link_changed = true;
            }
        }
    }

    // One run of sequence inside the trigger's callback, throwing after it when asked. What the
    // callbacks received from the moment the trigger was sent.
    struct Run {
        std::vector<Got> got;
        std::vector<std::string> ctrl;
    };
    Run run(Trigger trigger, const Sequence& seq, bool do_throw) {
        start();
        lines_log = std::make_unique<LogCapture>();
        lines_log->fresh();
        lines = LineCounts{};
        cut_at = SIZE_MAX;
        link_changed = false;
        cancelled_a = false;
        drops.clear();
        forgotten.clear();
        newer.clear();
        at_end = Step::kNested;
        thrown = 0;
        // On hearing that A's stream went stale, the filter produces an update of C.
        flog.on_message = [this](int srv_tag, const RT_Message& m) {
            if (srv_tag != ta || !m.is_stale()) return;
            RT_Message pc;
            pc.set_tag(tc);
            pc.set_key("C");
            pc.append(100, "s1:PC");
            feature.impl()->last->produce_msg(pc);
        };
        bool fired = false;
        const auto fire = [&, do_throw] {
            fired = true;
            RT_Message p;
            p.set_tag(ta);
            p.set_key("A");
            const std::string v = "s" + std::to_string(server->latest_session()) + ":P";
            p.append(100, v.c_str());
            feature.impl()->last->produce_msg(p);
            run_steps(seq.steps);
            if (do_throw) throw std::runtime_error("app");
        };
        on_ctrl = [&](const std::string& key) {
            // The application connects there unless it has done so already (a throw left the
            // "DISCONNECTED" to the dispatch after its connect).
            if (key == "DISCONNECTED" && at_end != Step::kNested) {
                const bool async = at_end == Step::kAsyncAtEnd;
                at_end = Step::kNested;
                if (!opened()) {
                    EXPECT_EQ(RT_NO_ERROR, cons->connect(async, VER, PLAT));
                }
            }
            if (fired) return;
            if ((trigger == Trigger::kTerminate && key == "TERMINATE") ||
                (trigger == Trigger::kServiceDisconnect && key == "SERVICE_DISCONNECT"))
                fire();
        };
        on_msg = [&](const Got& g) {
            if (fired || g.tag != a) return;
            const bool stale = g.stale();
            if ((trigger == Trigger::kUpdate && !stale) ||
                ((trigger == Trigger::kServiceNotice || trigger == Trigger::kLinkNotice) && stale))
                fire();
        };
        switch (trigger) {
        case Trigger::kUpdate:
            send_batch({FakeFeedServer::update(ta, "A", {{100, "s1:uA"}}),
                        FakeFeedServer::update(tb, "B", {{100, "s1:uB"}})});
            break;
        case Trigger::kTerminate:
            send_batch({control("TERMINATE"), FakeFeedServer::update(tb, "B", {{100, "s1:uB"}})});
            cut_at = 0;  // answered by a disconnect, the callback's or the library's
            break;
        case Trigger::kServiceDisconnect:
        case Trigger::kServiceNotice:
            send_batch({FakeFeedServer::service_event("SERVICE_DISCONNECT", {"DEMO", "OTHER"}),
                        FakeFeedServer::update(tc, "C", {{100, "s1:uC"}})});
            break;
        case Trigger::kLinkNotice:
            // The server drops the link: the connection posts "DISCONNECTED" and logs in again
            // after its retry wait.
            server->drop(1);
            EXPECT_TRUE(wait_queued(1));
            cut_at = 0;
            link_changed = true;
            break;
        }
        pump_counted();
        EXPECT_TRUE(fired);
        EXPECT_EQ(do_throw ? 1 : 0, thrown);
        // The application connects again when the run left the consumer closed (the server
        // enables the lost service again when the link stayed), and asks for one more record:
        // everything registered gets the new link's answer.
        if (!opened()) {
            EXPECT_EQ(RT_NO_ERROR, cons->connect(at_end == Step::kAsyncAtEnd, VER, PLAT));
        }
        at_end = Step::kNested;
        // Logged in first: whether an asynchronous connect has reached the server yet is the
        // scheduler's choice, and the enabling event is for a link that stayed.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!cons->is_connected() && std::chrono::steady_clock::now() < end) pump_counted();
        if (server->latest_session() == 1)
            server->send_typed(wire::typed_message(
                wire::kResponse, FakeFeedServer::service_event("SERVICE_ENABLE", {"DEMO"})));
        newer.emplace(subscribe("Z"), got.size());
        EXPECT_TRUE(fresh_everywhere()) << "a subscription is left without the new link's answer";
        EXPECT_TRUE(cons->is_connected());
        check_run();
        if (trigger == Trigger::kServiceDisconnect && drops.empty()) {
            // The event's second stage outlives whatever the callback did to the link.
            for (const int t : {a, b}) {
                if (t == a && cancelled_a) continue;
                const auto first = std::find_if(
                    got.begin(), got.end(), [t](const Got& g) { return g.tag == t && g.stale(); });
                EXPECT_NE(got.end(), first) << "client " << t << " not told of its service";
                if (first != got.end()) {
                    EXPECT_EQ(kServiceClosed, first->value) << "client " << t;
                }
            }
            EXPECT_EQ(1, count_of(lines_log->text(), kDemoLine));
        }
        Run r{got, ctrl};
        stop();
        return r;
    }

    void check_run() {
        std::map<int, std::string> told;  // client tag: its last message, when a stale notice
        // By client tag: the session of its last data, and whether a notice came since.
        std::map<int, std::pair<int, bool>> data;
        std::map<int, LineCounts> notices;  // by client tag, of each reason
        // A tag's history ends where its registration went (all tags at a drop).
        std::vector<std::pair<size_t, int>> ends = forgotten;
        ends.insert(ends.end(), drops.begin(), drops.end());
        std::sort(ends.begin(), ends.end());
        size_t next_end = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            const Got& g = got[i];
            if (i >= cut_at) {
                EXPECT_NE(0, g.value.compare(0, 3, "s1:")) << "a message of the cut link: " << i;
            }
            for (; next_end < ends.size() && ends[next_end].first <= i; ++next_end) {
                if (ends[next_end].second == 0)
                    data.clear();
                else
                    data.erase(ends[next_end].second);
            }
            if (g.tag == 0) {
                told.clear();  // the notices after a control message tell of its event
                continue;
            }
            const auto n = newer.find(g.tag);
            if (g.stale()) {
                EXPECT_NE(told[g.tag], g.value) << "client " << g.tag << " told of one loss twice";
                EXPECT_TRUE(n == newer.end() || i < n->second)
                    << "a subscription of a newer link told of a loss: " << i;
                data[g.tag].second = true;
                // Each notice follows the ERROR line of its loss.
                LineCounts& c = notices[g.tag];
                const LineCounts logged = lines_at[i];
                if (g.value == kServerClosed) {
                    ++c.all;
                    EXPECT_LE(c.all, logged.all)
                        << "client " << g.tag
                        << " told of a lost link the log does not show: " << i;
                } else {
                    ++c.demo;
                    EXPECT_LE(c.demo, logged.demo)
                        << "client " << g.tag << " told of a lost service the log does not show";
                }
            } else if (g.value.size() > 1 && g.value[0] == 's') {
                const int session = std::atoi(g.value.c_str() + 1);
                auto& d = data[g.tag];
                EXPECT_TRUE(d.first == 0 || d.first == session || d.second)
                    << "client " << g.tag << " went from link " << d.first << "'s data to link "
                    << session << "'s without a stale notice: " << i;
                d = {session, false};
            }
            told[g.tag] = g.stale() ? g.value : std::string();
        }
    }

    int a = 0, b = 0, cc = 0;
    int ta = 0, tb = 0, tc = 0;
    size_t cut_at = SIZE_MAX;   // got's size when the link changed
    bool link_changed = false;  // by the callback, or before it
    // Client tags subscribed after the link changed, with got's size then.
    std::map<int, size_t> newer;
    Step at_end = Step::kNested;
    int thrown = 0;
    std::map<int, std::string> last_value;  // by client tag, kept across runs' clears of got
    bool cancelled_a = false;
    // got's sizes when the callback dropped the registrations (disconnect(false), or a connect
    // of an open consumer).
    // (got's size, 0) for each.
    std::vector<std::pair<size_t, int>> drops;
    // (got's size, client tag) for each cancel.
    std::vector<std::pair<size_t, int>> forgotten;
    // The ERROR lines of lost links and of the lost service "DEMO" so far, and by got's index
    // for each message callback.
    struct LineCounts {
        int all = 0;
        int demo = 0;
    };
    std::unique_ptr<LogCapture> lines_log;
    LineCounts lines;
    std::map<size_t, LineCounts> lines_at;
};

// got with the session of every link after the first written "sN": whether an asynchronous
// connect that a later disconnect cuts had logged in (and so counted a session) is the
// scheduler's choice, and no delivery depends on it.
std::vector<Got> later_links_alike(std::vector<Got> got) {
    for (Got& g : got) {
        size_t digits = 1;
        while (digits < g.value.size() && std::isdigit(static_cast<unsigned char>(g.value[digits])))
            ++digits;
        if (g.value[0] == 's' && digits > 1 && digits < g.value.size() && g.value[digits] == ':' &&
            g.value.compare(0, digits, "s1") != 0)
            g.value.replace(1, digits - 1, "N");
    }
    return got;
}

TEST_P(LinkLife, EveryCallSequenceReturningOrThrowing) {
    for (const Sequence& seq : kSequences) {
        SCOPED_TRACE(seq.what);
        Run returned, thrown_run;
        {
            SCOPED_TRACE("returning");
            returned = run(GetParam(), seq, false);
        }
        {
            SCOPED_TRACE("throwing");
            thrown_run = run(GetParam(), seq, true);
        }
        EXPECT_EQ(later_links_alike(returned.got), later_links_alike(thrown_run.got))
            << "the throwing run delivered otherwise";
        EXPECT_EQ(returned.ctrl, thrown_run.ctrl);
    }
}

// The second stage of a "SERVICE_DISCONNECT" outlives a disconnect(true) made in its control
// callback, returning or throwing: the service's ERROR line, and its clients told "Service
// Closed Connection" (the other service's client by the posted "DISCONNECTED"), each once.
using LinkLifeEvent = LinkLife;
TEST_F(LinkLifeEvent, ServiceLossOutlivesADisconnectKeepingRegistrations) {
    for (const bool do_throw : {false, true}) {
        SCOPED_TRACE(do_throw ? "throwing" : "returning");
        start();
        LogCapture log;
        on_ctrl = [&](const std::string& key) {
            if (key != "SERVICE_DISCONNECT") return;
            EXPECT_EQ(RT_NO_ERROR, cons->disconnect(true));
            if (do_throw) throw std::runtime_error("app");
        };
        send_batch({FakeFeedServer::service_event("SERVICE_DISCONNECT", {"DEMO"})});
        pump_counted();
        EXPECT_TRUE(log.contains("Service: DEMO is disconnected"));
        ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
        EXPECT_TRUE(fresh_everywhere());
        const std::string service = "stale:Service Closed Connection";
        const std::string server_closed = "stale:Server Closed Connection";
        EXPECT_EQ((std::vector<Got>{{0, "SERVICE_DISCONNECT", "control"},
                                    {b, "B", service},
                                    {a, "A", service},
                                    {0, "DISCONNECTED", "control"},
                                    {cc, "C", server_closed},
                                    {a, "A", "s2:A"},
                                    {b, "B", "s2:B"},
                                    {cc, "C", "s2:C"}}),
                  got);
        stop();
    }
}

// What every client is told of the losses of one call sequence, outside or inside a callback,
// and the ERROR lines of the losses: a connect that applies an old link's end gives its lines
// before the new link requests anything, each client is told of each loss once, and nothing of
// a link a closed consumer cut acts after it; a callback that throws after acting changes
// nothing of that. Notices are written by key, "L" for "Server Closed Connection" and "S" for
// "Service Closed Connection".
using LinkLifeEnd = LinkLife;
TEST_F(LinkLifeEnd, EachLossToldOnceWithItsLine) {
    bool throwing = false;
    int throws = 0;
    // A callback that acted ends so in the throwing run.
    const auto app_throws = [&] {
        if (!throwing) return;
        ++throws;
        throw std::runtime_error("app");
    };
    // In the control callback of the event key: steps, then the throw of the throwing run.
    const auto at_control = [&](const char* key, std::function<void()> steps) {
        on_ctrl = [&, key, steps](const std::string& k) {
            if (k != key) return;
            steps();
            app_throws();
        };
    };
    const auto refused_connect = [this] {
        server->refuse_connections();
        EXPECT_NE(RT_NO_ERROR, cons->connect(false, VER, PLAT));
        ASSERT_TRUE(server->listen());
    };
    const auto event = [this](const char* name) {
        server->send_typed(
            wire::typed_message(wire::kResponse, FakeFeedServer::service_event(name, {"DEMO"})));
        EXPECT_TRUE(wait_queued(1));
        pump_counted();
    };
    const auto drop_link = [this] {
        server->drop(server->latest_session());
        EXPECT_TRUE(wait_queued(1));
        pump_counted();
    };
    // Until the login's "CONNECTED" has been dispatched, however slow the machine.
    const auto until_connected_dispatched = [this] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::find(ctrl.begin(), ctrl.end(), "CONNECTED") == ctrl.end() &&
               std::chrono::steady_clock::now() < end)
            pump_counted();
        EXPECT_NE(ctrl.end(), std::find(ctrl.begin(), ctrl.end(), "CONNECTED"));
    };
    // Nothing of the old link's end is applied yet: no line, the records not stale.
    const auto nothing_applied = [this] {
        EXPECT_FALSE(lines_log->contains(kAllLine));
        EXPECT_FALSE(lines_log->contains(kDemoLine));
        RT_Record rec;
        ASSERT_EQ(RT_NO_ERROR, cons->get_record(a, rec, nullptr));
        EXPECT_FALSE(rec.is_stale());
    };
    struct Case {
        const char* what;
        std::function<void()> act;
        const char* told;
        int all_lines;
        int demo_lines;
    };
    const Case cases[] = {
        {"disconnect(true), connect(sync)",
         [&] {
             cons->disconnect(true);
             cons->connect(false, VER, PLAT);
         },
         "A:L B:L C:L", 1, 0},
        {"disconnect(true), connect(async)",
         [&] {
             cons->disconnect(true);
             cons->connect(true, VER, PLAT);
         },
         "A:L B:L C:L", 1, 0},
        {"disconnect(true) in an update's callback, its DISCONNECTED reached, connect(sync)",
         [&] {
             on_msg = [&](const Got& g) {
                 if (g.value != "s1:uA") return;
                 cons->disconnect(true);
                 app_throws();
             };
             send_batch({FakeFeedServer::update(ta, "A", {{100, "s1:uA"}})});
             pump_counted();
             cons->connect(false, VER, PLAT);
         },
         "A:L B:L C:L", 1, 0},
        {"disconnect(true), connect(async), disconnect(true), connect(sync)",
         [&] {
             cons->disconnect(true);
             cons->connect(true, VER, PLAT);
             cons->disconnect(true);
             cons->connect(false, VER, PLAT);
         },
         "A:L B:L C:L", 2, 0},
        {"disconnect(true), connect(sync), disconnect(true), connect(sync)",
         [&] {
             cons->disconnect(true);
             cons->connect(false, VER, PLAT);
             cons->disconnect(true);
             cons->connect(false, VER, PLAT);
         },
         "A:L B:L C:L", 2, 0},
        {"disconnect(true), a refused connect, connect(sync)",
         [&] {
             cons->disconnect(true);
             refused_connect();
             nothing_applied();
             cons->connect(false, VER, PLAT);
         },
         "A:L B:L C:L", 1, 0},
        {"the DISCONNECTED a connect applied reached, then the service and the link lost",
         [&] {
             cons->disconnect(true);
             cons->connect(false, VER, PLAT);
             EXPECT_TRUE(fresh_everywhere());
             event("SERVICE_DISCONNECT");
             drop_link();
         },
         "A:LS B:LS C:LL", 2, 1},
        {"disconnect(false) after a connect applied a DISCONNECTED, then new registrations lose "
         "the service and the link",
         [&] {
             cons->disconnect(true);
             cons->connect(false, VER, PLAT);
             cons->disconnect(false);
             cons->connect(false, VER, PLAT);
             subscribe("A");
             subscribe("B");
             subscribe("C", "X2");
             EXPECT_TRUE(fresh_everywhere());
             event("SERVICE_DISCONNECT");
             drop_link();
         },
         "A:S B:S C:L", 2, 1},
        {"SERVICE_DISCONNECT's callback: disconnect(true), a refused connect",
         [&] {
             at_control("SERVICE_DISCONNECT", [&] {
                 cons->disconnect(true);
                 refused_connect();
                 nothing_applied();
             });
             event("SERVICE_DISCONNECT");
             cons->connect(false, VER, PLAT);
         },
         "A:S B:S C:L", 1, 1},
        {"SERVICE_DISCONNECT's callback: disconnect(true), connect(sync)",
         [&] {
             at_control("SERVICE_DISCONNECT", [&] {
                 cons->disconnect(true);
                 cons->connect(false, VER, PLAT);
             });
             event("SERVICE_DISCONNECT");
         },
         "A:S B:S C:L", 1, 1},
        {"SERVICE_DISCONNECT's callback: disconnect(true), connect(async)",
         [&] {
             at_control("SERVICE_DISCONNECT", [&] {
                 cons->disconnect(true);
                 cons->connect(true, VER, PLAT);
             });
             event("SERVICE_DISCONNECT");
         },
         "A:S B:S C:L", 1, 1},
        {"SERVICE_ENABLE's callback: disconnect(true)",
         [&] {
             event("SERVICE_DISCONNECT");
             at_control("SERVICE_ENABLE", [&] { cons->disconnect(true); });
             event("SERVICE_ENABLE");
             EXPECT_FALSE(lines_log->contains("server reconnect: DEMO"));
             cons->connect(false, VER, PLAT);
         },
         "A:S B:S C:L", 1, 1},
        {"SERVICE_ENABLE's callback: disconnect(true), connect(sync)",
         [&] {
             event("SERVICE_DISCONNECT");
             at_control("SERVICE_ENABLE", [&] {
                 cons->disconnect(true);
                 cons->connect(false, VER, PLAT);
             });
             event("SERVICE_ENABLE");
         },
         "A:S B:S C:L", 1, 1},
        {"CONNECTED's callback: disconnect(true), with a request held",
         [&] {
             cons->disconnect(true);
             cons->connect(true, VER, PLAT);
             subscribe("N");
             at_control("CONNECTED", [&] { cons->disconnect(true); });
             until_connected_dispatched();
             EXPECT_FALSE(lines_log->contains("send held request"));
             cons->connect(false, VER, PLAT);
         },
         "A:L B:L C:L", 2, 0},
        {"CONNECTED's callback: disconnect(true), connect(sync), with a request held",
         [&] {
             cons->disconnect(true);
             cons->connect(true, VER, PLAT);
             subscribe("N");
             at_control("CONNECTED", [&] {
                 cons->disconnect(true);
                 cons->connect(false, VER, PLAT);
             });
             until_connected_dispatched();
         },
         "A:L B:L C:L", 2, 0},
        {"disconnect(true), request M, connect(sync)",
         [&] {
             cons->disconnect(true);
             int m = 0;
             EXPECT_EQ(RT_E_NO_CONN, cons->request(RT_Request("DEMO", "M"), &FakeLink::msg_cb,
                                                   static_cast<FakeLink*>(this), &m));
             cons->connect(false, VER, PLAT);
         },
         "A:L B:L C:L", 1, 0},
    };
    for (const Case& c : cases) {
        for (const bool do_throw : {false, true}) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(do_throw ? "throwing" : "returning");
            throwing = do_throw;
            throws = 0;
            start();
            thrown = 0;
            lines_log = std::make_unique<LogCapture>();
            lines_log->fresh();
            lines = LineCounts{};
            c.act();
            on_ctrl = nullptr;
            on_msg = nullptr;
            EXPECT_TRUE(fresh_everywhere());
            check_run();
            EXPECT_EQ(throws, thrown);
            std::map<std::string, std::string> by_key;
            for (const Got& g : got)
                if (g.stale()) by_key[g.key] += g.value == kServerClosed ? 'L' : 'S';
            std::string told;
            for (const auto& k : by_key)
                told += (told.empty() ? "" : " ") + k.first + ":" + k.second;
            EXPECT_EQ(c.told, told);
            const std::string text = lines_log->text();
            EXPECT_EQ(c.all_lines, count_of(text, kAllLine));
            EXPECT_EQ(c.demo_lines, count_of(text, kDemoLine));
            // The lines of the old link's end come before the new link asks for anything again.
            const size_t asked = text.rfind("DEBUG: server reconnect: DEMO");
            EXPECT_LT(text.find(kAllLine), asked);
            if (c.demo_lines == 1 && c.all_lines == 1) {
                EXPECT_LT(text.find(kDemoLine), text.find(kAllLine));  // the service, then the link
            }
            stop();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Callbacks, LinkLife,
                         ::testing::Values(Trigger::kUpdate, Trigger::kTerminate,
                                           Trigger::kServiceDisconnect, Trigger::kServiceNotice,
                                           Trigger::kLinkNotice),
                         [](const ::testing::TestParamInfo<Trigger>& i) {
                             return name_of(i.param);
                         });

}  // namespace
