// Request body parsers (normal and extended forms) against hostile bytes: no crash, no read
// outside the input, and whatever parses can be written and parsed back to the same request.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/RT_Request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (KVR::Logger::log_level(KVR::VORN_LOG_NONE), true);
    (void)quiet;
    if (size < 1) return 0;
    const bool extended = data[0] & 1;
    std::vector<unsigned char> in(data + 1, data + size);

    KVR::RT_Request r;
    const unsigned n = unsigned(in.size());
    const KVR::rt_errno res =
        extended ? r.deserialize_ext(in.data(), n, 1) : r.deserialize(in.data(), n);
    if (res != KVR::RT_NO_ERROR) return 0;
    if (r.tags().empty()) std::abort();

    std::vector<unsigned char> body(r.size());
    unsigned written = 0;
    const KVR::rt_errno w = r.serialize(body.data(), &written);
    // An extended body's long key without a comma cannot go out in the normal form.
    if (w == KVR::RT_E_INVAL && !r.is_extended_req() && r.get_rep().key.size() > 0xFFFF) return 0;
    if (w != KVR::RT_NO_ERROR || written != body.size()) std::abort();
    // Same form: only texts left absent at the end are added.
    if (!extended && !r.is_extended_req() && written > in.size() + 8) std::abort();

    KVR::RT_Request back;
    const KVR::rt_errno again = r.is_extended_req() ? back.deserialize_ext(body.data(), written, 1)
                                                    : back.deserialize(body.data(), written);
    if (again != KVR::RT_NO_ERROR) std::abort();
    const KVR::RT_RequestRep& a = r.get_rep();
    const KVR::RT_RequestRep& b = back.get_rep();
    if (a.type != b.type || a.symbol_type != b.symbol_type || a.service != b.service ||
        a.key != b.key || a.options != b.options || a.auth_token != b.auth_token)
        std::abort();
    if (r.is_extended_req() ? a.tags != b.tags : a.tag != b.tag) std::abort();
    return 0;
}
