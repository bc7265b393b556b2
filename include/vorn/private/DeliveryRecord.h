// Where a consumer's dispatch stands in delivering: the batch it took from the connection, the
// entry it is delivering and what that entry still owes (the second stage of a control event,
// and callbacks). Dispatch works from this record (an entry leaves the batch before it is
// handled, a client leaves the owed calls before it is called), so when a callback throws the
// record already says where delivery stopped, and the next dispatch goes on from there. A link
// change settles it at once (settle_link): nothing of an old link is delivered to the next.
// Held by the consumer and guarded by its mutex; no lock of its own.
#ifndef VORN_PRIVATE_DELIVERYRECORD_H
#define VORN_PRIVATE_DELIVERYRECORD_H

#include "vorn/private/MessageQueue.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace KVR {

class DeliveryRecord {
public:
    // What a call owes its client: the current entry's message, or the stale notice of a lost
    // link or of one lost service.
    enum class Call : uint8_t { MESSAGE, LINK_LOST, SERVICE_LOST };
    struct Owed {
        int clnt_tag;
        Call what;
    };
    // The stale reason a notice carries (also the reason a lost link marks records with).
    static constexpr std::string_view stale_reason(Call why) {
        return why == Call::SERVICE_LOST ? std::string_view("Service Closed Connection")
                                         : std::string_view("Server Closed Connection");
    }

    DeliveryRecord() = default;
    DeliveryRecord(const DeliveryRecord&) = delete;
    DeliveryRecord& operator=(const DeliveryRecord&) = delete;

    // ---- The batch and the current entry ----

    // The entries of the batch not taken yet, in order.
    QueuedMsgs_t& rest() { return m_rest; }
    // Makes the next entry the current one and returns it; no entry is current, and the rest or
    // produced is not empty. Messages produced while the batch is delivered (all of them) move
    // in front of the rest of the batch first.
    QueuedMsg& take_next(QueuedMsgs_t& produced);
    // The current entry's message; null when there is none.
    RT_Message* message();
    // The current entry is done: it goes to the back of done and nothing stays owed for it.
    void finish_entry(QueuedMsgs_t& done);

    // ---- What the current entry owes ----

    // The second stage of control event `event` (the consumer's own numbering), owed once the
    // control callback has returned. At most one is owed.
    void owe_event(int event) { m_event = event; }
    bool owes_event() const { return m_event >= 0; }
    // The owed event, -1 for none.
    int owed_event() const { return m_event; }
    // Takes the owed event off the record; owes_event() is true.
    int take_event() {
        const int e = m_event;
        m_event = -1;
        return e;
    }

    // The current message goes to clients (in the order they joined stream srv_tag): the last
    // one first.
    template <class Tags>
    void owe_message(int srv_tag, const Tags& clients) {
        m_srv_tag = srv_tag;
        for (const int t : clients) m_owed.push_back(Owed{t, Call::MESSAGE});
    }
    // A stale notice for each of clients, the last one first, after every notice owed already.
    void owe_notices(const std::vector<int>& clients, Call why);
    bool owes_calls() const { return !m_owed.empty(); }
    size_t owed_calls() const { return m_owed.size(); }
    // Takes the next call off the record; owes_calls() is true.
    Owed next_call() {
        const Owed o = m_owed.back();
        m_owed.pop_back();
        return o;
    }
    // The stream whose message the MESSAGE calls deliver.
    int srv_tag() const { return m_srv_tag; }
    // A cancelled client is owed nothing more.
    void drop_client(int clnt_tag);

    // ---- Stops and link changes ----

    // Delivery stopped (a callback threw): the messages produced so far would have come next,
    // so they move in front of the rest now.
    void stop(QueuedMsgs_t& produced) { m_rest.splice(m_rest.begin(), produced); }
    // A dispatch begins: messages produced since a stop are newer than what it left, so they go
    // behind the rest.
    void resume(QueuedMsgs_t& produced) { m_rest.splice(m_rest.end(), produced); }
    // A link ends or the next begins: what of the old link the record holds is settled. The
    // owed stream-message calls go; the stale notices stay when keep_notices (the subscriptions
    // stay, and nothing else tells those clients), and the owed control event when keep_event.
    // With cut, the rest of the batch goes to the back of gone; without, only its entries whose
    // message names a stream do (what a closed consumer's batch holds besides its
    // "DISCONNECTED" came from filters). The current entry stays until finish_entry, since its
    // callback may be running; nothing is owed for it but what is kept.
    void settle_link(QueuedMsgs_t& gone, bool cut, bool keep_notices, bool keep_event);
    // Moves the entries of from whose message names a stream (tag not 0) to the back of to.
    static void move_stream_messages(QueuedMsgs_t& from, QueuedMsgs_t& to);
    // An early end of dispatch: everything held goes to the back of done.
    void discard(QueuedMsgs_t& done);

    // An owed event, owed calls or entries left in the batch: work for the next dispatch.
    bool holds_work() const { return m_event >= 0 || !m_owed.empty() || !m_rest.empty(); }
    bool empty() const { return !holds_work() && m_current.empty(); }

private:
    QueuedMsgs_t m_rest;
    QueuedMsgs_t m_current;  // at most one entry
    std::vector<Owed> m_owed;
    int m_srv_tag = 0;
    int m_event = -1;
};

}  // namespace KVR

#endif
