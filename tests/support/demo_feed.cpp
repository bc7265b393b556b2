/*
 * Runs a small market-data feed on a FakeFeedServer: three quote records and one ten-row depth
 * book, optionally with an HTTPS token login service whose CA is made here or reused. The
 * constructor seeds the data, hooks on_request into the server and starts a ticker thread running
 * run(). on_request and run share m_quotes, m_book, m_streams, the sequence and the counters under
 * m_mu. Each tick moves prices with a seeded generator and sends an update to every open stream.
 * run also sends the one-time RECONNECT order and makes the one-time drop. stop() ends the ticker
 * before it stops the server.
 */
#include "support/demo_feed.h"

#include "support/otp_services.h"
#include "support/peer_stream.h"
#include "support/test_pki.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace vorn_test {

// The token service: a CA made here, a loopback certificate it signs, and the fake login
// services answering the token path for the demo's user and password with a token made here.
struct DemoTokenService {
    // An empty cert_pem means there is no earlier CA, so a new one is made; otherwise the given
    // pair is loaded.
    explicit DemoTokenService(const PemPair& existing)
        : ca(existing.cert_pem.empty() ? TestCa("vorn demo feed CA") : TestCa(existing)) {}
    TestCa ca;
    // The loopback certificate is issued by ca, which is declared, and so built, just before it.
    // services is built last, from this tls.
    TlsServerConfig tls{ca.issue_loopback()};
    FakeLoginServices services{tls};
};

namespace {

// Field ids the demo publishes.
constexpr uint16_t kMsgType = 1, kSequence = 2, kBid = 100, kBidVol = 104, kAsk = 200,
                   kAskVol = 204, kLast = 300, kLastTime = 302, kLastChg = 390, kOrderCode = 520,
                   kMarketMaker = 523, kCumVol = 601, kPrevClose = 610, kDescription = 2029;

std::string price(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", v);
    return b;
}

std::string clock_text() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char b[16];
    std::strftime(b, sizeof b, "%H:%M:%S", &tm);
    return b;
}

std::unique_ptr<DemoTokenService> make_token_service(const DemoFeedOptions& o) {
    if (!o.token_service) return nullptr;
    std::unique_ptr<DemoTokenService> t(new DemoTokenService(o.token_ca));
    std::lock_guard<std::mutex> lk(t->services.mutex());
    // A user "demo-42" gives user demo and serial 42. With no '-', substr takes the whole name and
    // the serial is empty.
    const size_t dash = o.user.find('-');
    t->services.user = o.user.substr(0, dash);
    t->services.serial = dash == std::string::npos ? std::string() : o.user.substr(dash + 1);
    t->services.password = o.password;
    // A fresh token of 48 hex characters at each start.
    t->services.token = random_hex(24);
    return t;
}

HandshakeScript demo_script(const DemoFeedOptions& o, DemoTokenService* token) {
    HandshakeScript s;
    if (token != nullptr) {
        // Host and token are read under the same services mutex that make_token_service filled
        // them under.
        std::lock_guard<std::mutex> lk(token->services.mutex());
        s.auth_host = token->services.host();
        s.tokens = {token->services.token};
    }
    s.prime_bytes = o.prime_bytes;
    s.user = o.user;
    s.password = o.password;
    s.services = {o.service};
    s.default_service = o.service;
    return s;
}

// Splits on commas and trims spaces and tabs: " A , B" gives {"A", "B"}, "A,,B" keeps an empty
// middle key, and "" gives one empty key.
std::vector<std::string> split_symbols(const std::string& key) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t comma = key.find(',', start);
        std::string s =
            key.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
        out.push_back(b == std::string::npos ? std::string() : s.substr(b, e - b + 1));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

}  // namespace

// Each byte becomes two lowercase hex digits, high nibble first, so 0x3c gives "3c" and the result
// has 2 * bytes characters.
std::string random_hex(size_t bytes) {
    std::vector<unsigned char> b(bytes);
    // RAND_bytes returns 1 only on success; any other result throws.
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        throw std::runtime_error("no random bytes");
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

DemoFeed::DemoFeed(DemoFeedOptions opt)
    : m_opt(std::move(opt)),
      m_token(make_token_service(m_opt)),
      m_server(demo_script(m_opt, m_token.get()), m_opt.port),
      m_rng(m_opt.seed * 2654435761u + 1) {
    m_quotes["AAPL.O"] = {189.50, 189.48, 189.52, 188.00, 1000000, "Apple Inc"};
    m_quotes["MSFT.O"] = {411.20, 411.15, 411.25, 409.90, 800000, "Microsoft Corp"};
    m_quotes["VOD.L"] = {72.40, 72.38, 72.42, 72.10, 5000000, "Vodafone Group"};
    m_book_key = "VOD.L:L2";
    // Five bid rows, B1..B5, go down from 72.38 in steps of 0.01 with volumes 1000..5000. Five ask
    // rows, A1..A5, go up from 72.42 with volumes 1500..7500. MM1..MM5 bid and MM6..MM10 ask.
    for (int i = 0; i < 5; ++i) {
        m_book.push_back({"B" + std::to_string(i + 1), "MM" + std::to_string(i + 1), true,
                          72.38 - 0.01 * i, 1000L * (i + 1)});
        m_book.push_back({"A" + std::to_string(i + 1), "MM" + std::to_string(i + 6), false,
                          72.42 + 0.01 * i, 1500L * (i + 1)});
    }
    // on_request takes m_mu itself, so requests and ticks never interleave.
    m_server.on_request([this](FakeFeedServer&, const ReceivedRequest& r) { on_request(r); });
    // The ticker starts last, once the data and the request hook are in place.
    m_ticker = std::thread([this] { run(); });
}

DemoFeed::~DemoFeed() { stop(); }

// m_stop is set under the lock so run's wait predicate sees it. The joinable check lets the
// destructor call stop again after an explicit stop.
void DemoFeed::stop() {
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_ticker.joinable()) m_ticker.join();
    m_server.stop();
}

std::string DemoFeed::token_ca_pem() const { return m_token ? m_token->ca.cert_pem() : ""; }

std::string DemoFeed::token_ca_key_pem() const { return m_token ? m_token->ca.key_pem() : ""; }

std::string DemoFeed::client_settings() const {
    // Unreserved characters stay; the rest would be connection-string syntax ('@', ':', '|',
    // '/', '%'...) and is written "%%XX": the reader turns "%%" into '%', the parser "%XX" into
    // the byte.
    auto escape = [](const std::string& s) {
        // For example, a password "a b" is written a%%20b, and '@' becomes %%40.
        std::string out;
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                out += static_cast<char>(c);
            } else {
                char b[8];
                std::snprintf(b, sizeof b, "%%%%%02X", c);
                out += b;
            }
        }
        return out;
    };
    // The user name is written as given: its first '-' starts the serial.
    return "// A client's settings for the demo feed server (written at its start).\n"
           "RT_CONNECTION = \"" +
           escape(m_opt.user) + ":" + escape(m_opt.password) +
           "@127.0.0.1:" + std::to_string(port()) + "\"\n";
}

// Counts only getToken calls among all requests the fake services saw; gives 0 without a token
// service.
int DemoFeed::token_requests() const {
    if (!m_token) return 0;
    int n = 0;
    for (const auto& r : m_token->services.requests())
        if (r.target == "/DataFeedTokenAuth/getToken") ++n;
    return n;
}

// Lists the quote keys, then the book key last.
std::vector<std::string> DemoFeed::keys() const {
    std::lock_guard<std::mutex> lk(m_mu);
    std::vector<std::string> out;
    for (const auto& q : m_quotes) out.push_back(q.first);
    out.push_back(m_book_key);
    return out;
}

size_t DemoFeed::streams() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_streams.size();
}

// The full set adds previous close and description for the opening response; ticks send the short
// set. LastChg is last minus prev_close, so a last of 189.50 and a previous close of 188.00 give
// "1.50".
std::vector<std::pair<uint16_t, std::string>> DemoFeed::quote_fields(const Quote& q,
                                                                     bool full) const {
    std::vector<std::pair<uint16_t, std::string>> f = {{kBid, price(q.bid)},
                                                       {kAsk, price(q.ask)},
                                                       {kLast, price(q.last)},
                                                       {kLastChg, price(q.last - q.prev_close)},
                                                       {kCumVol, std::to_string(q.volume)},
                                                       {kLastTime, clock_text()}};
    if (full) {
        f.push_back({kPrevClose, price(q.prev_close)});
        f.push_back({kDescription, q.name});
    }
    return f;
}

std::vector<std::pair<uint16_t, std::string>> DemoFeed::row_fields(const Row& r,
                                                                   const char* type) const {
    // The sequence field carries m_seq, the tick count, so rows sent when a book opens share the
    // current tick's number.
    std::vector<std::pair<uint16_t, std::string>> f = {{kMsgType, type},
                                                       {kSequence, std::to_string(m_seq)},
                                                       {kOrderCode, r.code},
                                                       {kMarketMaker, r.mm}};
    if (r.bid) {
        f.push_back({kBid, price(r.price)});
        f.push_back({kBidVol, std::to_string(r.volume)});
    } else {
        f.push_back({kAsk, price(r.price)});
        f.push_back({kAskVol, std::to_string(r.volume)});
    }
    return f;
}

// Called with m_mu held.
void DemoFeed::open_stream(int session, int32_t tag, const std::string& key, bool snapshot) {
    // A key is either a quote record or the book key. Any other key is closed at once and not
    // recorded.
    auto q = m_quotes.find(key);
    if (q == m_quotes.end() && key != m_book_key) {
        m_server.send_response(FakeFeedServer::closing(tag, key, -53, "Record not found"), session);
        return;
    }
    wire::Message rsp;
    if (q != m_quotes.end()) {
        rsp = FakeFeedServer::response(tag, key, quote_fields(q->second, true));
    } else {
        rsp = FakeFeedServer::response(tag, key, {{kDescription, "Vodafone Group depth"}});
    }
    // A snapshot is answered once with the closed flag, gets no book rows and is not recorded, so
    // ticks never update it.
    if (snapshot) rsp.flags |= wire::kFlagClosed;
    m_server.send_response(rsp, session);
    // A watched book gets its ten current rows, as type S updates, right after the opening
    // response.
    if (key == m_book_key && !snapshot)
        for (const Row& r : m_book)
            m_server.send_response(FakeFeedServer::update(tag, key, row_fields(r, "S")), session);
    // Keyed by session and tag, so the same tag on two sessions makes two streams, and a repeated
    // tag on one session replaces the earlier entry.
    if (!snapshot) m_streams[{session, tag}] = Stream{key};
}

void DemoFeed::on_request(const ReceivedRequest& r) {
    std::lock_guard<std::mutex> lk(m_mu);
    const wire::Request& q = r.req;
    // A cancel is answered with a closing message even for an unknown tag; the key is then empty.
    if (q.type == wire::kReqCancel) {
        auto it = m_streams.find({r.session, q.tag});
        std::string key = it == m_streams.end() ? std::string() : it->second.key;
        if (it != m_streams.end()) m_streams.erase(it);
        m_server.send_response(FakeFeedServer::closing(q.tag, key), r.session);
        return;
    }
    // Other request types get no answer.
    if (q.type != wire::kReqWatch && q.type != wire::kReqSnap) return;
    bool snap = q.type == wire::kReqSnap;
    // An extended request pairs the i-th comma-separated key with the i-th tag. Keys or tags
    // beyond the shorter list are ignored.
    std::vector<std::string> keys =
        q.extended ? split_symbols(q.key) : std::vector<std::string>{q.key};
    std::vector<int32_t> tags = q.extended ? q.tags : std::vector<int32_t>{q.tag};
    for (size_t i = 0; i < keys.size() && i < tags.size(); ++i) {
        // A request for another service closes each requested key under its own tag.
        if (q.service != m_opt.service)
            m_server.send_response(
                FakeFeedServer::closing(tags[i], keys[i], -52, "Service not available"), r.session);
        else
            open_stream(r.session, tags[i], keys[i], snap);
    }
}

// Called with m_mu held.
void DemoFeed::tick() {
    // One 64-bit linear congruential step. The bits from 33 up, taken modulo 21, give -10..10,
    // which is then multiplied by scale. With a scale of 0.01 a price moves at most 0.10 per tick.
    auto step = [this](double scale) {
        m_rng = m_rng * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<int>((m_rng >> 33) % 21) - 10) * scale;
    };
    ++m_seq;
    for (auto& kv : m_quotes) {
        Quote& q = kv.second;
        q.last = std::max(0.01, q.last + step(0.01));
        // Bid and ask are rebuilt from last on every tick, keeping a 0.04 spread.
        q.bid = q.last - 0.02;
        q.ask = q.last + 0.02;
        // Adds 100 to 999 per tick, taken from the state that step just advanced.
        q.volume += 100 + static_cast<long>((m_rng >> 40) % 900);
    }
    // One of the ten book rows changes per tick, and its volume is reset to 500..5499.
    Row& row = m_book[(m_rng >> 20) % m_book.size()];
    row.price = std::max(0.01, row.price + step(0.001));
    row.volume = 500 + static_cast<long>((m_rng >> 37) % 5000);
    for (auto it = m_streams.begin(); it != m_streams.end();) {
        const std::string& key = it->second.key;
        bool sent;
        if (key == m_book_key)
            sent = m_server.send_response(
                FakeFeedServer::update(it->first.second, key, row_fields(row, "U")),
                it->first.first);
        else
            sent = m_server.send_response(
                FakeFeedServer::update(it->first.second, key, quote_fields(m_quotes[key], false)),
                it->first.first);
        // A failed send removes the stream in place; erase returns the next iterator.
        it = sent ? std::next(it) : m_streams.erase(it);  // the session has gone
    }
}

// Holds m_mu except while waiting, so ticks, the order and the drop never interleave with
// on_request.
void DemoFeed::run() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point first_login{};
    bool seen_login = false;
    std::unique_lock<std::mutex> lk(m_mu);
    while (!m_stop) {
        // Waits tick_ms unless stop wakes it earlier; the predicate also covers spurious wakeups.
        m_cv.wait_for(lk, std::chrono::milliseconds(m_opt.tick_ms), [this] { return m_stop; });
        if (m_stop) break;
        tick();
        // The order and drop delays count from the first login seen after a tick, not from the
        // start.
        if (!seen_login && m_server.logins() > 0) {
            seen_login = true;
            first_login = Clock::now();
        }
        if (!seen_login) continue;
        const auto since = Clock::now() - first_login;
        if (m_opt.reconnect_after_ms > 0 && !m_reconnect_sent &&
            since >= std::chrono::milliseconds(m_opt.reconnect_after_ms)) {
            // Every logged-in link gets the order; the client closes the link itself. With no
            // link up (dropped a moment before), the order waits for the next link that logs in.
            // Counted before it is sent, so a client that sees the order sees the count. Only
            // the links logged in when the order falls due: one that logs in meanwhile is later.
            const int last = m_server.latest_session();
            // Sessions are numbered 1 to latest_session; closed ones and ones not accepted at
            // login are skipped. m_reconnect_sent becomes true only after a successful send, so
            // with no link up the loop runs again on every tick.
            for (int s = 1; s <= last; ++s) {
                if (!m_server.is_open(s) || !m_server.login_record(s).accepted) continue;
                ++m_reconnects;
                if (m_server.send_control(FakeFeedServer::reconnect(m_opt.reconnect_delay_s), s))
                    m_reconnect_sent = true;
                else
                    --m_reconnects;
            }
        }
        if (m_opt.drop_after_ms > 0 && !m_dropped &&
            since >= std::chrono::milliseconds(m_opt.drop_after_ms)) {
            m_dropped = true;
            // Streams are forgotten before the drop, so later ticks send nothing for the dropped
            // sessions.
            m_streams.clear();
            // Counted before the close, so a client that sees the close sees the count.
            ++m_drops;
            m_server.drop_all(FakeFeedServer::Drop::kAfterOutput);
        }
    }
}

}  // namespace vorn_test
