// Demo feed server: a few records with moving prices and one depth book on 127.0.0.1, for the
// example programs and for a first program of one's own. See usage() for the arguments.
#include "support/demo_client_dir.h"
#include "support/demo_feed.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

// Goes to stdout for --help or -h, and to stderr after a reason when the arguments are bad.
const char kUsage[] =
    "usage: vorn_demo_feed_server PORT [options]\n"
    "\n"
    "Serves the records AAPL.O, MSFT.O and VOD.L and the depth book VOD.L:L2 of the service DEMO\n"
    "on 127.0.0.1:PORT (0: a free port). Prints \"listening on 127.0.0.1:PORT\" once ready and\n"
    "stops on SIGINT or SIGTERM, or after --run-for.\n"
    "\n"
    "The initial message names a token service: HTTPS on 127.0.0.1, with a certificate signed by\n"
    "a CA made at start (with --client-dir: written to DIR/token-ca.pem, and taken again from\n"
    "there at the next start). A client that trusts that CA logs in by token; the key-agreement\n"
    "login is offered too.\n"
    "\n"
    "options:\n"
    "  --client-dir DIR       write DIR/client.cfg (RT_CONNECTION for this server, mode 0600),\n"
    "                         DIR/token-ca.pem and its key DIR/token-ca-key.pem (mode 0600); DIR\n"
    "                         is made (mode 0700) when missing. A restart with the same DIR keeps\n"
    "                         the password of DIR/client.cfg and the CA, so a client running\n"
    "                         against them logs in again once the server is back (give the same\n"
    "                         PORT: client.cfg names it)\n"
    "  --user NAME            the user name to accept (default demo; NAME-SERIAL for a serial)\n"
    "  --password-file FILE   the password to accept: the first line of FILE (default: the one\n"
    "                         in DIR/client.cfg, else a random password written only there)\n"
    "  --key-agreement-only   name no token service (clients log a failed token login, then\n"
    "                         log in by key agreement)\n"
    "  --tick-ms N            milliseconds between rounds of updates (default 500)\n"
    "  --drop-after SECONDS   drop every link once, this long after the first login\n"
    "  --reconnect-after SECONDS\n"
    "                         order every logged-in link once to reconnect (a RECONNECT order:\n"
    "                         the client reports RECONNECTING, then DISCONNECTED), this long\n"
    "                         after the first login; when no link is up then (after\n"
    "                         --drop-after), the next link that logs in gets the order\n"
    "  --reconnect-delay SECONDS\n"
    "                         seconds the RECONNECT order asks the client to wait before it\n"
    "                         connects again (default 5, 0 to 3600)\n"
    "  --run-for SECONDS      stop after this long\n"
    "  --help                 this text\n";

// Prints the reason (when given) and the usage text on stderr. Status 2 marks bad arguments, apart
// from the status 1 of runtime failures.
int usage(const char* why) {
    if (why != nullptr) std::cerr << "vorn_demo_feed_server: " << why << "\n";
    std::cerr << kUsage;
    return 2;
}

// Accepts only a whole base-10 number within [lo, hi]. With 0..65535, "65536", "12x", "" and an
// overflowing value all give false and leave *out unchanged.
bool to_int(const char* s, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // --help as the first argument is honoured before PORT is checked, so it works without a port.
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << kUsage;
        return 0;
    }
    if (argc < 2) return usage(nullptr);
    long port = 0, run_for = 0, v = 0;
    std::string client_dir;
    bool password_given = false;
    vorn_test::DemoFeedOptions opt;
    // The token service stays on unless --key-agreement-only turns it off.
    opt.token_service = true;
    if (!to_int(argv[1], 0, 65535, &port)) return usage("PORT must be 0 to 65535");
    opt.port = static_cast<uint16_t>(port);
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (a == "--key-agreement-only") {
            opt.token_service = false;
            continue;
        }
        // Every other option takes a value, and the value is consumed even when it turns out bad.
        if (i + 1 >= argc) return usage(("missing value of " + a).c_str());
        const char* val = argv[++i];
        // A value out of range makes its whole condition false, so it falls to the last else:
        // --tick-ms 5 ends in "bad option or value".
        if (a == "--tick-ms" && to_int(val, 10, 60000, &v)) {
            opt.tick_ms = static_cast<int>(v);
        } else if (a == "--drop-after" && to_int(val, 1, 86400, &v)) {
            // Seconds become milliseconds. The cap of 86400 gives at most 86,400,000, which fits
            // in an int.
            opt.drop_after_ms = static_cast<int>(v * 1000);
        } else if (a == "--reconnect-after" && to_int(val, 1, 86400, &v)) {
            opt.reconnect_after_ms = static_cast<int>(v * 1000);
        } else if (a == "--reconnect-delay" && to_int(val, 0, 3600, &v)) {
            opt.reconnect_delay_s = static_cast<int16_t>(v);
        } else if (a == "--run-for" && to_int(val, 1, 86400, &v)) {
            run_for = v;
        } else if (a == "--user" && *val != '\0') {
            opt.user = val;
        } else if (a == "--client-dir" && *val != '\0') {
            client_dir = val;
        } else if (a == "--password-file") {
            std::ifstream f(val);
            // Only the first line of the file is the password; getline drops its newline.
            if (!f || !std::getline(f, opt.password)) return usage("cannot read the password file");
            password_given = true;
        } else {
            return usage(("bad option or value: " + a).c_str());
        }
    }
    // Without either option the password would be random and written nowhere, so no client could
    // learn it.
    if (!password_given && client_dir.empty())
        return usage("give --client-dir or --password-file, or no client can log in");
    // Signals are taken synchronously below; block them before any thread starts.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Threads made later inherit this mask, so SIGINT and SIGTERM stay pending for sigtimedwait
    // instead of ending the process through the default action in another thread.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        if (!client_dir.empty()) {
            // What an earlier start left there: the password and the token service's CA.
            std::string notes;
            // Read before the feed is built, so the kept password and CA go into its options.
            vorn_test::DemoClientFiles earlier =
                vorn_test::read_demo_client_dir(client_dir, &notes);
            std::cerr << notes;
            if (!password_given && !earlier.password.empty()) {
                opt.password = earlier.password;
                password_given = true;
                std::printf("password kept from %s/client.cfg\n", client_dir.c_str());
            }
            // A missing or unusable CA leaves token_ca empty, and the token service then makes a
            // new one.
            if (opt.token_service) opt.token_ca = earlier.token_ca;
        }
        // 12 random bytes give a 24-character hex password.
        if (!password_given) opt.password = vorn_test::random_hex(12);
        vorn_test::DemoFeed feed(opt);
        // Written only after the feed exists, because with PORT 0 only the feed knows the port
        // that client.cfg must name.
        if (!client_dir.empty()) vorn_test::write_demo_client_dir(client_dir, feed);
        std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(feed.port()));
        if (!client_dir.empty()) {
            // Full paths: the client is often started from another directory.
            const std::filesystem::path dir = std::filesystem::absolute(client_dir);
            std::printf("client settings in %s\n", (dir / "client.cfg").lexically_normal().c_str());
            if (opt.token_service)
                std::printf("token service CA in %s\n",
                            (dir / "token-ca.pem").lexically_normal().c_str());
        }
        std::fflush(stdout);
        // Without --run-for the wait lasts a year, in effect until a signal arrives.
        timespec limit{run_for > 0 ? run_for : 365L * 86400, 0};
        // Returns on either signal or on timeout; both lead to the same shutdown.
        sigtimedwait(&set, nullptr, &limit);
        // Stopped before the counters are read, so no tick changes them in between.
        feed.stop();
        std::printf(
            "demo feed server stopped after %d dropped link(s), %d RECONNECT order(s), %d token "
            "login(s)\n",
            feed.drops(), feed.reconnect_orders(), feed.token_requests());
    } catch (const vorn_test::ListenError& e) {
        // ListenError is caught before the general handler, so a busy port gets the port number
        // and a hint.
        std::cerr << "vorn_demo_feed_server: cannot listen on 127.0.0.1:" << e.port << ": "
                  << e.code().message() << " (give another PORT, or 0 for a free one)\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "demo feed server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
