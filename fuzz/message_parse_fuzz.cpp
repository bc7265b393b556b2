// Message body parser against hostile bytes: no crash, no read outside the input, and a body
// that parses writes back to the same bytes (the unchecked marker byte aside).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"

namespace {

std::vector<unsigned char> body_of(const KVR::RT_Message& m) {
    std::vector<unsigned char> out(m.size());
    unsigned written = 0;
    if (m.serialize(out.data(), &written) != KVR::RT_NO_ERROR || written != out.size())
        std::abort();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (KVR::Logger::log_level(KVR::VORN_LOG_NONE), true);
    (void)quiet;

    KVR::RT_Message m;
    m.set_key("previous");
    m.append(1, "one");
    const std::vector<unsigned char> before = body_of(m);

    // Copy so that the sanitizer sees reads past the exact input length.
    std::vector<unsigned char> in(data, data + size);
    const KVR::rt_errno r = m.deserialize(in.data(), unsigned(in.size()));
    const std::vector<unsigned char> after = body_of(m);

    if (r == KVR::RT_NO_ERROR) {
        if (size < 6) std::abort();
        // A message that held content before (as the reader's recycled ones do) ends up as a
        // fresh one would.
        KVR::RT_Message fresh;
        if (fresh.deserialize(in.data(), unsigned(in.size())) != r || body_of(fresh) != after)
            std::abort();
        in[5] = 0x66;
        if (after != in) std::abort();
        // Every field is reachable by id.
        for (int i = 0; i < m.count(); ++i) {
            int fid = 0, len = 0;
            m.get_by_idx(i, &fid, &len);
            if (!m.exists(fid)) std::abort();
        }
    } else if (after == before) {
        // Refused: the earlier content is still found by id.
        int len = 0;
        const char* v = m.get(1, &len);
        if (v == nullptr || len != 3 || std::memcmp(v, "one", 3) != 0) std::abort();
    }
    if (r == KVR::RT_E_PROTOCOL && after != before) {
        // Only trailing bytes may install content: the installed body is a prefix of the input.
        if (after.size() >= size) std::abort();
        std::vector<unsigned char> prefix(in.begin(), in.begin() + long(after.size()));
        prefix[5] = 0x66;
        if (prefix != after) std::abort();
    }
    return 0;
}
