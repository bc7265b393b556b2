// Level 2 filter: per-stream books of bid and ask rows in per-market sort order.
#include "Level2Filter.h"

#include "vorn/ConfigFile.h"
#include "vorn/Logger.h"
#include "vorn/SimpleXMLParser.h"
#include "vorn/private/RT_Consumer.h"
#include "vorn/private/RT_Request.h"
#include "vorn/rt_fields.h"
#include "vorn/utils/string.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

// Source name passed with the full-side warning that insert_row logs.
static const char VORN_SRC[] = "src/Level2Filter";

namespace kvr {
namespace datafeed {

using KVR::RT_Field;
using KVR::RT_Message;
namespace FIDS = KVR::FIDS;

namespace {

// Returned by remove_entry when the id has no row on that side; on_message tests for it before
// writing an index.
constexpr unsigned NOT_FOUND = 0xFFFFFFFFu;
// How often a full side is reported per process before the notice goes quiet.
constexpr unsigned FULL_SIDE_WARN_LIMIT = 10;

// Columns are compared in turn, each a field id and whether it ascends; the first column that
// tells two rows apart decides, and rows equal on every column count as "before".
typedef std::vector<std::pair<int, bool>> SortOrder;
typedef Level2Filter::RowKey RowKey;
typedef Level2Filter::RowSlot RowSlot;

int64_t int_of(const RT_Message& msg, int fid) { return msg.get(fid).to_int64(); }

// Each side maps to its own first-level field, so one code path serves bids and asks.
int side_index(BidAsk side) { return side == L2_BID ? FIDS::BID_INDEX_1 : FIDS::ASK_INDEX_1; }
int side_price(BidAsk side) { return side == L2_BID ? FIDS::BID_1 : FIDS::ASK_1; }
int side_time(BidAsk side) { return side == L2_BID ? FIDS::BID_TIME_1 : FIDS::ASK_TIME_1; }

// Market of a row: after the first '-' (not at the start) and before the last ':' (not at the
// start of what remains); the whole key otherwise. "IBM-USA:L2" gives "USA".
void iso_of_key(const RT_Message& msg, std::string& iso) {
    int len = 0;
    const char* key = msg.get_key(&len);
    // A negative length is read as an empty key.
    iso.assign(key, static_cast<size_t>(len > 0 ? len : 0));
    const size_t dash = iso.find('-');
    if (dash != std::string::npos && dash > 0) {
        // For "IBM-USA:L2" the dash is at 3, leaving "USA:L2"; the colon is then at 3, leaving
        // "USA". A key with no dash, or one starting with '-', is kept whole, colon suffix
        // included.
        iso.erase(0, dash + 1);
        const size_t colon = iso.rfind(':');
        if (colon != std::string::npos && colon > 0) iso.erase(colon);
    }
}

// Sort column named in the market file: its bid and ask fields, 0 for an unknown name.
std::pair<int, int> column_fields(const std::string& name) {
    if (name == "TIME") return {FIDS::BID_TIME_1, FIDS::ASK_TIME_1};
    if (name == "SIZE") return {FIDS::BID_VOL_1, FIDS::ASK_VOL_1};
    if (name == "MPART") return {FIDS::MARKET_MAKER_ID, FIDS::MARKET_MAKER_ID};
    if (name == "SEQ") return {FIDS::SEQUENCE, FIDS::SEQUENCE};
    // Unknown names give 0, which load_sorting takes as a column to skip.
    return {0, 0};
}

// Element names in the market file match regardless of case.
bool names_equal(const std::string& a, const char* b) { return KVR::strcasecmp(a.c_str(), b) == 0; }

// Writes the index as decimal text, as "%d" shows it.
void write_index(RT_Message& msg, int fid, unsigned index) {
    char text[16];
    char* const end = text + sizeof text;
    char* p = end;
    // Indexes of 2^31 and above print negative, as they would through "%d"; NOT_FOUND would show
    // as "-1".
    const bool negative = static_cast<int>(index) < 0;
    unsigned v = negative ? 0u - index : index;
    // Digits are written from the end of the buffer backwards: 305 writes '5', '0', then '3', and
    // p ends on "305". Sixteen bytes hold ten digits and a sign.
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative) *--p = '-';
    msg.set(fid, p, static_cast<int>(end - p));
}

// The field's text compared as its C string (up to a NUL), ignoring case.
int compare_text(const RT_Message& a, const RT_Message& b, int fid) {
    // Each buffer holds MAX_FID_VALUE_SZ bytes plus the terminator the C-string compare needs; an
    // empty field compares as "".
    char x[KVR::MAX_FID_VALUE_SZ + 1];
    char y[KVR::MAX_FID_VALUE_SZ + 1];
    const RT_Field fa = a.get(fid);
    const RT_Field fb = b.get(fid);
    const size_t na = fa.empty() ? 0 : static_cast<size_t>(fa.size);
    const size_t nb = fb.empty() ? 0 : static_cast<size_t>(fb.size);
    if (na) std::memcpy(x, fa.ptr, na);
    if (nb) std::memcpy(y, fb.ptr, nb);
    x[na] = '\0';
    y[nb] = '\0';
    return KVR::strcasecmp(x, y);
}

// The side a row message is about, its two volumes already read.
BidAsk side_of_row(const RT_Message& msg, int64_t bid_volume, int64_t ask_volume) {
    // Positive volume decides first, then a positive date or time, then a positive price, bid
    // before ask at each step. With both volumes 0 and ASK_TIME_1 at 93000, the row is an ask.
    if (bid_volume > 0) return L2_BID;
    if (ask_volume > 0) return L2_ASK;
    if (int_of(msg, FIDS::BID_DATE_1) > 0 || int_of(msg, FIDS::BID_TIME_1) > 0) return L2_BID;
    if (int_of(msg, FIDS::ASK_DATE_1) > 0 || int_of(msg, FIDS::ASK_TIME_1) > 0) return L2_ASK;
    if (msg.get(FIDS::BID_1).to_double() > 0) return L2_BID;
    if (msg.get(FIDS::ASK_1).to_double() > 0) return L2_ASK;
    return L2_NO_SIDE;
}

// The row key of msg on one side, whose volume is already read.
RowKey key_of(const RT_Message& msg, BidAsk side, int64_t volume) {
    RowKey k;
    const RT_Field price = msg.get(side_price(side));
    // has_price records whether the price field is present, so a present price of 0 still sorts as
    // priced while an absent one sorts first.
    k.has_price = static_cast<bool>(price);
    k.price = price.to_double();
    k.time = int_of(msg, side_time(side));
    k.volume = volume;
    return k;
}

// comes_before over row keys. A side's orders name only that side's fields (load_sorting builds
// them so), which are the ones its keys hold; the market maker's text is read from the messages.
bool key_before(const RowKey& a, const RT_Message& row, const RowKey& b, const RT_Message& other,
                const SortOrder& order) {
    // Same rules as comes_before, but price, time and volume come from the cached keys instead of
    // being parsed from the messages again; only the market maker column reads message text.
    for (const auto& column : order) {
        const bool ascending = column.second;
        switch (column.first) {
        case FIDS::BID_1:
        case FIDS::ASK_1:
            // A row without a price goes before a priced one whatever the direction; two rows
            // without prices fall through to the next column.
            if (!a.has_price && b.has_price) return true;
            if (a.has_price && !b.has_price) return false;
            if (!a.has_price) break;
            if (a.price < b.price) return ascending;
            if (a.price > b.price) return !ascending;
            break;
        case FIDS::BID_TIME_1:
        case FIDS::ASK_TIME_1:
            if (a.time < b.time) return ascending;
            if (a.time > b.time) return !ascending;
            break;
        case FIDS::BID_VOL_1:
        case FIDS::ASK_VOL_1:
            if (a.volume < b.volume) return ascending;
            if (a.volume > b.volume) return !ascending;
            break;
        case FIDS::MARKET_MAKER_ID: {
            const int c = compare_text(row, other, column.first);
            if (c < 0) return ascending;
            if (c > 0) return !ascending;
            break;
        }
        default: break;
        }
    }
    // Ties answer true, so a new row lands ahead of every row it matches on all columns.
    return true;
}

// Participants maps an order id to its row's index on one side; Slots runs parallel to the rows,
// each slot holding that row's Participants entry and its sort key. Every change keeps rows[i],
// slots[i] and slots[i].partic->second == i in step.
typedef std::map<std::string, unsigned> Participants;
typedef std::vector<RowSlot> Slots;

// The rows of one side with their participant entries.
struct SideRef {
    std::vector<RT_Message>& rows;
    Participants& partic;
    Slots& slots;
};

// Bundles references to one side's three containers so the row helpers work on either side alike.
SideRef side_of(Level2Filter::L2Cache& cache, BidAsk side) {
    if (side == L2_BID) return {*cache.m_bids, *cache.m_bid_participants, *cache.m_bid_slots};
    return {*cache.m_asks, *cache.m_ask_participants, *cache.m_ask_slots};
}

// Moves the row at `from` to `to`: the slots in one block move, then the messages by exchanging
// neighbours (storage moves, fields are not copied), renumbering each row as it passes.
void move_row(SideRef& s, size_t from, size_t to) {
    // The slot is saved first because the block copy overwrites its position.
    const RowSlot moving = s.slots[from];
    const auto slot = [&s](size_t j) { return s.slots.begin() + static_cast<std::ptrdiff_t>(j); };
    // Moving from 1 to 3 over slots a b c d: the copy gives a c d d, then b goes to 3, giving a c
    // d b; rows are swapped 1↔2 and 2↔3 into the same order while c and d are renumbered 1 and 2,
    // and b gets 3. Cost grows with the distance moved.
    if (from < to)
        std::copy(slot(from + 1), slot(to + 1), slot(from));
    else if (from > to)
        std::copy_backward(slot(to), slot(from), slot(from + 1));
    s.slots[to] = moving;
    size_t j = from;
    for (; j < to; ++j) {
        s.rows[j].swap(s.rows[j + 1]);
        s.slots[j].partic->second = static_cast<unsigned>(j);
    }
    for (; j > to; --j) {
        s.rows[j].swap(s.rows[j - 1]);
        s.slots[j].partic->second = static_cast<unsigned>(j);
    }
    moving.partic->second = static_cast<unsigned>(to);
}

// binary_search over the rows as they would be without the row at `skip`, on row keys.
unsigned search(const std::vector<RT_Message>& rows, const std::vector<RowSlot>& slots,
                const RT_Message& msg, const RowKey& key, size_t skip, const SortOrder& order) {
    // A skip at or past the end skips nothing, which is how a new row is searched; otherwise the
    // row being replaced is left out so its old key does not affect where it goes.
    const size_t n = rows.size() - (skip < rows.size() ? 1 : 0);
    if (n == 0) return 0;
    auto before = [&](unsigned k) {
        // Virtual index k maps to the stored index, stepping over skip: with skip 2, k 2 reads row
        // 3.
        const size_t j = k < skip ? k : k + 1;
        return key_before(key, msg, slots[j].key, rows[j], order);
    };
    unsigned min = 0;
    unsigned max = static_cast<unsigned>(n - 1);
    for (;;) {
        if (max < min) return 0;
        // The result is a position among the n remaining rows, 0 to n, which move_row takes
        // directly since the skipped row is the one being moved.
        if (min == max) return before(min) ? min : min + 1;
        const unsigned mid = min + (max - min) / 2;
        if (before(mid))
            max = max - min < 2 ? min : mid - 1;
        else
            min = mid + 1;
    }
}

}  // namespace

bool is_level2(const char* key, size_t len) {
    // A key is level 2 when it ends in ":L2" or ":TV" in any case; ":L2" alone qualifies, and keys
    // shorter than three bytes never do.
    if (key == nullptr || len < 3) return false;
    const char* tail = key + len - 3;
    if (tail[0] != ':') return false;
    const int a = std::toupper(static_cast<unsigned char>(tail[1]));
    const int b = std::toupper(static_cast<unsigned char>(tail[2]));
    return (a == 'L' && b == '2') || (a == 'T' && b == 'V');
}

bool is_level2(const std::string& key) { return is_level2(key.data(), key.size()); }

// A fresh book has empty bid and ask sides, each container behind its own shared pointer.
Level2Filter::L2Cache::L2Cache()
    : m_bids(std::make_shared<std::vector<RT_Message>>()),
      m_asks(std::make_shared<std::vector<RT_Message>>()),
      m_bid_participants(std::make_shared<std::map<std::string, unsigned>>()),
      m_ask_participants(std::make_shared<std::map<std::string, unsigned>>()),
      m_bid_slots(std::make_shared<Slots>()),
      m_ask_slots(std::make_shared<Slots>()) {}

// Bids rank by price descending and asks by price ascending unless the market file adds columns.
Level2Filter::Level2Filter(KVR::RT_ConsumerImpl& consumer)
    : KVR::RT_FilterBase(consumer),
      m_consumer_lock(consumer),
      m_bid_default_order(std::make_shared<SortOrder>(1, std::make_pair(int(FIDS::BID_1), false))),
      m_ask_default_order(std::make_shared<SortOrder>(1, std::make_pair(int(FIDS::ASK_1), true))) {
    load_sorting();
    // The consumer's configuration may bound the book sides differently.
    if (const KVR::ConfigFile* cfg = consumer.m_config.get()) {
        // Only a positive setting replaces the row bound; 0 or a negative value leaves it
        // unchanged.
        const long rows = cfg->get("LEVEL2_MAX_ROWS_PER_SIDE", 0L);
        if (rows > 0) m_max_rows = static_cast<size_t>(rows);
    }
}

Level2Filter::~Level2Filter() = default;

bool Level2Filter::on_request(int srv_tag, const KVR::RT_RequestRep& req) {
    m_consumer_lock.assert_held();
    // Keys that are not level 2 get false and no book.
    if (!is_level2(req.key)) return false;
    m_cache.emplace(srv_tag, L2Cache());  // an existing book stays as it is
    return true;
}

bool Level2Filter::filter_off(int srv_tag, const RT_Message& msg) {
    m_consumer_lock.assert_held();
    int len = 0;
    const char* key = msg.get_key(&len);
    // A keyless stale message on a tag with a book is kept so on_message can empty that book;
    // otherwise any key that is not level 2 is filtered off.
    if (len <= 0 && msg.is_stale() && m_cache.count(srv_tag) != 0) return false;
    return !is_level2(key, static_cast<size_t>(len > 0 ? len : 0));
}

void Level2Filter::on_cancel(int srv_tag) {
    m_consumer_lock.assert_held();
    m_cache.erase(srv_tag);
}

const std::type_info& Level2Filter::feature_type() const { return typeid(Level2Filter); }

const Level2Filter::L2Cache* Level2Filter::book(int srv_tag) const {
    // nullptr when the tag has no book.
    const auto it = m_cache.find(srv_tag);
    return it == m_cache.end() ? nullptr : &it->second;
}

void Level2Filter::load_sorting() {
    KVR::SimpleXMLParser parser;
    // The file is opened by its bare name; if that fails the error is logged and the constructor's
    // default orders stay.
    if (parser.open("Level2Markets.xml") != 0) {
        VORN_LOG(KVR::VORN_LOG_ERROR, "Could not load Level2Markets.xml");
        return;
    }
    load_sorting(parser);
}

void Level2Filter::load_sorting(KVR::SimpleXMLParser& parser) {
    KVR::SimpleXMLElement elem;
    while (parser.get_next_element(elem)) {
        // Walks the file for Market and MarketDefaults blocks, reading the ISO and SortColumn
        // entries inside each up to its closing element; other elements are passed over.
        const bool defaults = names_equal(elem.name, "MarketDefaults");
        if (!defaults && !names_equal(elem.name, "Market")) continue;
        const char* end_name = defaults ? "/MarketDefaults" : "/Market";
        // A MarketDefaults block appends straight onto the shared default orders, which already
        // begin with price, so its columns apply even with no ISO listed.
        sort_order_ptr bid = defaults ? m_bid_default_order : std::make_shared<SortOrder>();
        sort_order_ptr ask = defaults ? m_ask_default_order : std::make_shared<SortOrder>();
        std::vector<std::string> isos;
        // Input that ends inside the element ends the walk; what was read so far still counts.
        while (parser.get_next_element(elem) && !names_equal(elem.name, end_name)) {
            if (names_equal(elem.name, "ISO")) {
                isos.push_back(KVR::to_upper(elem.text));
            } else if (names_equal(elem.name, "SortColumn")) {
                const std::string* dir = elem.find_attribute("direction");
                const std::pair<int, int> fields = column_fields(elem.text);
                // A column with no direction attribute or an unknown name is skipped; any
                // direction other than "descending", in any case, ascends.
                if (dir == nullptr || fields.first == 0) continue;
                const bool ascending = KVR::strcasecmp(dir->c_str(), "descending") != 0;
                bid->emplace_back(fields.first, ascending);
                ask->emplace_back(fields.second, ascending);
            }
        }
        if (isos.empty()) continue;
        if (!bid->empty()) {
            // Price is put first so it always outranks the listed columns: SortColumn TIME
            // ascending gives bid order BID_1 descending, then BID_TIME_1 ascending. A market with
            // no usable column is not registered and keeps the defaults.
            bid->insert(bid->begin(), std::make_pair(int(FIDS::BID_1), false));
            for (const std::string& iso : isos) m_bid_sort_map.emplace(iso, bid);  // first wins
        }
        if (!ask->empty()) {
            ask->insert(ask->begin(), std::make_pair(int(FIDS::ASK_1), true));
            for (const std::string& iso : isos) m_ask_sort_map.emplace(iso, ask);
        }
    }
}

BidAsk Level2Filter::determine_order_side(const RT_Message& msg) const {
    return side_of_row(msg, int_of(msg, FIDS::BID_VOL_1), int_of(msg, FIDS::ASK_VOL_1));
}

unsigned Level2Filter::remove_entry(L2Cache& cache, BidAsk bid_ask, const std::string& id) {
    SideRef s = side_of(cache, bid_ask);
    const auto it = s.partic.find(id);
    if (it == s.partic.end()) return NOT_FOUND;
    const unsigned index = it->second;
    // Moving the row to the end before popping shifts the later rows up one and renumbers them;
    // the index returned is where it stood.
    move_row(s, index, s.rows.size() - 1);
    s.rows.pop_back();
    s.slots.pop_back();
    s.partic.erase(it);
    return index;
}

const SortOrder& Level2Filter::order_for(BidAsk side, const std::string& iso) const {
    // Codes are matched in upper case, as load_sorting stores them; an unlisted code or an empty
    // map gives the side's default.
    const sort_order_map& by_iso = side == L2_BID ? m_bid_sort_map : m_ask_sort_map;
    if (!by_iso.empty()) {
        const auto it = by_iso.find(KVR::to_upper(iso));
        if (it != by_iso.end()) return *it->second;
    }
    return side == L2_BID ? *m_bid_default_order : *m_ask_default_order;
}

bool Level2Filter::comes_before(const RT_Message& row, const RT_Message& other, BidAsk bid_ask,
                                const std::string& iso_code) const {
    // Same tests as key_before, but every field is parsed from the messages on each call; time and
    // volume compare as 64-bit integers.
    for (const auto& column : order_for(bid_ask, iso_code)) {
        const int fid = column.first;
        const bool ascending = column.second;
        switch (fid) {
        case FIDS::BID_1:
        case FIDS::ASK_1: {
            const RT_Field a = row.get(fid);
            const RT_Field b = other.get(fid);
            if (!a && b) return true;
            if (a && !b) return false;
            if (!a && !b) break;
            const double x = a.to_double();
            const double y = b.to_double();
            if (x < y) return ascending;
            if (x > y) return !ascending;
            break;
        }
        case FIDS::BID_TIME_1:
        case FIDS::ASK_TIME_1:
        case FIDS::BID_VOL_1:
        case FIDS::ASK_VOL_1: {
            const int64_t x = int_of(row, fid);
            const int64_t y = int_of(other, fid);
            if (x < y) return ascending;
            if (x > y) return !ascending;
            break;
        }
        case FIDS::MARKET_MAKER_ID: {
            const int c = compare_text(row, other, fid);
            if (c < 0) return ascending;
            if (c > 0) return !ascending;
            break;
        }
        default: break;
        }
    }
    return true;
}

unsigned Level2Filter::binary_search(const l2_msgs_ptr& msg_vec, const RT_Message& msg,
                                     unsigned min, unsigned max, BidAsk bid_ask,
                                     const std::string& iso_code) const {
    // Searches rows[min..max] inclusive, so max must be a valid index; the answer is max+1 when
    // msg goes after all of them.
    const std::vector<RT_Message>& rows = *msg_vec;
    for (;;) {
        if (max < min) return 0;
        if (min == max) return comes_before(msg, rows[min], bid_ask, iso_code) ? min : min + 1;
        const unsigned mid = min + (max - min) / 2;
        if (comes_before(msg, rows[mid], bid_ask, iso_code))
            max = max - min < 2 ? min : mid - 1;
        else
            min = mid + 1;
    }
}

const SortOrder& Level2Filter::order_of(BidAsk side, const RT_Message& msg) {
    const sort_order_map& by_iso = side == L2_BID ? m_bid_sort_map : m_ask_sort_map;
    if (!by_iso.empty()) {
        // The market code goes into the reused member m_iso, and is only parsed when some market
        // is registered for this side.
        iso_of_key(msg, m_iso);
        KVR::to_upper(m_iso);
        const auto it = by_iso.find(m_iso);
        if (it != by_iso.end()) return *it->second;
    }
    return side == L2_BID ? *m_bid_default_order : *m_ask_default_order;
}

int Level2Filter::insert_row(L2Cache& cache, BidAsk side, const RT_Message& msg,
                             const std::string& id, int64_t volume) {
    SideRef s = side_of(cache, side);
    const SortOrder& order = order_of(side, msg);
    const RowKey key = key_of(msg, side, volume);
    const auto found = s.partic.find(id);
    // Updates to an existing row are not bounded by m_max_rows; only new rows can be dropped.
    if (found != s.partic.end()) {
        // Same result as removing the row and inserting the new one, without giving up its
        // storage: the stored row takes the new fields in its own room.
        const size_t old = found->second;
        // The search leaves the old row out, so its answer is already the final index for
        // move_row.
        const unsigned i = search(s.rows, s.slots, msg, key, old, order);
        s.rows[old] = msg;
        s.slots[old].key = key;
        move_row(s, old, i);
        return static_cast<int>(i);
    }
    // A new row on a full side is logged and -1 tells on_message to write no index for that side.
    if (s.rows.size() >= m_max_rows) {
        std::ostringstream os;
        os << "Level 2 book side full (" << m_max_rows << " rows), row dropped: " << id << '\n';
        const std::string text = os.str();
        KVR::Logger::log_limited_p(KVR::VORN_LOG_WARN, VORN_SRC, __LINE__, text.data(), text.size(),
                                   FULL_SIDE_WARN_LIMIT, std::string());
        return -1;
    }
    // The row is appended with its participant entry pointing at the last index, then moved into
    // sorted place, renumbering the rows it passes.
    const unsigned i = search(s.rows, s.slots, msg, key, s.rows.size(), order);
    s.rows.push_back(msg);
    s.slots.push_back({s.partic.emplace(id, static_cast<unsigned>(s.rows.size() - 1)).first, key});
    move_row(s, s.rows.size() - 1, i);
    return static_cast<int>(i);
}

bool Level2Filter::on_message(int srv_tag, RT_Message& msg, KVR::RT_Record& /*rec*/) {
    m_consumer_lock.assert_held();
    const auto found = m_cache.find(srv_tag);
    // Messages for tags without a book are not handled.
    if (found == m_cache.end()) return false;
    if (msg.is_stale()) {
        // A stale message empties the book and is passed on.
        found->second = L2Cache();
        return true;
    }
    L2Cache& cache = found->second;
    const RT_Field code = msg.get(FIDS::ORDER_CODE);
    // A message with no ORDER_CODE gets the empty id, which is a real key: all such rows share one
    // entry per side.
    m_id.assign(code.empty() ? "" : code.ptr, code.empty() ? 0 : static_cast<size_t>(code.size));
    const std::string& id = m_id;
    // Values, not views: writing an index may move the message's bytes.
    const RT_Field type_field = msg.get(FIDS::MSG_TYPE);
    const bool typed = !type_field.empty();
    // Only the first character of MSG_TYPE selects the action.
    const char type0 = typed ? type_field.ptr[0] : '\0';

    // A delete removes the id from both sides and writes each index it held; a delete for an
    // unknown id returns false.
    if (typed && type0 == 'D') {
        const unsigned bid = remove_entry(cache, L2_BID, id);
        const unsigned ask = remove_entry(cache, L2_ASK, id);
        if (bid == NOT_FOUND && ask == NOT_FOUND) return false;
        if (bid != NOT_FOUND) write_index(msg, FIDS::BID_INDEX_1, bid);
        if (ask != NOT_FOUND) write_index(msg, FIDS::ASK_INDEX_1, ask);
        return true;
    }

    const RT_Field bid_field = msg.get(FIDS::BID_VOL_1);
    const RT_Field ask_field = msg.get(FIDS::ASK_VOL_1);
    const int64_t volume[2] = {bid_field.to_int64(), ask_field.to_int64()};
    // carried tells an absent volume from one sent as 0; has_bid and has_ask need a volume above
    // 0.
    const bool carried[2] = {static_cast<bool>(bid_field), static_cast<bool>(ask_field)};
    const bool has_bid = volume[L2_BID] > 0;
    const bool has_ask = volume[L2_ASK] > 0;
    bool changed = false;
    // Messages typed 'S' and untyped ones skip removal and only place rows on sides with positive
    // volume. Example: a row on both sides updated with BID_VOL_1 0 and ASK_VOL_1 200 reads as an
    // ask; the bid row is removed and its old index written, then the ask row is placed and its
    // new index written.
    if (typed && type0 != 'S') {
        // A side whose volume is 0 loses the row: the side the row names (an absent volume
        // reads as 0 there), and the other side when the message carries its volume as 0, so
        // that a row on both sides leaves no ghost behind.
        const BidAsk side = side_of_row(msg, volume[L2_BID], volume[L2_ASK]);
        bool removed = false;
        for (const BidAsk s : {L2_BID, L2_ASK}) {
            const bool zero = volume[s] == 0 && (s == side || carried[s]);
            if (!zero) continue;
            const unsigned old = remove_entry(cache, s, id);
            if (old == NOT_FOUND) continue;
            write_index(msg, side_index(s), old);
            removed = true;
        }
        changed = removed;
        // side_of_row prefers a side with positive volume, so its volume being 0 here means
        // neither volume is positive and nothing is inserted; the message becomes a delete only if
        // a row was removed.
        if (side != L2_NO_SIDE && volume[side] == 0) {
            if (removed && !has_bid && !has_ask) msg.set(FIDS::MSG_TYPE, "D");
            return true;
        }
        // Reached with no side found, or with a negative volume on the named side; removals there
        // still turn the message into a delete.
        if (removed && !has_bid && !has_ask) {
            msg.set(FIDS::MSG_TYPE, "D");
            return true;
        }
    }

    if (!has_bid && !has_ask) return changed;
    // Each side with positive volume gets the row and its new index written; a full side gets no
    // index.
    for (const BidAsk s : {L2_BID, L2_ASK}) {
        if (!(s == L2_BID ? has_bid : has_ask)) continue;
        const int i = insert_row(cache, s, msg, id, volume[s]);
        if (i < 0) continue;
        write_index(msg, side_index(s), static_cast<unsigned>(i));
        changed = true;
    }
    // True when any row was removed or placed.
    return changed;
}

}  // namespace datafeed
}  // namespace kvr
