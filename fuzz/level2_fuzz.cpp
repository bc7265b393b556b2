// Level 2 market file and row stream over hostile bytes: the first part of the input (up to a
// NUL) is the market file, the rest a stream of rows whose books must stay consistent.
#include "Level2Filter.h"
#include "vorn/private/RT_Consumer.h"

#include "vorn/Logger.h"
#include "vorn/SimpleXMLParser.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/private/RT_Request.h"
#include "vorn/rt_fields.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const bool quiet = (KVR::Logger::log_level(KVR::VORN_LOG_PANIC), true);

void check(bool ok) {
    if (!ok) std::abort();
}

// A consumer that is never connected: the filter only keeps a pointer to its owner.
KVR::RT_ConsumerImpl& no_consumer() {
    static KVR::RT_ConsumerImpl* consumer =
        new KVR::RT_ConsumerImpl("/nonexistent/vorn-level2.cfg");
    return *consumer;
}

void check_side(const std::vector<KVR::RT_Message>& rows,
                const std::map<std::string, unsigned>& partic) {
    check(rows.size() == partic.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto it = partic.find(rows[i].get(KVR::FIDS::ORDER_CODE).to_string());
        check(it != partic.end() && it->second == i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)quiet;
    const uint8_t* nul = size ? static_cast<const uint8_t*>(std::memchr(data, 0, size)) : nullptr;
    const size_t file_len = nul ? static_cast<size_t>(nul - data) : size;
    std::vector<char> file(data, data + file_len);

    kvr::datafeed::Level2Filter f(no_consumer());  // no market file in the fuzzer's directory
    KVR::SimpleXMLParser xml;
    check(xml.open_c_str(file.empty() ? nullptr : file.data(), file.size()) == 0);
    f.load_sorting(xml);
    f.set_max_rows_per_side(64);

    KVR::RT_RequestRep req;
    req.key = "K-USA:L2";
    f.on_request(1, req);

    // Rows: 6 bytes each: code, type, side selector, price, volume, market maker.
    static const char* types[] = {"U", "D", "S", "", "A", "Update"};
    static const char* isos[] = {"K-USA:L2", "K-CAN:l2", "K:TV", "-X:L2"};
    size_t p = nul ? file_len + 1 : size;
    while (p + 6 <= size) {
        const uint8_t* r = data + p;
        p += 6;
        KVR::RT_Message m;
        m.set_key(isos[r[2] >> 6]);
        const std::string code(1, static_cast<char>('a' + r[0] % 32));
        m.set(KVR::FIDS::ORDER_CODE, code.c_str());
        m.set(KVR::FIDS::MSG_TYPE, types[r[1] % 6]);
        const std::string price = std::to_string(r[3] % 20) + (r[3] & 0x80 ? ".5" : "");
        const std::string vol = std::to_string(static_cast<int>(r[4] % 8) - 1);
        if (r[2] & 1) m.set(KVR::FIDS::BID_1, price.c_str());
        if (r[2] & 2) m.set(KVR::FIDS::BID_VOL_1, vol.c_str());
        if (r[2] & 4) m.set(KVR::FIDS::ASK_1, price.c_str());
        if (r[2] & 8) m.set(KVR::FIDS::ASK_VOL_1, vol.c_str());
        if (r[2] & 16)
            m.set(KVR::FIDS::MARKET_MAKER_ID, std::string(1, static_cast<char>(r[5])).c_str());
        if (r[2] & 32) m.set(KVR::FIDS::BID_TIME_1, std::to_string(r[5]).c_str());
        if (r[1] == 0xFF) m.set_stale(true, "x");
        KVR::RT_Record rec;
        f.on_message(1, m, rec);
        const kvr::datafeed::Level2Filter::L2Cache* book = f.book(1);
        check(book != nullptr);
        check_side(*book->m_bids, *book->m_bid_participants);
        check_side(*book->m_asks, *book->m_ask_participants);
        check(book->m_bids->size() <= 64 && book->m_asks->size() <= 64);
    }
    return 0;
}
