// Example subscriber: connects to a feed server on 127.0.0.1, subscribes to a few records (a
// bulk request and a single one) and to a Level 2 book, shows their prices as a live table and
// the top of the book, rides through a dropped link (the library tries the server again 15
// seconds after losing it) and exits cleanly.
//
//   vorn_subscriber PORT [--seconds N] [--user NAME] [--password-file FILE] [--ca-file FILE]
//                        [--log FILE]
//
// The password is read from the file (first line); without one the demo server's "demo" login
// is used. User name and password go into the connection string percent-encoded, so that they
// may hold any character ('|', '@', ':', '/', '%'...). The CA file verifies the token service that
// the server names (the demo server writes its own CA); without it the system's trust store does.
// Library log lines go to the log file (default "vorn_subscriber.log").
#include "Level2Feature.h"
#include "vorn/HttpClient2.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/rt_api.h"
#include "vorn/rt_fields.h"
#include "vorn/utils/url.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

struct Row {
    std::string key, name, bid, ask, last, chg, volume;
    bool stale = false;
    long updates = 0;
};

// One side of the Level 2 book as the application keeps it: the library says where each row
// goes (BID_INDEX_1 / ASK_INDEX_1), so the application only inserts and erases by index.
struct BookRow {
    std::string code, price, volume, maker;
};
typedef std::vector<BookRow> BookSide;

struct App {
    std::map<int, Row> rows;  // by client tag
    BookSide bids, asks;
    long book_rows = 0;
    long messages = 0;
    int links_lost = 0;
    int logins = 0;
};

using namespace KVR::FIDS;

void take(std::string& dst, const KVR::RT_Record* rec, const KVR::RT_Message* msg, FieldID fid) {
    KVR::RT_Field f = rec != nullptr && !rec->is_null() ? rec->get(fid) : msg->get(fid);
    if (f) dst = f.to_string();
}

void on_message(int tag, const KVR::RT_Message* msg, const KVR::RT_Record* rec, void* closure) {
    App& app = *static_cast<App*>(closure);
    Row& row = app.rows[tag];
    int len = 0;
    const char* key = msg->get_key(&len);
    if (len > 0) row.key.assign(key, static_cast<size_t>(len));
    row.stale = msg->is_stale();
    if (msg->is_error()) {
        row.name = std::string("error: ") + msg->get_error_description();
        return;
    }
    take(row.name, rec, msg, DESCRIPTION);
    take(row.bid, rec, msg, BID_1);
    take(row.ask, rec, msg, ASK_1);
    take(row.last, rec, msg, LAST_1);
    take(row.chg, rec, msg, LAST_CHG);
    take(row.volume, rec, msg, CUM_VOL);
    ++row.updates;
    ++app.messages;
}

// One side of a row message (see Level2Feature.h): no index, nothing changed on this side; a
// delete type or no volume on this side, the row at the index leaves; otherwise the row of this
// ORDER_CODE leaves (when there) and the message's row goes in at the index.
void book_apply(BookSide& side, const KVR::RT_Message* msg, FieldID index_fid, FieldID price_fid,
                FieldID vol_fid) {
    KVR::RT_Field index = msg->get(index_fid);
    if (!index) return;
    const size_t at = static_cast<size_t>(index.to_int());
    const std::string type = msg->get(MSG_TYPE).to_string();
    if ((!type.empty() && type[0] == 'D') || msg->get(vol_fid).to_int() <= 0) {
        if (at < side.size()) side.erase(side.begin() + static_cast<long>(at));
        return;
    }
    const std::string code = msg->get(ORDER_CODE).to_string();
    for (size_t i = 0; i < side.size(); ++i)
        if (side[i].code == code) {
            side.erase(side.begin() + static_cast<long>(i));
            break;
        }
    if (at > side.size()) return;
    side.insert(side.begin() + static_cast<long>(at),
                BookRow{code, msg->get(price_fid).to_string(), msg->get(vol_fid).to_string(),
                        msg->get(MARKET_MAKER_ID).to_string()});
}

void on_book(int /*tag*/, const KVR::RT_Message* msg, const KVR::RT_Record* /*rec*/,
             void* closure) {
    App& app = *static_cast<App*>(closure);
    if (msg->is_stale()) {  // the library empties its book too; the rows come again later
        app.bids.clear();
        app.asks.clear();
        return;
    }
    book_apply(app.bids, msg, BID_INDEX_1, BID_1, BID_VOL_1);
    book_apply(app.asks, msg, ASK_INDEX_1, ASK_1, ASK_VOL_1);
    ++app.book_rows;
}

void on_control(bool connected, const KVR::RT_Message* msg, void* closure) {
    App& app = *static_cast<App*>(closure);
    int len = 0;
    const char* k = msg->get_key(&len);
    const std::string key(k, static_cast<size_t>(len));
    if (key == "CONNECTED" && connected) ++app.logins;
    if (key == "DISCONNECTED") ++app.links_lost;
    std::printf("  >> %s%s%s (%s)\n", key.c_str(), msg->get_error() != 0 ? ": " : "",
                msg->get_error_description(), connected ? "connected" : "not connected");
    std::fflush(stdout);
}

void print_table(const App& app, double t) {
    std::printf("\n  t=%4.1fs  %-8s %-18s %10s %10s %10s %8s %10s %s\n", t, "symbol", "name", "bid",
                "ask", "last", "chg", "volume", "state");
    for (const auto& kv : app.rows) {
        const Row& r = kv.second;
        std::printf("  tag %-3d  %-8s %-18.18s %10s %10s %10s %8s %10s %s\n", kv.first,
                    r.key.c_str(), r.name.c_str(), r.bid.c_str(), r.ask.c_str(), r.last.c_str(),
                    r.chg.c_str(), r.volume.c_str(),
                    r.stale ? "STALE" : (r.updates > 0 ? "live" : "waiting"));
    }
    std::printf("  Level 2 VOD.L (%ld rows seen)   %-6s %8s %6s   | %-6s %8s %6s\n", app.book_rows,
                "bid", "price", "size", "ask", "price", "size");
    for (size_t i = 0; i < 5 && (i < app.bids.size() || i < app.asks.size()); ++i) {
        const BookRow none;
        const BookRow& b = i < app.bids.size() ? app.bids[i] : none;
        const BookRow& a = i < app.asks.size() ? app.asks[i] : none;
        std::printf("  %31s  %-6s %8s %6s   | %-6s %8s %6s\n", "", b.maker.c_str(), b.price.c_str(),
                    b.volume.c_str(), a.maker.c_str(), a.price.c_str(), a.volume.c_str());
    }
    std::fflush(stdout);
}

int usage() {
    std::fprintf(stderr,
                 "usage: vorn_subscriber PORT [--seconds N] [--user NAME] [--password-file FILE] "
                 "[--ca-file FILE] [--log FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const long port = std::strtol(argv[1], nullptr, 10);
    if (port < 1 || port > 65535) return usage();
    int seconds = 24;
    std::string user = "demo", password = "demo", log_file = "vorn_subscriber.log";
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--seconds") {
            seconds = std::atoi(argv[i + 1]);
        } else if (opt == "--user") {
            user = argv[i + 1];
        } else if (opt == "--password-file") {
            std::ifstream f(argv[i + 1]);
            if (!f || !std::getline(f, password)) {
                std::fprintf(stderr, "cannot read the password file\n");
                return 2;
            }
        } else if (opt == "--ca-file") {
            KVR::HttpClient2::set_ca_file(argv[i + 1]);
        } else if (opt == "--log") {
            log_file = argv[i + 1];
        } else {
            return usage();
        }
    }
    if (KVR::QNB::log_open(log_file.c_str(), false) != KVR::RT_NO_ERROR)
        std::fprintf(stderr, "cannot open log %s; logging to standard error\n", log_file.c_str());

    App app;
    KVR::RT_Consumer* consumer = new KVR::RT_Consumer("etc/kvrrt.cfg");
    consumer->set_connection_ctrl_cb(&on_control, &app, nullptr);
    // Outside values are percent-encoded: unencoded, a '|' in the password would start another
    // server and an '@' end the password early.
    std::string user_part = user, password_part = password;
    KVR::escape_url(user_part);
    KVR::escape_url(password_part);
    const std::string conn = user_part + ":" + password_part + "@127.0.0.1:" + std::to_string(port);
    KVR::rt_errno rc = consumer->set_connection_info(conn.c_str());
    if (rc != KVR::RT_NO_ERROR) {
        std::fprintf(stderr, "connection string refused: %d (the library's log says why)\n",
                     static_cast<int>(rc));
        delete consumer;
        KVR::QNB::log_close();
        return 1;
    }

    std::printf("connecting to 127.0.0.1:%ld as %s ...\n", port, user.c_str());
    rc = consumer->connect(false, "2.5", "gcc4_x86_linux64");
    if (rc != KVR::RT_NO_ERROR) {
        std::fprintf(stderr, "connect failed: %d\n", static_cast<int>(rc));
        delete consumer;
        return 1;
    }
    std::printf("connected to %s\n",
                consumer->get_connected_host() ? consumer->get_connected_host() : "?");

    std::vector<int> bulk_tags;
    rc = consumer->request(KVR::RT_Request("DEMO", "AAPL.O,MSFT.O"), &on_message, &app, bulk_tags);
    std::printf("bulk request AAPL.O,MSFT.O: result %d, tags", static_cast<int>(rc));
    for (int t : bulk_tags) std::printf(" %d", t);
    std::printf(" (the first is the bulk master)\n");
    int single = 0;
    rc = consumer->request(KVR::RT_Request("DEMO", "VOD.L"), &on_message, &app, &single);
    std::printf("single request VOD.L: result %d, tag %d\n", static_cast<int>(rc), single);
    KVR::Level2Feature level2;
    std::printf("Level 2 feature %s\n", level2.enable(*consumer) ? "enabled" : "NOT enabled");
    int book = 0;
    rc = consumer->request(KVR::RT_Request("DEMO", "VOD.L:L2"), &on_book, &app, &book);
    std::printf("Level 2 request VOD.L:L2: result %d, tag %d\n", static_cast<int>(rc), book);

    const auto start = std::chrono::steady_clock::now();
    auto next_print = start;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const double t = std::chrono::duration<double>(now - start).count();
        if (t >= seconds) break;
        if (now >= next_print) {
            print_table(app, t);
            next_print += std::chrono::seconds(2);
        }
        consumer->dispatch(100);
    }
    print_table(app,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

    consumer->cancel(bulk_tags.empty() ? 0 : bulk_tags[0], nullptr);
    consumer->cancel(single, nullptr);
    consumer->cancel(book, nullptr);
    consumer->disconnect(false);
    delete consumer;
    KVR::QNB::log_close();

    bool all_live = !app.rows.empty();
    for (const auto& kv : app.rows)
        all_live = all_live && !kv.second.stale && kv.second.updates > 0;
    all_live = all_live && !app.bids.empty() && !app.asks.empty();
    std::printf("\ndone: %ld messages, %d link(s) lost, %d login(s); records %s\n", app.messages,
                app.links_lost, app.logins + 1,
                all_live ? "all live at the end" : "NOT all live at the end");
    return all_live ? 0 : 1;
}
