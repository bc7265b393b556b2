// Where a consumer's dispatch stands in delivering: the batch it took from the connection, the
// entry it is delivering and the callbacks that entry still owes. Dispatch works from this record
// (an entry leaves the batch before it is handled, a client leaves the owed calls before it is
// called), so when a callback throws the record already says where delivery stopped, and the
// next dispatch goes on from there. Held by the consumer and guarded by its mutex; no lock of
// its own.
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
    // Makes the first entry of the rest the current one and returns it; the rest is not empty
    // and no entry is current.
    QueuedMsg& take_next();
    // The current entry's message; null when there is none.
    RT_Message* message();
    // The current entry is done: it goes to the back of done and no call stays owed for it.
    void finish_entry(QueuedMsgs_t& done);

    // ---- Calls the current entry owes ----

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
    // No call is owed any more (the tables they name are gone).
    void drop_calls() { m_owed.clear(); }

    // ---- The rules ----

    // Resuming after a stop: keeps only the calls whose client still wants them. stream_of(tag)
    // gives the server tag of client tag while both the client and that stream are live, 0
    // otherwise. The message goes to a client still on its stream; a notice to a live client.
    template <class StreamOf>
    void keep_live_calls(StreamOf stream_of) {
        size_t kept = 0;
        for (const Owed& o : m_owed) {
            const int s = stream_of(o.clnt_tag);
            if (s == 0 || (o.what == Call::MESSAGE && s != m_srv_tag)) continue;
            m_owed[kept++] = o;
        }
        m_owed.resize(kept);
    }
    // Dropping on link loss: the record belongs to the link that was current at the count of
    // disconnects it was last kept for. When disconnects differs, everything it holds (the calls,
    // the current entry and the rest) goes to the back of done. It then belongs to disconnects.
    // True when something was dropped.
    bool keep_for_link(unsigned int disconnects, QueuedMsgs_t& done);
    // An early end of dispatch: everything held goes to the back of done.
    void discard(QueuedMsgs_t& done);

    // Calls owed or entries left in the batch: work for the next dispatch.
    bool holds_work() const { return !m_owed.empty() || !m_rest.empty(); }
    bool empty() const { return m_owed.empty() && m_current.empty() && m_rest.empty(); }

private:
    QueuedMsgs_t m_rest;
    QueuedMsgs_t m_current;  // at most one entry
    std::vector<Owed> m_owed;
    int m_srv_tag = 0;
    unsigned int m_disconnects = 0;
};

}  // namespace KVR

#endif
