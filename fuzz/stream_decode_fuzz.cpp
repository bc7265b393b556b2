// De-framer, inflater and message splitter over hostile bytes, fed in two pieces at a split
// point chosen by the first input byte: no crash, no read outside the input, the same messages
// whatever the split, and every 'R' or 'C' body handed to the message reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/StreamFraming.h"

namespace {

struct Result {
    int rc = 0;
    std::vector<std::string> msgs;
};

Result run(const uint8_t* data, size_t size, size_t cut) {
    KVR::detail::StreamDecoder d;
    Result r;
    const size_t pieces[2][2] = {{0, cut}, {cut, size}};
    for (const auto& p : pieces) {
        r.rc = d.feed(data + p[0], p[1] - p[0]);
        if (r.rc != 0) return r;
        KVR::detail::TypedMessage tm;
        int s;
        while ((s = d.next(&tm)) == KVR::detail::SPLIT_MESSAGE) {
            if (tm.body_len > KVR::detail::MAX_INCOMING_BODY) std::abort();
            if (tm.type == 'R' || tm.type == 'C') {
                KVR::RT_Message m;
                m.deserialize(tm.body, tm.body_len);
            }
            r.msgs.emplace_back(reinterpret_cast<const char*>(tm.body - 4), tm.total);
            d.consume(tm.total);
        }
        if (s < 0) {
            r.rc = s;
            return r;
        }
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (KVR::Logger::log_level(KVR::VORN_LOG_NONE), true);
    (void)quiet;
    if (size == 0) return 0;
    const size_t cut = 1 + data[0] % size;  // 1..size
    const Result whole = run(data + 1, size - 1, 0);
    const Result split = run(data + 1, size - 1, cut - 1);
    // Success and the messages do not depend on where the bytes were cut.
    if (whole.rc == 0 && split.rc == 0 && whole.msgs != split.msgs) std::abort();
    return 0;
}
