// A program running against the demo feed server as the README runs it (settings and CA from the
// server's client directory, token login) rides through a restart of the server that keeps the
// directory's password and CA, and through a RECONNECT order the server sends. A restart that
// makes new credentials leaves the program down, which is what the kept files prevent, until it
// sets its servers again. Protocol seconds are shortened through the connection seam; callbacks
// may be slowed.
#include "support/demo_client_dir.h"
#include "support/demo_feed.h"
#include "support/log_capture.h"
#include "vorn/HttpClient2.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/private/ConsumerConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace vorn_test {
namespace {

using Clock = std::chrono::steady_clock;

struct App {
    std::map<int, bool> live;  // by tag: an update arrived since the record last went stale
    std::vector<std::string> events;
    // The slowed side: the control callback sleeps this long, the message callback a hundredth
    // of it (the demo sends about 100 updates a second, which dispatch must keep up with).
    int callback_sleep_ms = 0;
};

void on_message(int tag, const KVR::RT_Message* msg, const KVR::RT_Record* rec, void* closure) {
    App& app = *static_cast<App*>(closure);
    if (app.callback_sleep_ms > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(app.callback_sleep_ms * 10));
    if (msg->is_error() || msg->is_stale())
        app.live[tag] = false;
    else if (rec != nullptr && !rec->is_null())
        app.live[tag] = true;
}

void on_link(bool, const KVR::RT_Message* msg, void* closure) {
    App& app = *static_cast<App*>(closure);
    if (app.callback_sleep_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(app.callback_sleep_ms));
    app.events.push_back(msg->get_key());
}

bool all_live(const App& app) {
    for (const auto& e : app.live)
        if (!e.second) return false;
    return !app.live.empty();
}

class DemoRestart : public ::testing::Test {
protected:
    DemoRestart() {
        KVR::detail::connection_seams().ms_per_second = 50;  // passes 750 ms apart
    }
    ~DemoRestart() override {
        consumer.reset();
        KVR::HttpClient2::set_ca_file("");
        KVR::detail::connection_seams() = m_saved;
    }

    DemoFeedOptions options(const DemoClientFiles& earlier) const {
        DemoFeedOptions o;
        o.tick_ms = 20;
        o.token_service = true;
        o.password = earlier.password.empty() ? random_hex(12) : earlier.password;
        o.token_ca = earlier.token_ca;
        return o;
    }
    // Starts a server on the given port from what the client directory holds (kept) or afresh,
    // and writes the directory as the demo server program does.
    std::unique_ptr<DemoFeed> start(uint16_t port, bool keep) {
        DemoFeedOptions o = options(keep ? read_demo_client_dir(client_dir) : DemoClientFiles());
        o.port = port;
        std::unique_ptr<DemoFeed> feed(new DemoFeed(o));
        write_demo_client_dir(client_dir, *feed);
        return feed;
    }
    // The README's program: settings and CA from the directory, a synchronous connect, two
    // records.
    void run_program() {
        KVR::HttpClient2::set_ca_file(client_dir + "/token-ca.pem");
        const std::string cfg = client_dir + "/client.cfg";
        consumer.reset(new KVR::RT_Consumer(cfg.c_str()));
        consumer->set_connection_ctrl_cb(&on_link, &app, nullptr);
        ASSERT_EQ(KVR::RT_NO_ERROR, consumer->set_connection_info(("file:" + cfg).c_str()));
        ASSERT_EQ(KVR::RT_NO_ERROR, consumer->connect(false, "2.5", "gcc4_x86_linux64"))
            << log.text();
        for (const char* key : {"AAPL.O", "MSFT.O"}) {
            int tag = 0;
            ASSERT_EQ(KVR::RT_NO_ERROR,
                      consumer->request(KVR::RT_Request("DEMO", key), &on_message, &app, &tag));
            app.live[tag] = false;
        }
    }
    // Dispatches until done() holds or the time is up; the final state is what counts.
    template <typename Done>
    bool dispatch_until(Done done, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (!done() && Clock::now() < end) consumer->dispatch(20);
        return done();
    }
    size_t count(const std::string& key) const {
        size_t n = 0;
        for (const std::string& e : app.events) n += e == key;
        return n;
    }

    KVR::detail::ConnectionSeams m_saved = KVR::detail::connection_seams();
    LogCapture log{KVR::VORN_LOG_INFO};
    TempDir dir;
    const std::string client_dir = dir.file("demo");
    App app;
    std::unique_ptr<KVR::RT_Consumer> consumer;
};

struct RestartCase {
    const char* name;
    bool keep;  // the restart reads the directory back
    int callback_sleep_ms;
    bool set_again;  // after a restart with new credentials, the program sets its servers again
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class DemoRestartCases : public DemoRestart, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(DemoRestartCases, ProgramAcrossAServerRestart) {
    const RestartCase& c = GetParam();
    app.callback_sleep_ms = c.callback_sleep_ms;
    std::unique_ptr<DemoFeed> feed = start(0, false);
    const uint16_t port = feed->port();
    ASSERT_NO_FATAL_FAILURE(run_program());
    ASSERT_TRUE(dispatch_until([&] { return all_live(app); }, std::chrono::seconds(10)));
    const std::string password = read_demo_client_dir(client_dir).password;

    feed.reset();  // the server stops: the link drops
    ASSERT_TRUE(
        dispatch_until([&] { return count("DISCONNECTED") == 1; }, std::chrono::seconds(10)));
    feed = start(port, c.keep);
    EXPECT_EQ(c.keep, read_demo_client_dir(client_dir).password == password);

    if (c.keep) {
        EXPECT_TRUE(dispatch_until([&] { return all_live(app); }, std::chrono::seconds(15)))
            << log.text();
        EXPECT_EQ(1u, count("CONNECTED"));
        EXPECT_EQ(1, feed->token_requests());  // the kept CA is trusted: a token login again
        EXPECT_FALSE(log.contains("authentication failure")) << log.text();
    } else {
        // Several passes fail on the password; the application hears nothing more.
        EXPECT_FALSE(dispatch_until([&] { return all_live(app); }, std::chrono::seconds(3)));
        EXPECT_TRUE(log.contains("RT: authentication failure")) << log.text();
        EXPECT_EQ(0u, count("CONNECTED"));
        if (c.set_again) {
            // The next pass reads the new settings: no new connect needed.
            const std::string servers = "file:" + client_dir + "/client.cfg";
            ASSERT_EQ(KVR::RT_NO_ERROR, consumer->set_connection_info(servers.c_str()));
            EXPECT_TRUE(dispatch_until([&] { return all_live(app); }, std::chrono::seconds(15)))
                << log.text();
            EXPECT_EQ(1u, count("CONNECTED"));
        }
    }
    EXPECT_EQ(1u, count("DISCONNECTED"));
    EXPECT_EQ(KVR::RT_NO_ERROR, consumer->disconnect(false));
}

const RestartCase kRestartCases[] = {
    {"Kept", true, 0, false},
    {"KeptSlowCallbacks", true, 200, false},
    {"NewCredentials", false, 0, false},
    {"NewCredentialsSetAgain", false, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, DemoRestartCases, ::testing::ValuesIn(kRestartCases),
                         [](const ::testing::TestParamInfo<RestartCase>& i) {
                             return i.param.name;
                         });

// The order reaches the program as RECONNECTING, then DISCONNECTED; it connects again after the
// ordered delay and its records come back.
TEST_F(DemoRestart, ReconnectOrderShowsReconnectingAndRecovers) {
    for (int sleep_ms : {0, 200}) {
        SCOPED_TRACE(sleep_ms);
        app = App();
        app.callback_sleep_ms = sleep_ms;
        DemoFeedOptions o = options(DemoClientFiles());
        o.reconnect_after_ms = 300;
        o.reconnect_delay_s = 2;
        DemoFeed feed(o);
        write_demo_client_dir(client_dir, feed);
        ASSERT_NO_FATAL_FAILURE(run_program());
        ASSERT_TRUE(dispatch_until([&] { return count("CONNECTED") == 1 && all_live(app); },
                                   std::chrono::seconds(15)))
            << log.text();
        EXPECT_EQ(1, feed.reconnect_orders());
        const std::vector<std::string> want = {"RECONNECTING", "DISCONNECTED", "CONNECTED"};
        EXPECT_EQ(want, app.events);
        EXPECT_EQ(2, feed.server().logins());
        consumer.reset();
    }
}

}  // namespace
}  // namespace vorn_test
