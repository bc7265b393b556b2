// The consumer against the fake feed server on 127.0.0.1: connect, subscribe, updates, merges,
// services, loss and recovery, TERMINATE, destruction from a callback and another thread.
#include "consumer/consumer_fixture.h"
#include "support/fake_feed_server.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/networking_seams.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace KVR;
using vorn_test::FakeFeedServer;
using vorn_test::LogCapture;
using vorn_test::ReceivedRequest;
namespace wire = vorn_test::wire;

namespace {

const char* const VER = "2.5";
const char* const PLAT = "gcc4_x86_linux64";

struct Event {
    int tag;
    std::string key;
    uint8_t flags;
    std::map<int, std::string> fields;
    std::string rec_100;
};

class E2E : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = detail::connection_seams();
        detail::connection_seams().ms_per_second = 20;  // retry passes 300 ms apart
        cons = new RT_Consumer("/nonexistent/vorn-test.cfg");
        cons->set_connection_ctrl_cb(&E2E::ctrl_cb, this, nullptr);
        ASSERT_EQ(RT_NO_ERROR,
                  cons->set_connection_info(
                      ("demo:demo@127.0.0.1:" + std::to_string(server.port())).c_str()));
    }
    void TearDown() override {
        delete cons;
        server.stop();
        detail::connection_seams() = m_saved;
    }

    static void msg_cb(int tag, const RT_Message* msg, const RT_Record* rec, void* closure) {
        auto* self = static_cast<E2E*>(closure);
        Event e;
        e.tag = tag;
        int len = 0;
        const char* k = msg->get_key(&len);
        e.key.assign(k, static_cast<size_t>(len));
        e.flags = msg->get_flags();
        for (const auto& f : *msg) e.fields[f.fid] = f.data.to_string();
        if (rec != nullptr && !rec->is_null()) e.rec_100 = rec->get(100).to_string();
        self->events.push_back(e);
        if (self->on_msg) self->on_msg(tag, msg);
    }
    static void ctrl_cb(bool connected, const RT_Message* msg, void* closure) {
        auto* self = static_cast<E2E*>(closure);
        int len = 0;
        const char* k = msg->get_key(&len);
        self->ctrl.emplace_back(connected, std::string(k, static_cast<size_t>(len)));
        if (self->on_ctrl) self->on_ctrl(connected, msg);
    }

    // Dispatches until pred holds (at most limit).
    template <class Pred>
    bool pump(Pred pred, rt_errno* last = nullptr,
              std::chrono::seconds limit = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            const rt_errno rc = cons->dispatch(50);
            if (last != nullptr) *last = rc;
        }
        return pred();
    }
    bool saw_ctrl(const std::string& key) const {
        for (const auto& c : ctrl)
            if (c.second == key) return true;
        return false;
    }
    int subscribe(const std::string& key) {
        int tag = -1;
        EXPECT_EQ(RT_NO_ERROR,
                  cons->request(RT_Request("DEMO", key.c_str()), &E2E::msg_cb, this, &tag));
        return tag;
    }
    // The latest request the server received for key (watch) or for tag (cancel).
    ReceivedRequest last_request(const std::string& key, uint8_t type = wire::kReqWatch) {
        ReceivedRequest found;
        for (const auto& r : server.requests())
            if (r.req.type == type && (type == wire::kReqCancel || r.req.key == key)) found = r;
        return found;
    }

    FakeFeedServer server;
    detail::ConnectionSeams m_saved{};
    RT_Consumer* cons = nullptr;
    std::vector<Event> events;
    std::vector<std::pair<bool, std::string>> ctrl;
    std::function<void(int, const RT_Message*)> on_msg;
    std::function<void(bool, const RT_Message*)> on_ctrl;
};

TEST_F(E2E, VersionAndPlatformAreChecked) {
    LogCapture log;
    EXPECT_EQ(RT_E_VERSION, cons->connect(false, "2.4", PLAT));
    EXPECT_TRUE(
        log.contains("Client application connecting with version: 2.4 library version = 2.5"));
    EXPECT_EQ(RT_E_VERSION, cons->connect(false, VER, "other"));
    EXPECT_TRUE(
        log.contains("Client application connecting with platform: other library platform = "
                     "gcc4_x86_linux64"));
    EXPECT_FALSE(cons->is_connected());
    EXPECT_EQ(0, server.accepted());
}

TEST_F(E2E, SynchronousConnectSubscribeUpdateCancel) {
    ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
    EXPECT_TRUE(cons->is_connected());
    RT_Message svcs;
    EXPECT_EQ(1u, cons->get_services(&svcs));
    sys_socket_t fd = -1;
    EXPECT_EQ(RT_NO_ERROR, cons->get_notify_socket(&fd));
    EXPECT_NE(-1, fd);

    const int tag = subscribe("IBM");
    ASSERT_TRUE(server.wait_requests(1));
    const ReceivedRequest r = last_request("IBM");
    EXPECT_EQ('Q', r.type);
    EXPECT_EQ("DEMO", r.req.service);
    const int st = r.req.tag;
    server.send_response(FakeFeedServer::response(st, "IBM", {{100, "10"}, {101, "x"}}));
    ASSERT_TRUE(pump([&] { return events.size() == 1; }));
    EXPECT_EQ(tag, events[0].tag);
    EXPECT_EQ("10", events[0].rec_100);
    server.send_response(FakeFeedServer::update(st, "IBM", {{100, "11"}}));
    ASSERT_TRUE(pump([&] { return events.size() == 2; }));
    EXPECT_EQ("11", events[1].rec_100);
    RT_Record copy;
    EXPECT_EQ(RT_NO_ERROR, cons->get_record(tag, copy, nullptr));
    EXPECT_EQ("x", copy.get(101).to_string());

    server.clear_received();
    EXPECT_EQ(RT_NO_ERROR, cons->cancel(tag, nullptr));
    ASSERT_TRUE(server.wait_requests(1));
    EXPECT_EQ(st, last_request("", wire::kReqCancel).req.tag);
    server.send_response(FakeFeedServer::closing(st, "IBM"));
    unsigned int srv_n = 1;
    ASSERT_TRUE(pump([&] {
        cons->num_tags(&srv_n);
        return srv_n == 0;
    }));
    EXPECT_EQ(2u, events.size());  // no callback after the cancel
}

TEST_F(E2E, AsynchronousConnectAndRefusedLogin) {
    ASSERT_EQ(RT_NO_ERROR, cons->connect(true, VER, PLAT));
    ASSERT_TRUE(pump([&] { return saw_ctrl("CONNECTED"); }));
    EXPECT_TRUE(cons->is_connected());
    EXPECT_TRUE(ctrl.back().first);

    auto script = server.script();
    script.refuse_code = -64;
    server.set_script(script);
    delete cons;
    ctrl.clear();
    cons = new RT_Consumer("/nonexistent/vorn-test.cfg");
    cons->set_connection_ctrl_cb(&E2E::ctrl_cb, this, nullptr);
    cons->set_connection_info(("demo:demo@127.0.0.1:" + std::to_string(server.port())).c_str());
    ASSERT_EQ(RT_NO_ERROR, cons->connect(true, VER, PLAT));
    ASSERT_TRUE(pump([&] { return !ctrl.empty(); }));
    EXPECT_FALSE(ctrl[0].first);  // a refused login is no connection
    EXPECT_FALSE(cons->is_connected());
}

TEST_F(E2E, DuplicateSubscriptionsMerge) {
    ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
    const int a = subscribe("IBM");
    const int b = subscribe("IBM");
    ASSERT_TRUE(server.wait_requests(2));
    const auto reqs = server.requests();
    const int sa = reqs[0].req.tag, sb = reqs[1].req.tag;
    ASSERT_NE(sa, sb);
    server.send_response(FakeFeedServer::response(sa, "IBM", {{100, "1"}}));
    server.send_response(FakeFeedServer::response(sb, "IBM", {{100, "1"}}));
    ASSERT_TRUE(pump([&] { return events.size() == 2; }));
    ASSERT_TRUE(server.wait_requests(3));
    EXPECT_EQ(sb, last_request("", wire::kReqCancel).req.tag);
    server.send_response(FakeFeedServer::closing(sb, "IBM"));
    server.send_response(FakeFeedServer::update(sa, "IBM", {{100, "2"}}));
    ASSERT_TRUE(pump([&] { return events.size() == 4; }));
    EXPECT_EQ(b, events[2].tag);  // newest first
    EXPECT_EQ(a, events[3].tag);
}

TEST_F(E2E, ServiceEventsAndDefaultService) {
    ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
    int tag = -1;
    EXPECT_EQ(RT_E_NO_SERV, cons->request(RT_Request("OTHER", "X"), &E2E::msg_cb, this, &tag));
    server.send_response(FakeFeedServer::service_event("SERVICE_ENABLE", {"OTHER"}, "OTHER"));
    ASSERT_TRUE(pump([&] { return !server.requests().empty(); }));
    EXPECT_EQ("X", server.requests()[0].req.key);
    EXPECT_EQ("OTHER", server.requests()[0].req.service);
    server.send_response(FakeFeedServer::response(server.requests()[0].req.tag, "X", {{100, "1"}}));
    ASSERT_TRUE(pump([&] { return events.size() == 1; }));

    server.send_response(FakeFeedServer::service_event("SERVICE_DISCONNECT", {"OTHER"}));
    ASSERT_TRUE(pump([&] { return events.size() == 2; }));
    EXPECT_TRUE(events[1].flags & RT_Message::MSG_STALE);

    server.clear_received();
    server.send_response(FakeFeedServer::service_event("SERVICE_ENABLE", {"OTHER"}));
    ASSERT_TRUE(pump([&] { return !server.requests().empty(); }));  // requested again
    server.send_response(FakeFeedServer::service_event("SERVICE_DISABLE", {"OTHER"}));
    ASSERT_TRUE(pump([&] { return saw_ctrl("SERVICE_DISABLE"); }));
    EXPECT_EQ(2u, events.size());
    // The default service changed to OTHER: an empty service goes there (held, not announced).
    EXPECT_EQ(RT_E_NO_SERV, cons->request(RT_Request("", "Y"), &E2E::msg_cb, this, &tag));
}

TEST_F(E2E, LossAndRecoveryKeepsClientTags) {
    ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
    const int a = subscribe("IBM");
    const int b = subscribe("MSFT");
    ASSERT_TRUE(server.wait_requests(2));
    for (const auto& r : server.requests())
        server.send_response(FakeFeedServer::response(r.req.tag, r.req.key, {{100, "1"}}));
    ASSERT_TRUE(pump([&] { return events.size() == 2; }));
    server.clear_received();
    server.drop();
    ASSERT_TRUE(pump([&] { return events.size() == 4; }));
    EXPECT_TRUE(events[2].flags & RT_Message::MSG_STALE);
    EXPECT_FALSE(cons->is_connected());
    ASSERT_TRUE(server.wait_logins(2));
    ASSERT_TRUE(pump([&] { return cons->is_connected(); }));
    ASSERT_TRUE(server.wait_requests(2));
    for (const auto& r : server.requests())
        server.send_response(FakeFeedServer::response(r.req.tag, r.req.key, {{100, "2"}}));
    ASSERT_TRUE(pump([&] { return events.size() == 6; }));
    std::map<int, std::string> last;
    for (const auto& e : events) last[e.tag] = e.rec_100;
    EXPECT_EQ("2", last[a]);
    EXPECT_EQ("2", last[b]);
}

TEST_F(E2E, TerminateNotAnsweredDisconnects) {
    ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
    subscribe("IBM");
    wire::Message term;
    term.key = "TERMINATE";
    server.send_response(term);  // events travel as responses with tag 0
    rt_errno last = RT_NO_ERROR;
    ASSERT_TRUE(pump([&] { return last == RT_E_SHUTDOWN; }, &last));
    EXPECT_FALSE(cons->is_connected());
    unsigned int n = 0;
    EXPECT_EQ(1u, cons->num_tags(&n));  // registrations kept
}

TEST_F(E2E, DisconnectKeepingRegistrationsThenSynchronousConnect) {
    ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
    const int tag = subscribe("IBM");
    ASSERT_TRUE(server.wait_requests(1));
    server.send_response(
        FakeFeedServer::response(server.requests()[0].req.tag, "IBM", {{100, "1"}}));
    ASSERT_TRUE(pump([&] { return events.size() == 1; }));
    server.clear_received();
    EXPECT_EQ(RT_NO_ERROR, cons->disconnect(true));
    ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
    // The stream is requested again on the new link.
    ASSERT_TRUE(server.wait_requests(1));
    const int st = server.requests()[0].req.tag;
    EXPECT_EQ(RT_NO_ERROR, cons->dispatch(0));
    EXPECT_TRUE(saw_ctrl("DISCONNECTED"));  // the application still hears of it
    EXPECT_TRUE(cons->is_connected());
    RT_Message svcs;
    EXPECT_EQ(1u, cons->get_services(&svcs));
    server.send_response(FakeFeedServer::response(st, "IBM", {{100, "2"}}));
    ASSERT_TRUE(pump([&] { return !events.empty() && events.back().rec_100 == "2"; }));
    EXPECT_EQ(tag, events.back().tag);
}

TEST_F(E2E, DeleteFromInsideCallback) {
    ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
    subscribe("IBM");
    ASSERT_TRUE(server.wait_requests(1));
    const int st = server.requests()[0].req.tag;
    RT_Consumer* victim = cons;
    on_msg = [&](int, const RT_Message*) {
        delete victim;
        cons = nullptr;
    };
    server.send_response(FakeFeedServer::response(st, "IBM", {{100, "1"}}));
    server.send_response(FakeFeedServer::update(st, "IBM", {{100, "2"}}));
    ASSERT_TRUE(server.wait_flushed());
    rt_errno rc = RT_NO_ERROR;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (cons != nullptr && std::chrono::steady_clock::now() < end) rc = victim->dispatch(50);
    EXPECT_EQ(RT_E_SHUTDOWN, rc);
    EXPECT_EQ(1u, events.size());
}

// A callback that destroys the consumer and then throws: the exception reaches the caller of
// dispatch, which deletes the implementation itself (the sanitizer build checks for leaks).
TEST_F(E2E, DeleteFromInsideCallbackThenThrow) {
    ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
    subscribe("IBM");
    ASSERT_TRUE(server.wait_requests(1));
    RT_Consumer* victim = cons;
    on_msg = [&](int, const RT_Message*) {
        delete victim;
        cons = nullptr;
        throw std::runtime_error("application");
    };
    server.send_response(
        FakeFeedServer::response(server.requests()[0].req.tag, "IBM", {{100, "1"}}));
    bool thrown = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (cons != nullptr && std::chrono::steady_clock::now() < end) {
        try {
            victim->dispatch(50);
        } catch (const std::runtime_error&) {
            thrown = true;
        }
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(nullptr, cons);
}

// The connection thread's hooks in the order they ran. The notification hook throws while
// throws_left is above 0; the thread-end hook is slowed.
struct HookLog {
    std::mutex m;
    std::vector<std::string> calls;
    int throws_left = 0;  // connection thread only

    void add(const char* what) {
        std::lock_guard<std::mutex> g(m);
        calls.emplace_back(what);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(m);
        return calls;
    }
    static void notify(void* closure) {
        auto* self = static_cast<HookLog*>(closure);
        self->add("notify");
        if (self->throws_left-- > 0) throw std::runtime_error("hook");
    }
    static void start(void* closure) { static_cast<HookLog*>(closure)->add("start"); }
    static void end(void* closure) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        static_cast<HookLog*>(closure)->add("end");
    }
};

size_t count_of(const std::vector<std::string>& v, const std::string& what) {
    return static_cast<size_t>(std::count(v.begin(), v.end(), what));
}

// An exception that ends the connection thread (from the login builder, or from the
// application's notification hook) is reported as "DISCONNECTED" with a code, the link is
// closed, the thread-end hook runs once and last, as after any thread end, and a later connect
// works.
TEST_F(E2E, ConnectionThreadEndedByAnExceptionIsReported) {
    struct Case {
        const char* what;
        bool from_hook;
    } cases[] = {{"login builder", false}, {"notification hook", true}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        ctrl.clear();
        HookLog hooks;
        hooks.throws_left = cs.from_hook ? 1 : 0;
        cons->set_notify_function(&HookLog::notify, &hooks, &HookLog::start, &HookLog::end,
                                  nullptr);
        if (!cs.from_hook) {
            detail::connection_seams().build_login = [](ConsumerConnection&, const RT_Message&,
                                                        RT_RequestRep*) -> int {
                throw std::runtime_error("builder");
            };
        }
        rt_errno code = RT_NO_ERROR;
        std::string text;
        on_ctrl = [&](bool, const RT_Message* m) {
            if (std::string(m->get_key()) != "DISCONNECTED") return;
            code = m->get_error();
            text = m->get_error_description();
        };
        const int sessions = server.accepted();
        ASSERT_EQ(RT_NO_ERROR, cons->connect(true, VER, PLAT));
        ASSERT_TRUE(pump([&] { return saw_ctrl("DISCONNECTED"); }));
        EXPECT_EQ(RT_E_UNKNOWN, code);
        EXPECT_EQ("Connection thread ended by an exception", text);
        EXPECT_FALSE(cons->is_connected());
        ASSERT_TRUE(server.wait_accepted(sessions + 1));
        EXPECT_TRUE(server.wait_closed(sessions + 1));
        ASSERT_TRUE(pump([&] { return count_of(hooks.snapshot(), "end") > 0; }));

        detail::connection_seams().build_login = m_saved.build_login;
        cons->set_notify_function(nullptr, nullptr, nullptr, nullptr, nullptr);
        on_ctrl = nullptr;
        ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
        EXPECT_TRUE(cons->is_connected());
        ASSERT_EQ(RT_NO_ERROR, cons->disconnect(false));

        const std::vector<std::string> calls = hooks.snapshot();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ("start", calls.front());
        EXPECT_EQ(1u, count_of(calls, "start"));
        EXPECT_EQ(1u, count_of(calls, "end"));
        EXPECT_EQ("end", calls.back());  // any notification of the report came before it
        EXPECT_GE(count_of(calls, "notify"), 1u);
    }
}

// Notes when a poll without a time limit starts on the watched socket.
std::atomic<int> g_watched_fd{-1};
std::atomic<bool> g_waiting_on_watched{false};

int poll_noting_endless_wait(pollfd* fds, nfds_t n, int timeout_ms) {
    if (n == 1 && timeout_ms < 0 && fds[0].fd == g_watched_fd.load()) g_waiting_on_watched = true;
    return ::poll(fds, n, timeout_ms);
}

// The delete comes only once the other thread waits inside dispatch; deleting earlier would
// leave that thread calling into a freed consumer.
TEST_F(E2E, DeleteFromAnotherThreadWakesUnlimitedDispatch) {
    struct PollSeamGuard {
        NetSeams saved = net_seams();
        ~PollSeamGuard() { net_seams() = saved; }
    } seam_guard;
    g_watched_fd = -1;
    g_waiting_on_watched = false;
    net_seams().poll = &poll_noting_endless_wait;  // before any library thread runs
    ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
    cons->dispatch(0);
    sys_socket_t notify_fd = SYS_INVALID_SOCKET;
    ASSERT_EQ(RT_NO_ERROR, cons->get_notify_socket(&notify_fd));
    g_watched_fd = static_cast<int>(notify_fd);
    std::atomic<int> rc{1};
    RT_Consumer* victim = cons;
    std::thread t([&] { rc = victim->dispatch(-1); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_waiting_on_watched && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    EXPECT_TRUE(g_waiting_on_watched.load());
    delete cons;
    cons = nullptr;
    t.join();
    EXPECT_EQ(RT_E_SHUTDOWN, rc.load());
}

TEST_F(E2E, ConnectOnOpenConsumerDiscardsSubscriptions) {
    ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
    subscribe("IBM");
    subscribe("MSFT");
    ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
    EXPECT_EQ(RT_E_INVAL, cons->cancel(2, nullptr));
    EXPECT_EQ(1, subscribe("ORCL"));
}

TEST_F(E2E, DisconnectKeepingRegistrationsPostsDisconnected) {
    ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
    subscribe("IBM");
    rt_errno code = RT_NO_ERROR;
    std::string text;
    on_ctrl = [&](bool, const RT_Message* m) {
        code = m->get_error();
        text = m->get_error_description();
    };
    EXPECT_EQ(RT_NO_ERROR, cons->disconnect(true));
    unsigned int n = 0;
    EXPECT_EQ(1u, cons->num_tags(&n));
    // Not open any more: dispatch refuses, the message waits for the next connect.
    EXPECT_EQ(RT_E_SHUTDOWN, cons->dispatch(0));
    ASSERT_EQ(RT_NO_ERROR, cons->connect(true, VER, PLAT));
    ASSERT_TRUE(pump([&] { return saw_ctrl("DISCONNECTED"); }));
    EXPECT_EQ(RT_E_SHUTDOWN, code);
    EXPECT_EQ("disconnect() called", text);
    ASSERT_TRUE(pump([&] { return cons->is_connected(); }));
}

// The notification hook is told of the "DISCONNECTED" that disconnect(true) queues, on the
// thread that calls it and within the call; disconnect(false) queues nothing and calls no hook.
TEST_F(E2E, DisconnectKeepingRegistrationsRunsTheHookOnTheCallersThread) {
    struct Seen {
        std::thread::id caller;
        std::atomic<int> on_caller{0};
    };
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "keeping registrations" : "dropping registrations");
        Seen seen;
        seen.caller = std::this_thread::get_id();
        cons->set_notify_function(
            [](void* closure) {
                Seen* s = static_cast<Seen*>(closure);
                if (std::this_thread::get_id() == s->caller) s->on_caller.fetch_add(1);
            },
            &seen, nullptr, nullptr, nullptr);
        ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
        subscribe("IBM");
        EXPECT_EQ(0, seen.on_caller.load());
        EXPECT_EQ(RT_NO_ERROR, cons->disconnect(keep));
        EXPECT_EQ(keep ? 1 : 0, seen.on_caller.load());
        EXPECT_EQ(keep ? 1u : 0u, cons->message_queue_size());
        cons->set_notify_function(nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

TEST_F(E2E, DropAndDestroyInTheSameCallbackLeavesNothingBehind) {
    ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
    subscribe("IBM");
    ASSERT_TRUE(server.wait_requests(1));
    RT_Consumer* victim = cons;
    on_msg = [&](int, const RT_Message*) {
        victim->disconnect(false);  // the stream leaves the tables while its callback runs
        delete victim;
        cons = nullptr;
    };
    server.send_response(
        FakeFeedServer::response(server.requests()[0].req.tag, "IBM", {{100, "1"}}));
    rt_errno rc = RT_NO_ERROR;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (cons != nullptr && std::chrono::steady_clock::now() < end) rc = victim->dispatch(50);
    EXPECT_EQ(RT_E_SHUTDOWN, rc);  // the leak check of the sanitizer build covers the stream
}

// Answers of one link, the server's RECONNECT and the login of the next link all wait in the
// queue when dispatch runs. The merge of the two answers must not send its cancel on the newer
// link, and the tag of that cancel must not be handed out there while a closing can still come.
TEST_F(E2E, DecisionsAboutAnEarlierLinkStayOffTheNext) {
    auto script = server.script();
    script.answer_cancels = true;
    server.set_script(script);
    std::atomic<bool> auto_answer{true};
    std::atomic<int> value{1};
    server.on_request([&](FakeFeedServer& s, const ReceivedRequest& r) {
        if (auto_answer && r.req.type == wire::kReqWatch)
            s.send_response(FakeFeedServer::response(r.req.tag, r.req.key,
                                                     {{100, std::to_string(value.load())}}),
                            r.session);
    });
    ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
    const int a = subscribe("S0");
    const int b = subscribe("S0");
    unsigned int srv_n = 0;
    // Both answered, merged, the second server tag cancelled and closed: one stream, two clients.
    ASSERT_TRUE(pump([&] {
        cons->num_tags(&srv_n);
        return events.size() == 2 && srv_n == 1;
    }));

    // Link 2: the stream is requested again for each client (a split off on a tag of its own).
    auto_answer = false;
    server.clear_received();
    ctrl.clear();
    server.drop();
    ASSERT_TRUE(pump([&] { return saw_ctrl("CONNECTED"); }));
    ASSERT_TRUE(server.wait_requests(2));
    const auto link2 = server.requests();
    ASSERT_EQ(2u, link2.size());
    ASSERT_NE(link2[0].req.tag, link2[1].req.tag);

    // Both answers, then RECONNECT; link 3 logs in before the application dispatches again.
    value = 2;
    for (const auto& r : link2)
        server.send_response(FakeFeedServer::response(r.req.tag, "S0", {{100, "2"}}), r.session);
    server.send_control(FakeFeedServer::reconnect(0), link2[0].session);
    ASSERT_TRUE(server.wait_logins(3));
    auto_answer = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (cons->message_queue_size() < 5 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(5u, cons->message_queue_size());  // 2 answers, RECONNECTING, DISCONNECTED, CONNECTED

    ASSERT_TRUE(pump([&] {
        cons->num_tags(&srv_n);
        return saw_ctrl("CONNECTED") && cons->is_connected() && srv_n == 1 &&
               server.open_streams().size() == 1;
    }));
    const int link3 = server.latest_session();
    bool first = true;
    for (const auto& r : server.requests()) {
        if (r.session != link3) continue;
        if (first) {
            EXPECT_EQ(wire::kReqWatch, r.req.type) << "first request on link 3";
        }
        first = false;
    }
    EXPECT_FALSE(first);

    for (const auto& st : server.open_streams())
        server.send_response(FakeFeedServer::update(st.first, st.second, {{100, "4"}}));
    auto live = [&](int tag) {
        RT_Record r;
        return cons->get_record(tag, r, nullptr) == RT_NO_ERROR && !r.is_stale() &&
               r.get(100).to_string() == "4";
    };
    ASSERT_TRUE(pump([&] { return live(a) && live(b); }));
    std::map<int, Event> last;
    for (const auto& e : events) last[e.tag] = e;
    for (int t : {a, b}) {
        EXPECT_EQ("4", last[t].rec_100) << t;
        EXPECT_EQ(0, last[t].flags & (RT_Message::MSG_CLOSED | RT_Message::MSG_STALE)) << t;
    }
}

// A message of the server with tag 0 whose key reads as "CONNECTED" (the whole name or a prefix
// of it) moves the consumer to no newer link. Sent in the middle of a session and followed by an
// update for a tag no stream uses and the loss of the link, all dispatched only once the next
// link has logged in: the cancel answering that update is still decided for the old link and
// never reaches the new one, which gets the stream's request, and a stray tag's cancel of its
// own.
class E2EServerConnected : public E2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(E2EServerConnected, MovesNoLink) {
    ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
    subscribe("IBM");
    ASSERT_TRUE(server.wait_requests(1));
    server.send_response(FakeFeedServer::response(server.requests()[0].req.tag, "IBM", {}));
    ASSERT_TRUE(pump([&] { return events.size() == 1; }));
    server.clear_received();
    constexpr int32_t kStrayOld = 777, kStrayNew = 778;
    ASSERT_TRUE(server.send_response(FakeFeedServer::update(0, GetParam(), {})));
    ASSERT_TRUE(server.send_response(FakeFeedServer::update(kStrayOld, "X", {{100, "1"}})));
    server.drop(0, FakeFeedServer::Drop::kAfterOutput);
    ASSERT_TRUE(server.wait_logins(2));
    // The server's message, the stray update, "DISCONNECTED" and the login's "CONNECTED".
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (cons->message_queue_size() < 4 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(4u, cons->message_queue_size());

    const int link2 = server.latest_session();
    auto on_link2 = [&](uint8_t type, int32_t tag, const std::string& key) {
        for (const auto& r : server.requests())
            if (r.session == link2 && r.req.type == type &&
                (type == wire::kReqCancel ? r.req.tag == tag : r.req.key == key))
                return true;
        return false;
    };
    ASSERT_TRUE(pump([&] { return on_link2(wire::kReqWatch, 0, "IBM"); }));
    ASSERT_TRUE(server.send_response(FakeFeedServer::update(kStrayNew, "Y", {{100, "1"}})));
    ASSERT_TRUE(pump([&] { return on_link2(wire::kReqCancel, kStrayNew, ""); }));
    EXPECT_FALSE(on_link2(wire::kReqCancel, kStrayOld, ""))
        << "a decision about the old link went out on the new one";
    EXPECT_TRUE(cons->is_connected());
}

INSTANTIATE_TEST_SUITE_P(Keys, E2EServerConnected, ::testing::Values("CONNECTED", "CONN"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param);
                         });

// Publishing with the link dropped after every round; every record has two clients, so each
// recovery splits and merges streams. Every client ends live with the server's last value.
struct StormCase {
    const char* name;
    int callback_sleep_us;  // slows the dispatching thread, so answers of several links pile up
};

class Storm : public E2E, public ::testing::WithParamInterface<StormCase> {};

TEST_P(Storm, ReconnectStorm) {
    const int kRecords = 20;
    const int kRounds = 300;
    auto script = server.script();
    script.answer_cancels = true;
    server.set_script(script);
    std::mutex mu;
    std::map<std::string, int> current;  // the server's value of each record
    server.on_request([&](FakeFeedServer& s, const ReceivedRequest& r) {
        if (r.req.type != wire::kReqWatch) return;
        int v;
        {
            std::lock_guard<std::mutex> lk(mu);
            v = current[r.req.key];
        }
        s.send_response(FakeFeedServer::response(r.req.tag, r.req.key, {{100, std::to_string(v)}}),
                        r.session);
    });
    const int sleep_us = GetParam().callback_sleep_us;
    if (sleep_us > 0)
        on_msg = [sleep_us](int, const RT_Message*) {
            std::this_thread::sleep_for(std::chrono::microseconds(sleep_us));
        };
    // A "second" of the protocol is 1 ms: the next pass 15 ms after a drop, a handshake allowed
    // 60 ms (a slow one is simply tried again, hence the asynchronous connect). Set before any
    // connection thread runs.
    detail::connection_seams().ms_per_second = 1;
    ASSERT_EQ(RT_NO_ERROR, cons->connect(true, VER, PLAT));
    ASSERT_TRUE(pump([&] { return cons->is_connected(); }));
    std::map<int, std::string> key_of_tag;
    for (int i = 0; i < kRecords; ++i) {
        const std::string key = "R" + std::to_string(i);
        key_of_tag[subscribe(key)] = key;
        key_of_tag[subscribe(key)] = key;
    }
    // Every client live (not stale) with the value of the given round, one stream per record.
    auto all_live = [&](int round) {
        for (const auto& kt : key_of_tag) {
            RT_Record r;
            if (cons->get_record(kt.first, r, nullptr) != RT_NO_ERROR || r.is_stale() ||
                r.get(100).to_string() != std::to_string(round))
                return false;
        }
        unsigned int srv_n = 0;
        cons->num_tags(&srv_n);
        return srv_n == static_cast<unsigned>(kRecords);
    };
    ASSERT_TRUE(pump([&] { return all_live(0); }));
    // The server publishes and drops on its own thread while this one dispatches: drops land
    // at any point of the recovery (during the login, the re-requests or the responses).
    std::atomic<bool> publisher_done{false};
    std::atomic<int> rounds{0};
    std::thread publisher([&] {
        for (int round = 1; round <= kRounds; ++round) {
            {
                std::lock_guard<std::mutex> lk(mu);
                for (auto& kt : key_of_tag) current[kt.second] = round;
            }
            const int session = server.latest_session();
            for (const auto& st : server.open_streams(session))
                server.send_response(
                    FakeFeedServer::update(st.first, st.second, {{100, std::to_string(round)}}),
                    session);
            server.drop(session, FakeFeedServer::Drop::kAfterOutput);
            if (!server.wait_logins(round + 1)) break;
            rounds = round;
        }
        publisher_done = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!publisher_done && std::chrono::steady_clock::now() < end) cons->dispatch(20);
    publisher.join();
    ASSERT_EQ(kRounds, rounds.load());
    ASSERT_TRUE(pump([&] { return cons->is_connected() && all_live(kRounds); }, nullptr,
                     std::chrono::seconds(30)));
    std::map<int, Event> last;
    for (const auto& e : events) last[e.tag] = e;
    for (const auto& kt : key_of_tag) {
        RT_Record r;
        ASSERT_EQ(RT_NO_ERROR, cons->get_record(kt.first, r, nullptr));
        EXPECT_EQ(std::to_string(kRounds), r.get(100).to_string()) << kt.second;
        EXPECT_EQ(std::to_string(kRounds), last[kt.first].rec_100) << kt.second;
        EXPECT_EQ(0, last[kt.first].flags & (RT_Message::MSG_CLOSED | RT_Message::MSG_STALE))
            << kt.second;
    }
    unsigned int srv_n = 0;
    EXPECT_EQ(static_cast<unsigned>(2 * kRecords), cons->num_tags(&srv_n));
    EXPECT_EQ(static_cast<unsigned>(kRecords), srv_n);
    // Each client holds at most one stream at a time: the table never grows beyond that.
    RT_ConsumerImpl& impl = *detail::impl_of(*cons);
    ScopedLock<RT_ConsumerImpl> guard(impl);
    EXPECT_LE(impl.srv_subs.size(), static_cast<size_t>(2 * kRecords + 1));
}

INSTANTIATE_TEST_SUITE_P(Dispatch, Storm,
                         ::testing::Values(StormCase{"Idle", 0}, StormCase{"SlowCallbacks", 300}),
                         [](const ::testing::TestParamInfo<StormCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
