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
#include <memory>
#include <string>
#include <vector>

namespace {

const bool quiet = (KVR::Logger::log_level(KVR::VORN_LOG_PANIC), true);

void check(bool ok) {
    if (!ok) std::abort();
}

// A consumer that is never connected: the filter only keeps a pointer to its owner. Its mutex
// stays held by the fuzzing thread, as a consumer holds it around every filter call. The analysis
// cannot follow a lock held for the process's life, nor tie the filter's lock to this consumer:
// the functions that rely on it say so.
KVR::RT_ConsumerImpl& no_consumer() {
    static KVR::RT_ConsumerImpl* consumer = []() VORN_NO_THREAD_SAFETY_ANALYSIS {
        auto* c = new KVR::RT_ConsumerImpl("/nonexistent/vorn-level2.cfg");
        c->lock();
        return c;
    }();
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

// Market of a key as the filter reads it: after the first '-' (not leading), before the last ':'.
std::string iso_of(const std::string& key) {
    const size_t dash = key.find('-');
    if (dash == std::string::npos || dash == 0) return key;
    std::string iso = key.substr(dash + 1);
    const size_t colon = iso.rfind(':');
    if (colon != std::string::npos && colon > 0) iso.erase(colon);
    return iso;
}

// A row inserted on one side at `at` sits where the public binary_search puts it among the
// side's other rows as they were before the message.
void check_insert(const kvr::datafeed::Level2Filter& f, const std::vector<KVR::RT_Message>& before,
                  const KVR::RT_Message& msg, const std::string& code, kvr::datafeed::BidAsk side,
                  unsigned at) VORN_NO_THREAD_SAFETY_ANALYSIS {
    auto others = std::make_shared<std::vector<KVR::RT_Message>>();
    for (const auto& r : before)
        if (r.get(KVR::FIDS::ORDER_CODE).to_string() != code) others->push_back(r);
    const unsigned want = others->empty()
                              ? 0
                              : f.binary_search(others, msg, 0, unsigned(others->size() - 1), side,
                                                iso_of(msg.get_key()));
    check(want == at);
}

}  // namespace

// The mutex of the filter's consumer is held (no_consumer).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data,
                                      size_t size) VORN_NO_THREAD_SAFETY_ANALYSIS {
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
        // Rows that will be inserted are checked against the book as it was before.
        const KVR::RT_Message sent = m;
        const bool typed_delete = types[r[1] % 6][0] == 'D';
        const int vol_fids[2] = {KVR::FIDS::BID_VOL_1, KVR::FIDS::ASK_VOL_1};
        const int index_fids[2] = {KVR::FIDS::BID_INDEX_1, KVR::FIDS::ASK_INDEX_1};
        std::vector<KVR::RT_Message> before[2];
        const bool inserts =
            !m.is_stale() && !typed_delete &&
            (m.get(vol_fids[0]).to_int64() > 0 || m.get(vol_fids[1]).to_int64() > 0);
        if (inserts) {
            before[0] = *f.book(1)->m_bids;
            before[1] = *f.book(1)->m_asks;
        }
        KVR::RT_Record rec;
        f.on_message(1, m, rec);
        const kvr::datafeed::Level2Filter::L2Cache* book = f.book(1);
        check(book != nullptr);
        for (int s = 0; inserts && s < 2; ++s) {
            const auto& rows = s == 0 ? *book->m_bids : *book->m_asks;
            if (sent.get(vol_fids[s]).to_int64() <= 0 || !m.exists(index_fids[s])) continue;
            const unsigned at = static_cast<unsigned>(m.get(index_fids[s]).to_int64());
            check(at < rows.size() && rows[at].get(KVR::FIDS::ORDER_CODE).to_string() == code);
            check_insert(f, before[s], sent, code, static_cast<kvr::datafeed::BidAsk>(s), at);
        }
        check_side(*book->m_bids, *book->m_bid_participants);
        check_side(*book->m_asks, *book->m_ask_participants);
        check(book->m_bids->size() <= 64 && book->m_asks->size() <= 64);
    }
    return 0;
}
