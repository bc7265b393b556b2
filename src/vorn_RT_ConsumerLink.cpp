// A link's life as the consumer sees it: connect begins one, disconnect ends it, and both settle
// in one place (settle_link) everything the old link left, so that none of it acts on the next.
#include "vorn/private/RT_Consumer.h"

namespace KVR {

rt_errno RT_ConsumerImpl::connect(bool async_connect) {
    if (is_opened) disconnect(false);
    RT_Message reply;
    const int rc = connection.open(async_connect, &reply);
    // A failed open leaves the consumer closed and the old link's end where it was.
    if (rc != 0) return static_cast<rt_errno>(rc);
    settle_link(LinkStep::kBegin, false, true);
    m_link = connection.opened_link_generation();
    is_connected = !async_connect;
    notify_fd = connection.getFD();
    is_opened = true;
    m_avg_cb_time_us.store(0, std::memory_order_relaxed);
    m_cb_count.store(0, std::memory_order_relaxed);
    m_cb_warn_limit.store(CB_WARN_LIMIT_MAX, std::memory_order_relaxed);
    if (!async_connect) {
        insert_services(&reply);
        reconnect_services(&reply);
    }
    // open read the notification socket empty and woke dispatch for queued messages only.
    if (work_left()) connection.wake_dispatch();
    return RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::disconnect(bool keep_registrations) {
    const bool was_open = is_opened;
    // Empties the message queue when open; a closed consumer's queue keeps what it holds (the
    // "DISCONNECTED" of an earlier disconnect).
    connection.close(in_dispatch);
    const bool tables_kept = keep_registrations && was_open;
    settle_link(LinkStep::kEnd, was_open, tables_kept);
    is_connected = false;
    is_opened = false;
    ++num_disconnects;
    // A closed consumer announces no service: a request made now is held for the next link.
    available_services.clear();
    if (tables_kept) {
        // The only "DISCONNECTED" of disconnect(true) in the queue, which close emptied.
        connection.post_control_msg(ConsumerConnection::make_control_msg(
            "DISCONNECTED", RT_E_SHUTDOWN, "disconnect() called"));
        m_life.end_posted_for = m_life.number;
    } else {
        clear_server_subs();
        clear_clnt_subs();
        reset_tables();
    }
    return RT_NO_ERROR;
}

void RT_ConsumerImpl::settle_link(LinkStep step, bool cut, bool tables_kept) {
    QueuedMsgs_t gone;
    const bool begin = step == LinkStep::kBegin;
    const int event = m_delivery.owed_event();
    // An end keeps, with the tables, only the loss the callback's event still owes them: an
    // enabling event's requests would go to no link, and a disconnect answers a "TERMINATE".
    const bool keep_event =
        !begin && tables_kept &&
        (event == detail::EV_DISCONNECTED || event == detail::EV_SERVICE_DISCONNECT);
    m_delivery.settle_link(gone, cut, tables_kept, keep_event);
    // Clients still owed an earlier loss stay owed across a cut while their subscriptions stay:
    // the "DISCONNECTED" that disconnect(true) posts next tells them too.
    if (!tables_kept) m_life.end_clients.clear();
    if (begin) {
        // The old link's end reaches the tables before the new link requests anything, with the
        // lines it gives at dispatch: the owed loss of the callback's event, then the queued
        // "DISCONNECTED" (whose notices wait for dispatch to reach it).
        if (event == detail::EV_SERVICE_DISCONNECT) lose_services(m_delivery.message());
        if (event == detail::EV_DISCONNECTED) lose_service(std::string(), nullptr);
        if (m_life.end_posted_for == m_life.number)
            lose_service(std::string(), &m_life.end_clients);
        ++m_life.number;
    }
    // Last: what filters produced for a stream, also on hearing of the old link's end above.
    DeliveryRecord::move_stream_messages(m_produced_messages, gone);
    connection.give_back(gone);
}

}  // namespace KVR
