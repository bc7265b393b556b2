// The test fake's own wire codec against hostile bytes, and against the library's readers: a
// body the fake accepts must be canonical (written back byte for byte) and must read the same
// through the library; a message body the library accepts must be accepted by the fake too.
// The first input byte picks the layer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/fake_wire.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Request.h"

namespace {

using namespace vorn_test::wire;

void check(bool ok) {
    if (!ok) std::abort();
}

std::string text(const char* p, int len) { return std::string(p, static_cast<size_t>(len)); }

void message_layer(const std::string& in) {
    Message m;
    bool fake_ok = decode_message(in.data(), in.size(), &m);
    KVR::RT_Message lib;
    bool lib_ok = lib.deserialize(in.data(), static_cast<unsigned>(in.size())) == KVR::RT_NO_ERROR;
    check(fake_ok == lib_ok);
    if (!fake_ok) return;
    check(encode_message(m) == in);
    int len = 0;
    check(lib.get_tag() == m.tag && lib.get_flags() == m.flags);
    const char* k = lib.get_key(&len);
    check(text(k, len) == m.key);
    if (m.flags & kFlagError) {
        const char* e = lib.get_error_description(&len);
        check(lib.get_error() == m.error && text(e, len) == m.error_text);
    }
    check(lib.count() == static_cast<int>(m.fields.size()));
    for (int i = 0; i < lib.count(); ++i) {
        int fid = 0;
        const char* v = lib.get_by_idx(i, &fid, &len);
        check(fid == m.fields[static_cast<size_t>(i)].first);
        check(text(v, len) == m.fields[static_cast<size_t>(i)].second);
    }
}

void request_layer(const std::string& in, bool extended) {
    Request r;
    if (!decode_request(in.data(), in.size(), extended, &r)) return;
    check(encode_request(r) == in);
    // The library's reader is more lenient (missing trailing texts), never stricter.
    KVR::RT_Request lib;
    KVR::rt_errno rc = extended
                           ? lib.deserialize_ext(in.data(), static_cast<unsigned>(in.size()), 1)
                           : lib.deserialize(in.data(), static_cast<unsigned>(in.size()));
    check(rc == KVR::RT_NO_ERROR);
    int len = 0;
    check(lib.get_type() == r.type && lib.get_symbol_type() == r.symbol_type);
    const char* s = lib.get_service(&len);
    check(text(s, len) == r.service);
    const char* k = lib.get_key(&len);
    check(text(k, len) == r.key);
    if (extended)
        check(lib.tags() == r.tags);
    else
        check(lib.get_tag() == r.tag);
}

void stream_layer(const std::string& in) {
    Deframer d;
    TypedSplitter sp(1 << 20);
    // Feed in uneven pieces so partial blocks and headers are kept across calls.
    for (size_t pos = 0, step = 1; pos < in.size(); pos += step, step = step * 3 % 17 + 1) {
        std::string out;
        size_t n = std::min(step, in.size() - pos);
        if (d.feed(in.data() + pos, n, out) != Deframer::Status::kOk) return;
        sp.feed(out.data(), out.size());
        Typed t;
        while (sp.next(&t) == TypedSplitter::Status::kMessage) {
            Message m;
            if (t.type == kResponse || t.type == kControl)
                decode_message(t.body.data(), t.body.size(), &m);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (KVR::Logger::log_level(KVR::VORN_LOG_NONE), true);
    (void)quiet;
    if (size == 0) return 0;
    std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0: message_layer(in); break;
    case 1: request_layer(in, false); break;
    case 2: request_layer(in, true); break;
    default: stream_layer(in); break;
    }
    return 0;
}
