// Opens a log (the file named by the first argument, else standard output), writes a line at
// each severity and shows a filtered trace.
#include <cstdio>
#include <string>

#include "vorn/Logger.h"

static const char VORN_SRC[] = "examples/vorn_example";

int main(int argc, char** argv) {
    const std::string name = argc > 1 ? argv[1] : "stdout";
    int err = KVR::Logger::open(name, false);
    if (err != 0) {
        std::fprintf(stderr, "cannot open log %s: error %d\n", name.c_str(), err);
        return 1;
    }

    VORN_LOG(KVR::VORN_LOG_DEBUG, "a debug line");
    VORN_LOG_INFO("an info line");
    VORN_LOG(KVR::VORN_LOG_WARN, "a warning, code " << 3);
    VORN_LOG(KVR::VORN_LOG_ERROR, "an error, code " << 4);
    VORN_LOG(KVR::VORN_LOG_PANIC, "a panic line (the program goes on)");

    // Trace quotes for one exchange only.
    KVR::Logger::set_debug(KVR::DEB_APP, "quotes.nyse.*");
    for (const char* subject : {"quotes.nyse.ibm", "quotes.lse.vod", "quotes.nyse.ge"})
        VORN_LOG_DEBUG_F(KVR::DEB_APP, subject, "tick for " << subject);

    KVR::Logger::close();
    std::printf("example done\n");
    return 0;
}
