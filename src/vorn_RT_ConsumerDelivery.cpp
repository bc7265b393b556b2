// Dispatch's delivery: the record of where delivery stands, the loop over the batch, the calls
// each entry owes, and the one way out of dispatch.
#include "vorn/private/DeliveryRecord.h"
#include "vorn/private/RT_Consumer.h"
#include "vorn/private/RT_Message.h"
#include "vorn/sys/networking.h"
#include "vorn/sys/threading.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace KVR {

// ---- DeliveryRecord ----

QueuedMsg& DeliveryRecord::take_next(QueuedMsgs_t& produced) {
    VORN_ASSERT(m_current.empty() && m_owed.empty() && m_event < 0);
    if (!produced.empty()) m_rest.splice(m_rest.begin(), produced);
    VORN_ASSERT(!m_rest.empty());
    m_current.splice(m_current.end(), m_rest, m_rest.begin());
    return m_current.back();
}

RT_Message* DeliveryRecord::message() {
    return m_current.empty() ? nullptr : static_cast<RT_Message*>(m_current.back());
}

void DeliveryRecord::finish_entry(QueuedMsgs_t& done) {
    m_owed.clear();
    m_event = -1;
    done.splice(done.end(), m_current);
}

void DeliveryRecord::owe_notices(const std::vector<int>& clients, Call why) {
    // Below those owed already: they are made first.
    std::vector<Owed> group;
    group.reserve(clients.size());
    for (const int t : clients) group.push_back(Owed{t, why});
    m_owed.insert(m_owed.begin(), group.begin(), group.end());
}

void DeliveryRecord::drop_client(int clnt_tag) {
    m_owed.erase(std::remove_if(m_owed.begin(), m_owed.end(),
                                [clnt_tag](const Owed& o) { return o.clnt_tag == clnt_tag; }),
                 m_owed.end());
}

void DeliveryRecord::settle_link(QueuedMsgs_t& gone, bool cut, bool keep_notices, bool keep_event) {
    if (!keep_event) m_event = -1;
    if (cut)
        gone.splice(gone.end(), m_rest);
    else
        move_stream_messages(m_rest, gone);
    m_owed.erase(std::remove_if(m_owed.begin(), m_owed.end(),
                                [keep_notices](const Owed& o) {
                                    return !keep_notices || o.what == Call::MESSAGE;
                                }),
                 m_owed.end());
}

void DeliveryRecord::move_stream_messages(QueuedMsgs_t& from, QueuedMsgs_t& to) {
    for (auto it = from.begin(); it != from.end();) {
        RT_Message* m = *it;
        const auto next = std::next(it);
        if (m != nullptr && m->get_tag() != 0) to.splice(to.end(), from, it);
        it = next;
    }
}

void DeliveryRecord::discard(QueuedMsgs_t& done) {
    m_owed.clear();
    m_event = -1;
    done.splice(done.end(), m_current);
    done.splice(done.end(), m_rest);
}

// ---- The calls an entry owes ----

rt_errno RT_ConsumerImpl::deliver_owed() {
    if (m_delivery.owes_event()) {
        const rt_errno rc = apply_event(m_delivery.take_event(), m_delivery.message());
        if (rc != RT_NO_ERROR) return rc;
    }
    // Made only for notices: a stream message's calls allocate nothing.
    std::optional<RT_Message> notice;
    std::optional<RT_Record> empty_rec;
    DeliveryRecord::Call made = DeliveryRecord::Call::MESSAGE;
    while (m_delivery.owes_calls()) {
        const DeliveryRecord::Owed o = m_delivery.next_call();
        ClntSubscription& c = *clnt_subs[o.clnt_tag];
        rt_errno rc = RT_NO_ERROR;
        if (o.what == DeliveryRecord::Call::MESSAGE) {
            SrvSubscription* s = srv_subs[m_delivery.srv_tag()].get();
            RT_Message* msg = m_delivery.message();
            msg->set_tag(o.clnt_tag);
            rc = invoke_cb(s, c.cb, o.clnt_tag, msg, s->rec.get(), c.closure);
        } else {
            if (o.what != made) {
                const std::string_view why = DeliveryRecord::stale_reason(o.what);
                notice.emplace();
                notice->set_stale(true, why.data(), static_cast<int>(why.size()));
                made = o.what;
            }
            SrvSubscription* s = srv_subs[c.srv_tag].get();
            notice->set_tag(o.clnt_tag);
            const std::string& key = !s->key.empty() ? s->key : c.req.get_rep().key;
            notice->set_key(key.data(), static_cast<int>(key.size()));
            RT_Record* r = s->rec.get();
            if (caching_enabled && r->is_null()) {
                if (!empty_rec) empty_rec.emplace();
                r = &*empty_rec;
            }
            rc = invoke_cb(s, c.cb, o.clnt_tag, &*notice, r, c.closure);
        }
        if (rc != RT_NO_ERROR) return rc;
    }
    return RT_NO_ERROR;
}

// ---- Dispatch ----

bool RT_ConsumerImpl::work_left() const {
    return m_delivery.holds_work() || !m_produced_messages.empty();
}

rt_errno RT_ConsumerImpl::deliver_batch(QueuedMsgs_t& done) {
    // What a stop left: the calls still owed, then the rest of its batch, then what was
    // produced since.
    m_delivery.resume(m_produced_messages);
    rt_errno rc = deliver_owed();
    m_delivery.finish_entry(done);

    // Finished entries go back to the connection for reuse every kGiveBackEvery entries, before
    // each take of the queue, and at the end of dispatch. Each entry is counted off the queue's
    // bound as it is taken, so that a reader paused at the bound resumes while a batch is still
    // being delivered, whatever a callback does. Entries keep their messages until given back:
    // a record made from a message copies it.
    constexpr size_t kGiveBackEvery = 256;
    size_t ndone = 0;
    bool drained = false;
    QueuedMsgs_t& rest = m_delivery.rest();
    while (rc == RT_NO_ERROR && !m_detached) {
        if (rest.empty() && m_produced_messages.empty()) {
            connection.give_back(done);
            ndone = 0;
            // The socket is read once, right before the first take: the reader writes a byte
            // whenever it queues into an empty queue, so everything queued after a take has a
            // byte of its own, and one read here stands for what this take finds.
            if (!drained && notify_fd != SYS_INVALID_SOCKET) drain_notify_sock(notify_fd);
            drained = true;
            connection.get_messages(rest);
            if (rest.empty()) return is_connected ? RT_NO_ERROR : RT_E_NO_CONN;
        }
        QueuedMsg& entry = m_delivery.take_next(m_produced_messages);
        connection.release(entry);
        if (RT_Message* msg = entry) {
            // A login reply carries the link it began; nothing else moves the tables' link.
            if (entry.link_start() > m_link) m_link = entry.link_start();
            rc = msg->get_tag() == 0 ? handle_control(msg) : handle_data(msg);
        }
        m_delivery.finish_entry(done);
        if (++ndone >= kGiveBackEvery) {
            connection.give_back(done);
            ndone = 0;
        }
    }
    return rc;
}

rt_errno RT_ConsumerImpl::end_dispatch(ScopedLock<RT_ConsumerImpl>& guard, QueuedMsgs_t& done,
                                       rt_errno rc, bool stopped) {
    if (m_detached) {
        done.clear();
        guard.dismiss();
        delete this;  // releases the mutex
        return RT_E_SHUTDOWN;
    }
    if (stopped) {
        // The tables follow a control event whatever its callback did; the notices it owes
        // wait with the rest for the next dispatch, before anything newer.
        if (m_delivery.owes_event()) apply_event(m_delivery.take_event(), m_delivery.message());
        m_delivery.stop(m_produced_messages);
    } else {
        m_delivery.discard(done);
    }
    connection.give_back(done);
    in_dispatch = false;
    // A closed consumer is woken by the next open.
    if (is_opened && work_left()) connection.wake_dispatch();
    return rc;
}

rt_errno RT_ConsumerImpl::dispatch(int max_wait_time_in_ms) {
    ScopedLock<RT_ConsumerImpl> guard(*this);
    if (!is_opened) {
        guard.unlock();
        sys_thread_sleep_complete(10);
        return RT_E_SHUTDOWN;
    }
    if (in_dispatch) {
        // The dispatch that runs settles the notification socket when it ends.
        log_reentry();
        return RT_E_INVAL;
    }
    in_dispatch = true;
    log_held_back_lines(false);
    QueuedMsgs_t done;
    rt_errno rc = RT_NO_ERROR;
    if (max_wait_time_in_ms != 0 && !work_left()) {
        const sys_socket_t fd = notify_fd;
        m_dispatch_waiting = true;
        guard.unlock();
        int ready = 0;
        sys_poll1(fd, SYS_POLL_IN, &ready, max_wait_time_in_ms < 0 ? -1 : max_wait_time_in_ms);
        guard.lock();
        m_dispatch_waiting = false;
        if (!m_detached && !is_opened) {
            connection.drain_notify();
            rc = RT_E_NO_CONN;
        }
    }
    if (rc == RT_NO_ERROR && !m_detached) {
        try {
            rc = deliver_batch(done);
        } catch (...) {
            end_dispatch(guard, done, rc, true);
            throw;
        }
    }
    return end_dispatch(guard, done, rc, false);
}

}  // namespace KVR
