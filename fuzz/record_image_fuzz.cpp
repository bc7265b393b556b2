// Record images built and updated from hostile message content: long keys, repeated ids, any
// value sizes. Checks that an image is either refused or consistent, and that values written
// are the values read back.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/RT_RecordInternal.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    bool get(uint8_t& b) {
        if (!n) return false;
        b = *p++;
        --n;
        return true;
    }
    uint16_t u16() {
        uint8_t a = 0, b = 0;
        get(a);
        get(b);
        return uint16_t(a << 8 | b);
    }
    std::string bytes(size_t len) {
        std::string s;
        for (size_t i = 0; i < len; ++i) {
            uint8_t b = 'x';
            if (n) get(b);
            s.push_back(char(b));
        }
        return s;
    }
};

void check_at(bool ok, int line) {
    if (!ok) {
        std::fprintf(stderr, "record image check failed at line %d\n", line);
        std::abort();
    }
}
#define check(ok) check_at((ok), __LINE__)

// Every slot lies inside the used area, ids ascend, and lookups agree with positions.
void check_image(const KVR::RT_RecordInternal& r, const std::map<int, std::string>& model) {
    check(r.used_size() <= KVR::RT_RecordInternal::MAX_IMAGE_BYTES);
    check(r.used_size() <= r.capacity());
    int klen = 0;
    const char* base = r.get_key(&klen);
    const char* end = base + r.used_size();
    int prev = -1;
    for (int i = 0; i < r.num_fids(); ++i) {
        int fid = 0, len = 0;
        const char* v = r.get_by_idx(i, &fid, &len);
        check(v != nullptr && v > base && v + len <= end && fid > prev);
        prev = fid;
        int len2 = 0;
        check(r.get(fid, &len2) == v && len2 == len);
        auto it = model.find(fid);
        if (it != model.end()) check(it->second == std::string(v, len));
    }
    KVR::RT_Message out;
    r.to_message(&out);
    check(out.count() == r.num_fids());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (KVR::Logger::log_level(KVR::VORN_LOG_NONE), true);
    (void)quiet;
    Reader in{data, size};

    // Key: a 16-bit length, bytes from the input (padded), so long keys cost no input.
    const uint16_t klen = in.u16();
    KVR::RT_Message first;
    const std::string key = in.bytes(klen > 64 ? 0 : klen) + std::string(klen > 64 ? klen : 0, 'k');
    first.set_key(key.data(), int(key.size()));

    std::unique_ptr<KVR::RT_RecordInternal> rec;
    std::map<int, std::string> model;
    KVR::RT_Message upd;
    uint8_t op = 0;
    while (in.get(op)) {
        const int fid = in.u16();
        uint8_t len = 0;
        in.get(len);
        const std::string v = (op & 0x80) ? std::string(len, char(op)) : in.bytes(len);
        switch (op & 7) {
        case 0:  // grow the initial message, or a pending update
            (rec ? upd : first).append(fid, v.data(), int(v.size()));
            break;
        case 1: {  // build the image
            KVR::rt_errno err = KVR::RT_E_UNKNOWN;
            rec.reset(KVR::RT_RecordInternal::create(first, &err));
            check((rec != nullptr) == (err == KVR::RT_NO_ERROR));
            check(rec != nullptr || !KVR::RT_RecordInternal::fits(first));
            model.clear();
            break;
        }
        case 2:  // apply the pending update
            if (rec) {
                rec->apply(upd, (op & 8) != 0);
                model.clear();  // repeated ids make the last write win: rebuild from the image
                upd.clear();
            }
            break;
        case 3:  // direct set, sometimes with a hostile length
            if (rec) {
                // Lengths past 255 or below 0 must be refused before any byte is read.
                const int l = (op & 8) ? ((op & 16) ? int(v.size()) + 256 : -1 - int(v.size()))
                                       : int(v.size());
                const KVR::rt_errno rc = rec->set(fid, v.data(), l);
                if (rc == KVR::RT_NO_ERROR) model[fid] = v;
                check(rc != KVR::RT_NO_ERROR || l == int(v.size()));
            }
            break;
        case 4:  // check_and_set agrees with the stored value
            if (rec) {
                const int rc = rec->check_and_set(fid, v.data(), int(v.size()));
                if (rc == 0 || rc == 1) model[fid] = v;
            }
            break;
        case 5:
            if (rec) {
                const std::string t = v + std::string(v.size() * (op >> 4 & 3), 't');  // up to 1020
                rec->set_stale((op & 8) != 0, t.data(), int(t.size()));
                int n = -1;
                const char* r = rec->get_stale_reason(&n);
                check((op & 8) ? (r != nullptr && n == int(std::min<size_t>(t.size(), 255)) &&
                                  std::memcmp(r, t.data(), n) == 0)
                               : (r == nullptr && n == 0));
            }
            break;
        case 6:
            if (rec) {
                KVR::RT_RecordInternal copy(*rec);
                check_image(copy, model);
            }
            break;
        default:
            if (rec && rec->expand(upd)) model.clear();  // the update's values were written
            break;
        }
        if (rec) check_image(*rec, model);
    }
    return 0;
}
