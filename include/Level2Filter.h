// Level 2 (market depth) filter: keeps the bid and ask rows of every Level 2 stream of one
// consumer in per-market sort order and writes each row's position into the row messages
// before the application sees them.
#ifndef VORN_LEVEL2FILTER_H
#define VORN_LEVEL2FILTER_H

#include "vorn/detail/Lock.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/Level2Keys.h"
#include "vorn/private/RT_FilterBase.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace KVR {
class SimpleXMLParser;
}

namespace kvr {
namespace datafeed {

// A book side. L2_NO_SIDE: a row message that names neither side.
enum BidAsk { L2_BID = 0, L2_ASK = 1, L2_NO_SIDE = 2 };

// Not thread-safe on its own: every call comes from the consumer with its recursive mutex held
// (dispatch, request or cancel), as for every filter, and that mutex guards the filter's state.
// The consumer calls through RT_FilterBase, where the analysis cannot follow the lock, so the
// entry points assert it (the debug build ends the process unless the calling thread holds it);
// the other members state it as VORN_REQUIRES. Construction and destruction need no lock.
class VORN_API Level2Filter : public KVR::RT_FilterBase {
public:
    typedef std::shared_ptr<std::vector<KVR::RT_Message>> l2_msgs_ptr;
    typedef std::shared_ptr<std::map<std::string, unsigned>> l2_partic_ptr;
    typedef std::shared_ptr<std::vector<std::pair<int, bool>>> sort_order_ptr;
    typedef std::map<std::string, sort_order_ptr> sort_order_map;

    // The sort columns of a stored row, read once when the row is stored, so that a search
    // compares numbers instead of parsing field texts. Absent fields read as 0.
    struct RowKey {
        double price = 0;
        int64_t time = 0;
        int64_t volume = 0;
        bool has_price = false;
    };
    // Per position of a row: its participant entry (indexes move without lookups) and its key.
    struct RowSlot {
        std::map<std::string, unsigned>::iterator partic;
        RowKey key;
    };
    typedef std::shared_ptr<std::vector<RowSlot>> l2_slots_ptr;

    // One book. Copies share the containers: a copy is the same book.
    struct VORN_API L2Cache {
        L2Cache();
        l2_msgs_ptr m_bids;
        l2_msgs_ptr m_asks;
        l2_partic_ptr m_bid_participants;
        l2_partic_ptr m_ask_participants;
        l2_slots_ptr m_bid_slots;
        l2_slots_ptr m_ask_slots;
    };

    // Rows a side holds at most unless the consumer's configuration sets
    // "LEVEL2_MAX_ROWS_PER_SIDE"; a new row past the limit is not inserted (a rate-limited WARN).
    static constexpr size_t DEFAULT_MAX_ROWS_PER_SIDE = 10000;

    // Reads "Level2Markets.xml" from the working directory (an ERROR when it cannot).
    explicit Level2Filter(KVR::RT_ConsumerImpl& consumer);
    ~Level2Filter() override;

    // The consumer's mutex held (asserted).
    bool on_request(int srv_tag, const KVR::RT_RequestRep& req) override;
    bool filter_off(int srv_tag, const KVR::RT_Message& msg) override;
    bool on_message(int srv_tag, KVR::RT_Message& msg, KVR::RT_Record& rec) override;
    void on_cancel(int srv_tag) override;
    const std::type_info& feature_type() const override;

    void load_sorting() VORN_REQUIRES(m_consumer_lock);
    // The same over input already opened; used by load_sorting and by tests.
    void load_sorting(KVR::SimpleXMLParser& parser) VORN_REQUIRES(m_consumer_lock);
    BidAsk determine_order_side(const KVR::RT_Message& msg) const;
    // Index the row had on that side, or 0xFFFFFFFF when it was not there.
    unsigned remove_entry(L2Cache& cache, BidAsk bid_ask, const std::string& id)
        VORN_REQUIRES(m_consumer_lock);
    bool comes_before(const KVR::RT_Message& msg1, const KVR::RT_Message& msg2, BidAsk bid_ask,
                      const std::string& iso_code) const VORN_REQUIRES(m_consumer_lock);
    unsigned binary_search(const l2_msgs_ptr& msg_vec, const KVR::RT_Message& msg, unsigned min,
                           unsigned max, BidAsk bid_ask, const std::string& iso_code) const
        VORN_REQUIRES(m_consumer_lock);

    // The book of a server tag, or null; for inspection.
    const L2Cache* book(int srv_tag) const VORN_REQUIRES(m_consumer_lock);
    size_t max_rows_per_side() const VORN_REQUIRES(m_consumer_lock) { return m_max_rows; }
    // 0 restores the default.
    void set_max_rows_per_side(size_t rows) VORN_REQUIRES(m_consumer_lock) {
        m_max_rows = rows ? rows : DEFAULT_MAX_ROWS_PER_SIDE;
    }

    Level2Filter(const Level2Filter&) = delete;
    Level2Filter& operator=(const Level2Filter&) = delete;

private:
    typedef std::vector<std::pair<int, bool>> SortOrder;

    const SortOrder& order_for(BidAsk side, const std::string& iso) const
        VORN_REQUIRES(m_consumer_lock);
    // The order of one side for the market of msg's key.
    const SortOrder& order_of(BidAsk side, const KVR::RT_Message& msg)
        VORN_REQUIRES(m_consumer_lock);
    // Puts a copy of msg on one side at its sorted place, replacing the row of the same id (whose
    // storage it reuses); the index, or -1 when a new row finds the side full. `volume` is the
    // row's volume on that side.
    int insert_row(L2Cache& cache, BidAsk side, const KVR::RT_Message& msg, const std::string& id,
                   int64_t volume) VORN_REQUIRES(m_consumer_lock);

    // The owning consumer's recursive mutex; fixed after construction.
    const KVR::Lock& m_consumer_lock;
    std::map<int, L2Cache> m_cache VORN_GUARDED_BY(m_consumer_lock);
    // The sort orders: the market file may be read again (load_sorting), and the defaults are
    // shared objects it fills in place.
    sort_order_ptr m_bid_default_order VORN_GUARDED_BY(m_consumer_lock);
    sort_order_ptr m_ask_default_order VORN_GUARDED_BY(m_consumer_lock);
    sort_order_map m_bid_sort_map VORN_GUARDED_BY(m_consumer_lock);
    sort_order_map m_ask_sort_map VORN_GUARDED_BY(m_consumer_lock);
    size_t m_max_rows VORN_GUARDED_BY(m_consumer_lock) = DEFAULT_MAX_ROWS_PER_SIDE;
    // Scratch texts of the row being handled; their room is kept from row to row.
    std::string m_id VORN_GUARDED_BY(m_consumer_lock);
    std::string m_iso VORN_GUARDED_BY(m_consumer_lock);
};

}  // namespace datafeed
}  // namespace kvr

#endif
