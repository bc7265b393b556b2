// A small live feed on top of the fake feed server: a few records with moving prices and one
// Level 2 book, for the example program and for end-to-end checks. Watches get a full response
// and then updates on every tick, snapshots a complete closing response, cancels a closing
// message; an unknown record or service is answered with a closing error. With a token service
// the initial message names an HTTPS token service on 127.0.0.1, whose certificate a CA made at
// start signs, so a client that trusts that CA logs in by token; the key-agreement login is
// offered either way.
#ifndef VORN_TEST_SUPPORT_DEMO_FEED_H
#define VORN_TEST_SUPPORT_DEMO_FEED_H

#include "support/fake_feed_server.h"
#include "support/test_pki.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn_test {

// Hex text of the given number of random bytes (a token, a password made at start).
std::string random_hex(size_t bytes);

struct DemoFeedOptions {
    uint16_t port = 0;      // 0: chosen by the kernel
    int tick_ms = 500;      // one round of updates per tick
    int drop_after_ms = 0;  // drop every link once, this long after the first login (0: never)
    // Order every logged-in link once to reconnect, this long after the first login (0: never),
    // or, when no link is logged in then, the next link that logs in; the order asks the client
    // to wait reconnect_delay_s seconds before its next attempt.
    int reconnect_after_ms = 0;
    int16_t reconnect_delay_s = 5;
    std::string service = "DEMO";
    std::string user = "demo";  // the key-agreement login the demo accepts
    std::string password = "demo";
    int prime_bytes = 128;
    unsigned seed = 1;  // price moves are pseudo-random from this seed
    bool token_service = false;
    // The token service's CA: one made earlier (so that clients that trust it keep trusting the
    // service across a restart), or empty for a new one.
    PemPair token_ca;
};

struct DemoTokenService;

class DemoFeed {
public:
    // Starts listening and ticking. Throws std::runtime_error when the port cannot be used.
    explicit DemoFeed(DemoFeedOptions opt = DemoFeedOptions());
    ~DemoFeed();
    DemoFeed(const DemoFeed&) = delete;
    DemoFeed& operator=(const DemoFeed&) = delete;

    uint16_t port() const { return m_server.port(); }
    // PEM of the CA that signs the token service's certificate; empty without a token service.
    std::string token_ca_pem() const;
    // Its private key, PEM (empty without a token service); for DemoFeedOptions::token_ca.
    std::string token_ca_key_pem() const;
    // A client's configuration file for this feed: RT_CONNECTION with the user and password
    // percent-encoded, and every '%' doubled against the reader's variable expansion.
    std::string client_settings() const;
    // Token requests answered so far (0 without a token service).
    int token_requests() const;
    FakeFeedServer& server() { return m_server; }
    // Keys published (the Level 2 book's key ends in ":L2").
    std::vector<std::string> keys() const;
    int drops() const { return m_drops.load(); }
    // RECONNECT orders sent.
    int reconnect_orders() const { return m_reconnects.load(); }
    // Live streams (session, tag) now open.
    size_t streams() const;
    void stop();

private:
    struct Quote {
        double last, bid, ask, prev_close;
        long volume;
        std::string name;
    };
    struct Row {
        std::string code, mm;
        bool bid;
        double price;
        long volume;
    };
    struct Stream {
        std::string key;
    };

    void on_request(const ReceivedRequest& r);
    void open_stream(int session, int32_t tag, const std::string& key, bool snapshot);
    void tick();
    void run();
    std::vector<std::pair<uint16_t, std::string>> quote_fields(const Quote& q, bool full) const;
    std::vector<std::pair<uint16_t, std::string>> row_fields(const Row& r, const char* type) const;

    DemoFeedOptions m_opt;
    std::unique_ptr<DemoTokenService> m_token;  // before m_server, whose script names it
    FakeFeedServer m_server;
    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    std::map<std::string, Quote> m_quotes;
    std::string m_book_key;
    std::vector<Row> m_book;
    std::map<std::pair<int, int32_t>, Stream> m_streams;
    uint64_t m_rng;
    long m_seq = 0;
    bool m_stop = false;
    bool m_dropped = false;
    bool m_reconnect_sent = false;
    std::atomic<int> m_drops{0};
    std::atomic<int> m_reconnects{0};
    std::thread m_ticker;
};

}  // namespace vorn_test

#endif
