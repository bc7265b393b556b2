// Level 2 (market depth) feature: enabled on a consumer, it keeps the bid and ask rows of every
// Level 2 stream in per-market sort order and writes each row's position into BID_INDEX_1 /
// ASK_INDEX_1 before the application's callback sees the row.
#ifndef VORN_LEVEL2FEATURE_H
#define VORN_LEVEL2FEATURE_H

#include "vorn/detail/RT_Feature.h"
#include "vorn/detail/vorn_config.h"

namespace KVR {

// Usage: Level2Feature l2; l2.enable(consumer); — the filter then belongs to the consumer and
// outlives the handle. The sort orders come from "Level2Markets.xml" in the working directory,
// read when the feature is first enabled on a consumer.
//
// Which streams. A request whose key ends in ":L2" or ":TV" (any case) gets a book when the
// feature is enabled on the consumer as the request goes out: enable it before requesting. A
// request sent while the feature is off has no book, and its messages pass unchanged. Bulk
// requests leave such keys out: request each book on its own.
//
// The rows. Each message of a book stream is one row: an order or a market maker's quote,
// identified by the text of ORDER_CODE (520), on the bid side (BID_1 100 price, BID_VOL_1 104
// volume), the ask side (ASK_1 200, ASK_VOL_1 204) or both. The server sends the rows of the
// image first (MSG_TYPE "S" in the demo), then new rows, changes and deletes, each a whole row:
// a row takes the fields of its latest message, and fields that message lacks are gone. Each
// side is sorted by the market's order (docs/LEVEL2_MARKETS.md; without the file, bids by price
// highest first, asks lowest first, a row without a price before every row with one; a new row
// goes before the rows it ties with). The market is the key's text after its first '-' up to
// its last ':' ("VOD-GBR:L2" is GBR).
//
// What the callback gets. Before a row message reaches the callback, the library writes the
// row's index on each side it changed, as decimal text: BID_INDEX_1 (150) for the bid side,
// ASK_INDEX_1 (250) for the ask side. Indexes start at 0, the top of the book. For each side:
//   - no index field: nothing changed on that side (also for a row the library did not take:
//     no volume above 0 on either side, a delete of an unknown ORDER_CODE, a new row beyond
//     LEVEL2_MAX_ROWS_PER_SIDE, docs/CONFIGURATION.md);
//   - a delete: MSG_TYPE starting with 'D', or the side's volume 0 or absent (the library then
//     rewrites MSG_TYPE to "D" when the message has no volume above 0): the row leaves that
//     side, and the index is where it was before it left;
//   - otherwise an insert or an update: take the row with this ORDER_CODE off that side, if it is
//     there, then insert the message's row at the index. The index counts the rows with the old
//     row already taken off, so it is the row's place in the book after the change.
// A volume of 0 removes a row only for a MSG_TYPE that is not empty and does not start with 'S'
// (an image row with volume 0 is not taken). A row on both sides may leave one side (its index
// there, volume 0) and move on the other in the same message. So an application keeps each side
// as a list and applies these three rules, message by message, in the order the callbacks come;
// examples/vorn_subscriber.cpp does so (installed in share/doc/kvrrt/examples).
//
// The record. The `rec` a book stream's callback gets, and get_record, hold every row message's
// fields laid over each other (the latest value of each field): not a book. Keep the book from
// the messages.
//
// Stale. When the stream turns stale (a lost link or service: the callback gets a message with
// is_stale()), the library empties its book: empty yours. Once the stream is live again the
// server sends its rows again, and their indexes count from an empty book.
//
// Threads: the filter runs inside dispatch (and request and cancel) under the consumer's mutex;
// enable, disable and is_active take that mutex and may be called from any thread, callbacks
// included.
class VORN_API Level2Feature : public RT_Feature {
public:
    Level2Feature();
    ~Level2Feature() override;
};

}  // namespace KVR

#endif
