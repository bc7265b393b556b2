// UNCHANGED_FIELDS lists from the server expanded against a record image: any bytes in field 95.
// Checks that only ids named by a valid entry are written, with the record's value, and that
// field 95 is gone afterwards.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vorn/Logger.h"
#include "vorn/private/RT_Consumer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        KVR::Logger::log_level(KVR::VORN_LOG_ERROR);
        return true;
    }();
    (void)quiet;
    if (size > 255) size = 255;
    KVR::RT_Message image;
    image.set_key("K");
    image.append(100, "one");
    image.append(102, "two");
    image.append(65535, "max");
    KVR::RT_Record rec(image);

    KVR::RT_Message msg;
    msg.set_key("K");
    msg.append(7, "keep");
    msg.append(95, reinterpret_cast<const char*>(data), static_cast<int>(size));
    KVR::detail::expand_unchanged_fields(msg, rec);

    if (msg.exists(95)) std::abort();
    for (const auto& f : msg) {
        if (f.fid == 7 && f.data.to_string() == "keep") continue;  // untouched unless listed
        const KVR::RT_Field want = rec.get(f.fid);
        if (want.to_string() != f.data.to_string()) std::abort();
    }
    return 0;
}
