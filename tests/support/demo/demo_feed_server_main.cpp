// Demo feed server for the example program: a few records with moving prices on 127.0.0.1.
//   vorn_demo_feed_server PORT [--tick-ms N] [--drop-after SECONDS] [--run-for SECONDS]
//                              [--user NAME] [--password-file FILE]
// It prints "listening on 127.0.0.1:PORT" once ready and stops on SIGINT, SIGTERM or after
// --run-for. The login it accepts is the demo user "demo" with password "demo" unless given.
#include "support/demo_feed.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

int usage() {
    std::cerr << "usage: vorn_demo_feed_server PORT [--tick-ms N] [--drop-after SECONDS]"
                 " [--run-for SECONDS] [--user NAME] [--password-file FILE]\n";
    return 2;
}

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
    if (argc < 2) return usage();
    long port = 0, run_for = 0, v = 0;
    vorn_test::DemoFeedOptions opt;
    if (!to_int(argv[1], 1, 65535, &port)) return usage();
    opt.port = static_cast<uint16_t>(port);
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const char* val = argv[++i];
        if (a == "--tick-ms" && to_int(val, 10, 60000, &v)) {
            opt.tick_ms = static_cast<int>(v);
        } else if (a == "--drop-after" && to_int(val, 1, 86400, &v)) {
            opt.drop_after_ms = static_cast<int>(v * 1000);
        } else if (a == "--run-for" && to_int(val, 1, 86400, &v)) {
            run_for = v;
        } else if (a == "--user") {
            opt.user = val;
        } else if (a == "--password-file") {
            std::ifstream f(val);
            if (!f || !std::getline(f, opt.password)) {
                std::cerr << "cannot read the password file\n";
                return 2;
            }
        } else {
            return usage();
        }
    }
    // Signals are taken synchronously below; block them before any thread starts.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        vorn_test::DemoFeed feed(opt);
        std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(feed.port()));
        std::fflush(stdout);
        timespec limit{run_for > 0 ? run_for : 365L * 86400, 0};
        sigtimedwait(&set, nullptr, &limit);
        feed.stop();
        std::printf("demo feed server stopped after %d dropped link(s)\n", feed.drops());
    } catch (const std::exception& e) {
        std::cerr << "demo feed server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
