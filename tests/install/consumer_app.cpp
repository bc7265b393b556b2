// A small application built against an installed copy of the library (scripts/install_check.sh):
// it must compile from the installed headers alone, link through pkg-config or find_package, and
// run against the installed shared library whose variant matches its VORN_DEBUG.
// Usage: consumer_app <log file>. Exit status 0 and "consumer_app ok" when everything held.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/rt_api.h"

static const char VORN_SRC[] = "tests/install/consumer_app";

static int fail(const char* what) {
    std::fprintf(stderr, "consumer_app: %s\n", what);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: consumer_app <log file>");

    // The headers were compiled with the variant's VORN_DEBUG; the loaded library must agree.
    const char* kind = VORN_DEBUG ? "@(#) debug " : "@(#) release ";
    if (std::strncmp(KVR::vorn_label, kind, std::strlen(kind)) != 0)
        return fail("library variant does not match VORN_DEBUG");

    KVR::RT_Message msg;
    msg.set_key("VOD.L");
    if (msg.set(22, "101.25") != KVR::RT_NO_ERROR) return fail("set failed");
    std::vector<char> wire(msg.size());
    unsigned written = 0;
    if (msg.serialize(wire.data(), &written) != KVR::RT_NO_ERROR || written != wire.size())
        return fail("serialize failed");

    KVR::RT_Message back;
    if (back.deserialize(wire.data(), written) != KVR::RT_NO_ERROR)
        return fail("deserialize failed");
    int len = 0;
    const char* value = back.get(22, &len);
    if (std::strcmp(back.get_key(), "VOD.L") != 0 || !value || std::string(value, len) != "101.25")
        return fail("message did not survive the round trip");

    if (KVR::Logger::open(argv[1], false) != 0) return fail("cannot open the log");
    VORN_LOG_INFO("consumer " << back.get_key() << " " << std::string(value, len) << " in "
                              << written << " bytes");
    KVR::Logger::close();
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("consumer VOD.L 101.25 in ") == std::string::npos)
        return fail("the log line is missing");

    std::printf("consumer_app ok (VORN_DEBUG=%d)\n", VORN_DEBUG);
    return 0;
}
