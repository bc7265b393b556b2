// Every kind of log line that a server or a caller can repeat at will: a flood of each writes
// at most the capped number of lines, each of a bounded size, and the count of the rest comes out
// in one closing line. The lines come from where they come from in use: the fake feed server for
// a server's, the public interface for the application's, real datagrams for the control bus.
#include "support/fake_feed_server.h"
#include "support/log_capture.h"
#include "vorn/Logger.h"
#include "vorn/PostOffice.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/LogCap.h"
#include "vorn/private/PostOfficeImpl.h"
#include "vorn/sys/networking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace KVR;
using vorn_test::FakeFeedServer;
using vorn_test::LogCapture;

namespace {

constexpr size_t kCap = detail::LOG_CAP_LINES;
// A line, continuation lines included, stays well under this.
constexpr size_t kEntryMax = 4096;

// The log as entries: a header line and the lines that continue it.
std::vector<std::string> entries(const std::string& text) {
    static const char* const heads[] = {"INFO ", "DEBUG", "WARN ", "WARN[", "ERROR", "PANIC"};
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        bool head = out.empty();
        for (const char* h : heads) head = head || line.compare(0, 5, h) == 0;
        if (head)
            out.push_back(line);
        else
            out.back() += "\n" + line;
    }
    return out;
}

size_t count_with(const std::vector<std::string>& es, const std::string& needle) {
    size_t n = 0;
    for (const std::string& e : es)
        if (e.find(needle) != std::string::npos) ++n;
    return n;
}

// A consumer logged in to the fake feed server, with one stream open when a key is given.
struct Feed {
    FakeFeedServer server;
    std::unique_ptr<RT_Consumer> cons{new RT_Consumer("/nonexistent/vorn-test.cfg")};
    std::atomic<size_t> delivered{0};

    static void on_msg(int, const RT_Message*, const RT_Record*, void* closure) {
        ++static_cast<Feed*>(closure)->delivered;
    }
    bool connect() {
        const std::string info = "demo:demo@127.0.0.1:" + std::to_string(server.port());
        return cons->set_connection_info(info.c_str()) == RT_NO_ERROR &&
               cons->connect(false, "2.5", "gcc4_x86_linux64") == RT_NO_ERROR;
    }
    // Subscribes key; returns the server's tag of the stream (0 on failure).
    int32_t subscribe(const std::string& key, int* client_tag = nullptr) {
        int tag = 0;
        const size_t before = server.requests().size();
        if (cons->request(RT_Request("DEMO", key.c_str()), &Feed::on_msg, this, &tag) !=
                RT_NO_ERROR ||
            !server.wait_requests(before + 1))
            return 0;
        if (client_tag != nullptr) *client_tag = tag;
        return server.requests().back().req.tag;
    }
    bool pump_until(size_t n) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (delivered < n && std::chrono::steady_clock::now() < end) cons->dispatch(50);
        return delivered >= n;
    }
    // Drains what arrived for tags the consumer does not know (no callback to count).
    void pump_for(std::chrono::milliseconds ms) {
        const auto end = std::chrono::steady_clock::now() + ms;
        while (std::chrono::steady_clock::now() < end) cons->dispatch(20);
    }
};

using Fields = std::vector<std::pair<uint16_t, std::string>>;

// n fields of 255 bytes from id first on.
Fields fields(uint16_t first, int n) {
    Fields out;
    for (int i = 0; i < n; ++i)
        out.emplace_back(static_cast<uint16_t>(first + i), std::string(255, 'v'));
    return out;
}

// Each flood returns how many times the kind's line was due (a bound from below when lost
// datagrams can make it fewer than were sent) and ends with the closing line written: the
// consumer destroyed, or the log closed.
struct Flooded {
    size_t due;
    bool exact;
};

// A stream on "K" opened with first, then n updates with key and fields.
Flooded update_flood(const Fields& first, size_t n, const std::string& key, const Fields& update) {
    Feed f;
    EXPECT_TRUE(f.connect());
    const int32_t tag = f.subscribe("K");
    f.server.send_response(FakeFeedServer::response(tag, "K", first));
    EXPECT_TRUE(f.pump_until(1));
    for (size_t i = 0; i < n; ++i) f.server.send_response(FakeFeedServer::update(tag, key, update));
    EXPECT_TRUE(f.pump_until(1 + n));
    f.cons.reset();
    return {n, true};
}

Flooded update_key_flood() {
    return update_flood({{10, "1"}}, 2000, std::string(300, 'W'), {{10, "2"}});
}

// A record of 200 fields and updates that each bring 60 more: every update is refused the
// widening, and the line carries the whole record and the whole message.
Flooded expansion_flood() { return update_flood(fields(1, 200), 100, "K", fields(1001, 60)); }

// Messages of 254 full fields for a tag the consumer never handed out.
Flooded bad_tag_flood() {
    Feed f;
    EXPECT_TRUE(f.connect());
    const size_t n = 100;
    for (size_t i = 0; i < n; ++i)
        f.server.send_response(FakeFeedServer::update(999, "B", fields(1, 254)));
    // The consumer answers each with a cancel: all of them have been handled once all arrived.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (f.server.requests().size() < n && std::chrono::steady_clock::now() < end)
        f.pump_for(std::chrono::milliseconds(20));
    EXPECT_EQ(n, f.server.requests().size());
    f.cons.reset();
    return {n, true};
}

// get_record before the stream's first image, and on a bulk master's tag.
Flooded get_record_flood(bool master) {
    Feed f;
    EXPECT_TRUE(f.connect());
    int tag = 0;
    if (master) {
        std::vector<int> tags;
        EXPECT_EQ(RT_NO_ERROR, f.cons->request(RT_Request("DEMO", "A,B"), &Feed::on_msg, &f, tags));
        EXPECT_EQ(3u, tags.size());
        tag = tags.empty() ? 0 : tags[0];
    } else {
        EXPECT_NE(0, f.subscribe(std::string(300, 'Q'), &tag));
    }
    const size_t n = 10000;
    const RT_Record placeholder;
    size_t refused = 0;
    for (size_t i = 0; i < n; ++i) {
        const RT_Record* rec = &placeholder;
        void* closure = nullptr;
        if (f.cons->get_record(tag, &rec, &closure) == RT_E_NOT_FOUND && rec == nullptr &&
            closure == &f)
            ++refused;
    }
    EXPECT_EQ(n, refused);
    f.cons.reset();
    return {n, true};
}

// A tag never handed out, given to every call that checks it.
Flooded bad_client_tag_flood() {
    Feed f;
    const int tag = 12345;
    const size_t n = 1000;
    size_t refused = 0;
    for (size_t i = 0; i < n; ++i) {
        void* out = &f;
        const RT_Record* rec = nullptr;
        if (f.cons->get_record(tag, &rec, &out) == RT_E_INVAL && out == nullptr) ++refused;
        out = &f;
        if (f.cons->cancel(tag, &out) == RT_E_INVAL && out == nullptr) ++refused;
        out = &f;
        if (f.cons->update_cb(tag, &Feed::on_msg, &f, &out) == RT_E_INVAL && out == nullptr)
            ++refused;
    }
    EXPECT_EQ(3 * n, refused);
    f.cons.reset();
    return {3 * n, true};
}

std::atomic<size_t> g_bus_replies{0};

void on_bus_reply(unsigned, const std::string&, const std::string&, const std::string&, void*) {
    ++g_bus_replies;
}

// n datagrams sent by send over the bus, each answered with the subject answered; the answers
// come back over the bus too and say how many were handled.
Flooded bus_flood_by(const std::function<void()>& send, const std::string& answered, size_t n) {
    g_bus_replies = 0;
    unsigned sub = PostOffice::INVALID_SUBSCRIPTION_ID;
    EXPECT_EQ(0, PostOffice::subscribe("%REPLY.ACK." + answered, "", on_bus_reply, nullptr, &sub,
                                       true, true));
    for (size_t i = 0; i < n; ++i) {
        send();
        // One at a time, so the bus's socket never overflows.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (g_bus_replies < i + 1 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    PostOffice::unsubscribe(sub);
    Logger::close();
    return {g_bus_replies.load(), false};
}

// Datagrams to this process over the bus.
Flooded bus_flood(const std::string& subject, const std::string& body, size_t n) {
    return bus_flood_by([&] { EXPECT_EQ(0, PostOffice::post("", subject, body)); }, subject, n);
}

// Datagrams that draw no answer, each followed by a heartbeat to this process, whose answer says
// the datagram before it was handled.
Flooded unanswered_bus_flood(const std::function<void()>& send, size_t n) {
    return bus_flood_by(
        [&] {
            send();
            EXPECT_EQ(0, PostOffice::post("", "_HEARTBEAT", ""));
        },
        "_HEARTBEAT", n);
}

// Bytes that are no datagram of the bus, sent to it from its own socket.
Flooded malformed_bus_flood() {
    std::string junk(3000, 'x');
    return unanswered_bus_flood(
        [&] {
            // Open since the flood subscribed.
            const sys_socket_t sock = detail::post_office_socket();
            unsigned ip = 0;
            unsigned short port = 0;
            PostOffice::get_listen_address(&ip, &port);
            int sent = 0;
            EXPECT_EQ(0,
                      sys_sendto(sock, &junk[0], static_cast<int>(junk.size()), &sent, ip, port));
        },
        100);
}

// An internal subject this process does not know, whose answer (it echoes subject and body)
// does not fit one datagram.
Flooded oversized_answer_flood() {
    const std::string subject = "_" + std::string(2000, 'F');
    const std::string body(2800, 'b');
    return unanswered_bus_flood([&] { EXPECT_EQ(0, PostOffice::post("", subject, body)); }, 100);
}

// Commands with a long subject and body, which the logger echoes.
Flooded bus_command_flood() {
    return bus_flood("LOGGER.NOPE" + std::string(600, 'S'), std::string(4000, 'b'), 300);
}

TEST(RepeatedLines, EachKindIsCappedInCountAndLength) {
    const struct {
        const char* what;
        const char* marker;   // in every line of the kind, and in no other
        const char* closing;  // the closing line's text before " (<n> more not logged)"
        std::function<Flooded()> flood;
    } kinds[] = {
        {"update with another key", "differs from the stream's key K, tag:",
         "Update key differs from the stream's key", update_key_flood},
        {"refused record expansion", "Can not expand record, field_count exceeds 255",
         "Can not expand record", expansion_flood},
        {"message for an unknown tag", "NOT_POSSIBLE, investigate bad tag ASAP M:",
         "NOT_POSSIBLE, investigate bad tag ASAP", bad_tag_flood},
        {"get_record before the first image", "has not arrived, return NULL",
         "Record has not arrived", [] { return get_record_flood(false); }},
        {"get_record on a bulk master", "is local-only subscription, clnt sub:",
         "Record does not exist as the clnt sub is local-only subscription",
         [] { return get_record_flood(true); }},
        {"tag not in use", "Invalid client tag: 12345", "Invalid client tag", bad_client_tag_flood},
        {"command on the control bus", " reply ==>", "LOGGER command", bus_command_flood},
        // Each command sets 32 categories and writes a line for each.
        {"all debug categories from the bus", "Debug set for category: INIT", "LOGGER command",
         [] { return bus_flood("LOGGER.DEBUG_ALL", "", 100); }},
        // Bodies as long as leave room for the reply in one datagram.
        {"unknown debug category from the bus", "Invalid debug category: XXX", "LOGGER command",
         [] { return bus_flood("LOGGER.DEBUG", std::string(4500, 'x'), 100); }},
        {"debug filter from the bus", "Debug set for cat: TRACE filt: FFF", "LOGGER command",
         [] { return bus_flood("LOGGER.DEBUG", "trace " + std::string(4500, 'f'), 100); }},
        // One line per subscription for each request; this one names the flood's own.
        {"subject list from the bus", "PO:%REPLY.ACK._HELP", "PO: _HELP",
         [] { return bus_flood("_HELP", "", 100); }},
        {"unknown internal subject on the bus", "PO: Unknown internal message: _FOO,",
         "PO: Unknown internal message",
         [] { return bus_flood("_FOO", std::string(4500, 'b'), 100); }},
        // Two lines for each: the decoder's and the reader's.
        {"malformed datagram on the bus", "PostOfffice: decode msg: ", "PostOfffice: decode msg",
         malformed_bus_flood},
        {"malformed datagram on the bus", "PO: Bad packet from 127.0.0.1:", "PO: Bad packet",
         malformed_bus_flood},
        {"answer too large for a datagram",
         "Unable to write message of size:", "Unable to write message", oversized_answer_flood},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.what);
        LogCapture log(VORN_LOG_INFO);
        const Flooded f = k.flood();
        ASSERT_GT(f.due, kCap);
        const std::string text = log.fresh();
        const std::vector<std::string> es = entries(text);
        EXPECT_EQ(kCap, count_with(es, k.marker));
        size_t longest = 0;
        for (const std::string& e : es) longest = std::max(longest, e.size());
        EXPECT_LT(longest, kEntryMax);
        EXPECT_LT(text.size(), (kCap + 10) * kEntryMax);

        const std::string closing = std::string(k.closing) + " (";
        std::vector<size_t> counts;
        for (const std::string& e : es) {
            const size_t at = e.find(closing);
            if (at != std::string::npos && e.find(" more not logged)") != std::string::npos)
                counts.push_back(std::stoul(e.substr(at + closing.size())));
        }
        EXPECT_EQ(1u, counts.size());
        if (counts.size() != 1) continue;
        if (f.exact) {
            EXPECT_EQ(f.due - kCap, counts[0]);
        } else {
            EXPECT_GE(counts[0], f.due - kCap);
        }
    }
}

}  // namespace
