// Control bus datagrams through decode and dispatch, with the bus's output recorded instead of
// sent. The first input byte picks the claimed sender (loopback or not); the rest is the datagram.
#include "vorn/Logger.h"
#include "vorn/PostOffice.h"
#include "vorn/private/LogControl.h"
#include "vorn/private/PostOfficeImpl.h"
#include "vorn/sys/networking.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

size_t g_sent = 0;

int discard(const void*, int size) {
    g_sent += static_cast<size_t>(size);
    return 0;
}

void count(unsigned, const std::string&, const std::string&, const std::string&, void* c) {
    ++*static_cast<size_t*>(c);
}

size_t g_calls = 0;

bool setup() {
    KVR::detail::post_office_seams().send = discard;
    KVR::Logger::log_level(KVR::VORN_LOG_NONE);
    KVR::PostOffice::set_application_name("fuzz");
    unsigned id = 0;
    KVR::PostOffice::subscribe("A.*", "a", count, &g_calls, &id, false, false);
    KVR::PostOffice::subscribe("A.>", "b", count, &g_calls, &id, true, false);
    KVR::PostOffice::subscribe("+", "c", count, &g_calls, &id, true, false);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = setup();
    (void)ready;
    if (size == 0) return 0;
    const unsigned from = (data[0] & 1) != 0 ? KVR::SYS_LOCALHOST : 0x0A000001u;
    KVR::detail::post_office_receive(data + 1, static_cast<int>(size - 1), from, 1234);
    KVR::PostOffice::dispatch(0);

    // The same bytes as a decoded message handed to the logging commands that cannot touch files.
    KVR::detail::Message m;
    if (m.decode(data + 1, static_cast<int>(size - 1)) == 0 && m.subject.rfind("LOGGER.", 0) == 0 &&
        m.subject != "LOGGER.OPEN") {
        KVR::handle_po_msg(KVR::PostOffice::INVALID_SUBSCRIPTION_ID, "fuzz", m.subject, m.body,
                           nullptr);
        KVR::Logger::log_level(KVR::VORN_LOG_NONE);
        KVR::Logger::clear_debug();
    }
    return 0;
}
