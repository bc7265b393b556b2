// Dispatch: control messages, service events, responses and updates, loss and recovery (the
// tables' side; the delivery loop and its record are in vorn_RT_ConsumerDelivery.cpp).
#include "vorn/Logger.h"
#include "vorn/private/LogText.h"
#include "vorn/private/RT_Consumer.h"
#include "vorn/private/RT_Message.h"
#include "vorn/private/RT_RecordInternal.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string_view>

namespace KVR {

static const char VORN_SRC[] = "src/vorn_RT_Consumer";

// Field holding one service name; a message may carry several and each is processed.
static const int SERVICE_NAME_FID = 9000;
// Field naming the default service; read only by insert_services.
static const int DEFAULT_SERVICE_FID = 9010;
// Compared with the exact length, so only a description equal to this text marks a local
// disconnect.
static const char LOCAL_DISCONNECT_TEXT[] = "disconnect() called";
// Stale reasons of records: the link or a service went, a stream is requested again.
constexpr std::string_view kServerClosed =
    DeliveryRecord::stale_reason(DeliveryRecord::Call::LINK_LOST);
// Stale reason put on a cached record when its stream is re-requested after a loss.
constexpr std::string_view kReconnecting = "Reconnecting";
// The log texts also key the held-back counts flushed in log_held_back_lines.
static const char kBadTagText[] = "NOT_POSSIBLE, investigate bad tag ASAP";
static const char kBadStateText[] = "NOT_POSSIBLE, investigate bad state ASAP";
static const char kReentryText[] =
    "Only a single thread is allowed to call dispatch() at a time, Recursive calls to dispatch "
    "from a callback is also not allowed";

namespace {

using detail::CtrlEvent;
using detail::EV_CONNECTED;
using detail::EV_DISCONNECTED;
using detail::EV_OTHER;
using detail::EV_SERVICE_DISABLE;
using detail::EV_SERVICE_DISCONNECT;
using detail::EV_SERVICE_ENABLE;
using detail::EV_SUPERSEDED_DISCONNECT;
using detail::EV_TERMINATE;

// The key matches an event when its bytes are a prefix of the event's name; first match wins.
CtrlEvent find_event(const char* key, int len) {
    // The index is cast to CtrlEvent, so this order must match the enum. Prefix matching means
    // "SERVICE_D" picks SERVICE_DISCONNECT, the first of the two it could match; "CONNECTED" does
    // not match "DISCONNECTED", whose first byte differs.
    static const char* const names[] = {"DISCONNECTED",       "CONNECTED",       "SERVICE_ENABLE",
                                        "SERVICE_DISCONNECT", "SERVICE_DISABLE", "TERMINATE"};
    // Six names in the table above.
    for (int i = 0; i < 6; ++i) {
        const size_t n = std::strlen(names[i]);
        // A key longer than the name never matches. A zero length would match the first name, so
        // handle_control drops empty keys first.
        if (len >= 0 && static_cast<size_t>(len) <= n && std::memcmp(key, names[i], len) == 0)
            return static_cast<CtrlEvent>(i);
    }
    return EV_OTHER;
}

bool is_local_disconnect(const RT_Message& msg) {
    int len = 0;
    const char* desc = msg.get_error_description(&len);
    // sizeof counts the terminating NUL, hence the - 1.
    return msg.get_error() == RT_E_SHUTDOWN &&
           static_cast<size_t>(len) == sizeof(LOCAL_DISCONNECT_TEXT) - 1 &&
           std::memcmp(desc, LOCAL_DISCONNECT_TEXT, len) == 0;
}

// Marks an RT_Record or RT_Message stale with reason.
template <class T>
void mark_stale(T& target, std::string_view reason) {
    target.set_stale(true, reason.data(), static_cast<int>(reason.size()));
}

std::string key_of(const RT_Message& msg) {
    int len = 0;
    const char* k = msg.get_key(&len);
    return std::string(k, static_cast<size_t>(len));
}

}  // namespace

// Adds every service-name field. The default service changes only when its field is present and
// non-empty, otherwise the old one is kept.
void RT_ConsumerImpl::insert_services(const RT_Message* msg) {
    for (const RT_FidField& f : *msg) {
        if (f.fid != SERVICE_NAME_FID) continue;
        const std::string name = f.data.to_string();
        VORN_LOG_INFO("Service: " << detail::log_text(name) << " connected and ready");
        available_services.insert(name);
    }
    int len = 0;
    const char* def = msg->get(DEFAULT_SERVICE_FID, &len);
    if (def != nullptr && len > 0) default_service.assign(def, static_cast<size_t>(len));
}

void RT_ConsumerImpl::remove_services(const RT_Message* msg) {
    for (const RT_FidField& f : *msg)
        if (f.fid == SERVICE_NAME_FID) available_services.erase(f.data.to_string());
}

void RT_ConsumerImpl::reconnect_services(const RT_Message* msg) {
    for (const RT_FidField& f : *msg)
        if (f.fid == SERVICE_NAME_FID) handle_server_reconnect(f.data.to_string());
}

// Unlike lose_services, the notices are delivered at once.
rt_errno RT_ConsumerImpl::disconnect_services(const RT_Message* msg) {
    lose_services(msg);
    return deliver_owed();
}

void RT_ConsumerImpl::lose_services(const RT_Message* msg) {
    for (const RT_FidField& f : *msg)
        if (f.fid == SERVICE_NAME_FID) lose_service(f.data.to_string(), nullptr);
}

// An empty service means the whole link: the key map and remembered stray cancels go, since no
// closing message can reach them. Returns the streams moved to STALE_DISCONNECTED and appends
// their clients to *clients. Tag 0 is never a stream.
std::vector<int> RT_ConsumerImpl::stale_streams(const std::string& service,
                                                std::vector<int>* clients) {
    const bool all = service.empty();
    if (all) {
        srv_sub_map.clear();
        m_stray_cancels.clear();
    }
    std::vector<int> streams;
    for (size_t t = 1; t < srv_subs.size(); ++t) {
        SrvSubscription& s = *srv_subs[t];
        if (s.empty() || (!all && s.service != service)) continue;
        switch (s.state) {
        case SrvSubscription::STATE_CONNECTED:
        case SrvSubscription::STATE_STALE_CONNECTED:
            // Only a cache holding data is marked.
            if (caching_enabled && !s.rec->is_null()) mark_stale(*s.rec, kServerClosed);
            // A whole-link loss cleared the map above; here the entry is removed only when it
            // still points at this stream, since another stream may now own the key.
            if (!all) {
                auto it = srv_sub_map.find(SrvKey(s.service, s.key));
                if (it != srv_sub_map.end() && it->second == static_cast<int>(t))
                    srv_sub_map.erase(it);
            }
            // fall through
        case SrvSubscription::STATE_PENDING_CONNECT:
            // Partial answers of a pending stream may have reached the filters: they hear of
            // the loss too.
            streams.push_back(static_cast<int>(t));
            if (clients != nullptr)
                clients->insert(clients->end(), s.clnt_tags.begin(), s.clnt_tags.end());
            // Pending streams fall through here too, so a stream not yet answered is re-requested
            // on recovery.
            s.state = SrvSubscription::STATE_STALE_DISCONNECTED;
            break;
        case SrvSubscription::STATE_PENDING_DISCONNECT:
            // Its cancel went out on this link: once the link is gone no closing can come, and
            // the tag is free. A link that stays (one service lost) may still answer it.
            if (!all) break;
            s.state = SrvSubscription::STATE_DISCONNECTED;
            cancel_server(static_cast<int>(t));
            break;
        default: break;
        }
    }
    return streams;
}

rt_errno RT_ConsumerImpl::handle_server_disconnect(const std::string& service) {
    lose_service(service, nullptr);
    return deliver_owed();
}

// Logs, marks the streams stale, tells the filters with a stale message, then either owes each
// client a notice or merges the clients into told_later for a notice given later.
void RT_ConsumerImpl::lose_service(const std::string& service, std::vector<int>* told_later) {
    const bool all = service.empty();
    if (all)
        VORN_LOG(VORN_LOG_ERROR, "Service: ALL is disconnected");
    else
        VORN_LOG(VORN_LOG_ERROR, "Service: " << detail::log_text(service) << " is disconnected");
    std::vector<int> clients;
    const std::vector<int> streams = stale_streams(service, &clients);
    const DeliveryRecord::Call why =
        all ? DeliveryRecord::Call::LINK_LOST : DeliveryRecord::Call::SERVICE_LOST;
    RT_Message stale;
    // One message serves every stream; tell_filters_stale retags it for each.
    mark_stale(stale, DeliveryRecord::stale_reason(why));
    tell_filters_stale(stale, streams);
    if (told_later == nullptr) {
        m_delivery.owe_notices(clients, why);
        return;
    }
    // A client still owed a notice was asked for again on a link that never answered it: one
    // notice tells it of both losses.
    std::vector<bool> owed(clnt_subs.size(), false);
    for (const int t : *told_later) owed[static_cast<size_t>(t)] = true;
    for (const int t : clients)
        if (!owed[static_cast<size_t>(t)]) told_later->push_back(t);
}

// Clears the list after handing it over, so the next loss starts from nothing.
void RT_ConsumerImpl::owe_end_notices() {
    m_delivery.owe_notices(m_life.end_clients, DeliveryRecord::Call::LINK_LOST);
    m_life.end_clients.clear();
}

// For each client of the service: a request held until the service attached is sent now; a stream
// lost with the service is requested again, split first when it is shared.
void RT_ConsumerImpl::handle_server_reconnect(const std::string& service) {
    int recovered = 0;
    for (size_t ct = 1; ct < clnt_subs.size(); ++ct) {
        ClntSubscription& c = *clnt_subs[ct];
        if (c.empty() || c.local_only) continue;
        SrvSubscription* s = srv_subs[c.srv_tag].get();
        if (s->service != service) continue;
        if (s->state == SrvSubscription::STATE_PENDING_SERVICE_ATTACH) {
            s->state = SrvSubscription::STATE_PENDING_CONNECT;
            VORN_LOG_INFO("DEBUG: send held request S:" << detail::log_text(service) << " K:"
                                                        << detail::log_text(c.req.get_rep().key)
                                                        << " Req:" << detail::LogRequest{c.req});
            connection.add_request(&c.req.get_rep(), m_link);
            notify_filters_request(s->tag, c.req.get_rep());
        } else if (s->state == SrvSubscription::STATE_STALE_DISCONNECTED) {
            // A shared stream keeps its last client. With clients 4 and 7, client 4 moves to a new
            // stream and the original is re-requested for 7 alone.
            if (s->clnt_tags.size() > 1) {
                s->clnt_tags.erase(c.tag_pointer);
                SrvSubscription* ns = new_server_subscription();
                ns->service = s->service;
                ns->key = s->key;
                // The new stream starts from a copy of the cached record, so the client keeps its
                // data until the answer comes.
                if (caching_enabled && s->rec->get_internal() != nullptr) *ns->rec = *s->rec;
                ns->clnt_tags.push_back(static_cast<int>(ct));
                // tag_pointer names the client's own entry in the stream's list; the erase above
                // relies on it.
                c.tag_pointer = std::prev(ns->clnt_tags.end());
                c.srv_tag = ns->tag;
                c.req.set_tag(ns->tag);
                s = ns;
                // Told like a new request, so that a filter keeping state per stream (a Level 2
                // book) has it on whichever stream survives the merge of the split streams.
                notify_filters_request(s->tag, c.req.get_rep());
            }
            s->state = SrvSubscription::STATE_PENDING_CONNECT;
            VORN_LOG_DEBUG(DEB_APP, "DEBUG: recover S:" << detail::log_text(service)
                                                        << " K:" << detail::log_text(s->key)
                                                        << " Req:" << detail::LogRequest{c.req});
            ++recovered;
            if (caching_enabled && s->rec->get_internal() != nullptr)
                mark_stale(*s->rec, kReconnecting);
            // Sent on the current link, m_link.
            connection.add_request(&c.req.get_rep(), m_link);
        }
    }
    VORN_LOG_INFO("DEBUG: server reconnect: " << detail::log_text(service)
                                              << ", recovered: " << recovered);
}

// Each filter sees the stale message under the stream's tag and with that stream's record.
void RT_ConsumerImpl::tell_filters_stale(RT_Message& stale, const std::vector<int>& srv_tags) {
    for (int t : srv_tags) {
        stale.set_tag(t);
        process_filters(stale, *srv_subs[t]->rec);
    }
}

// Sends a cancel for a tag no stream uses and, where possible, keeps the tag from reuse until the
// server closes it.
void RT_ConsumerImpl::cancel_stray_tag(int tag) {
    static const size_t MAX_STRAY_CANCELS = 1024;
    // Tag 0 is the control stream; negative tags name nothing.
    if (tag < 1) return;
    if (static_cast<size_t>(tag) < srv_subs.size()) {
        SrvSubscription& s = *srv_subs[tag];
        if (!s.empty()) return;  // a stream uses it
        // Taken off the free list so no new stream gets the tag before its closing message
        // arrives.
        const auto it = std::find(free_srv_tags.begin(), free_srv_tags.end(), tag);
        if (it != free_srv_tags.end()) free_srv_tags.erase(it);
        // Held like a cancelled stream: freed by its closing message or the loss of the link.
        s.tag = tag;
        s.state = SrvSubscription::STATE_PENDING_DISCONNECT;
    } else if (m_stray_cancels.size() < MAX_STRAY_CANCELS) {
        // Every such message is answered with a cancel; the tag is remembered so that the table
        // does not grow into it before its closing message (beyond the cap, it is only answered).
        m_stray_cancels.insert(tag);
    }
    // Reached by every tag that passed the checks above, remembered or not.
    connection.add_cancel(tag, m_link);
}

// Stage 1 updates the connection flag and the service set, then the event is owed and the
// application's control callback runs; stage 2 (apply_event) then changes the stream tables and
// the notices are delivered.
rt_errno RT_ConsumerImpl::handle_control(RT_Message* msg) {
    VORN_LOG_INFO("CTRL message: " << detail::LogMessage{*msg});
    int klen = 0;
    const char* key = msg->get_key(&klen);
    // Dropped with no callback and no event owed.
    if (klen == 0) {
        VORN_LOG(VORN_LOG_WARN, "Control message without an event name dropped");
        return RT_NO_ERROR;
    }
    CtrlEvent ev = find_event(key, klen);
    // end_posted_for records the life a local disconnect was posted for; it is cleared once that
    // DISCONNECTED arrives.
    if (ev == EV_DISCONNECTED && is_local_disconnect(*msg) && m_life.end_posted_for != 0) {
        // The "DISCONNECTED" a disconnect(true) posted: when a connect has begun a link since,
        // that connect applied this end to the tables, and only its stale notices are left.
        if (m_life.end_posted_for != m_life.number) ev = EV_SUPERSEDED_DISCONNECT;
        m_life.end_posted_for = 0;
    }
    // A CONNECTED carrying an error is a failed login: no services are added and the flag goes
    // false.
    const bool failed_login = ev == EV_CONNECTED && msg->get_error() != RT_NO_ERROR;
    if (failed_login) ev = EV_OTHER;
    if (failed_login) is_connected = false;

    switch (ev) {
    case EV_DISCONNECTED:
        is_connected = false;
        available_services.clear();
        break;
    case EV_CONNECTED:
        is_connected = true;
        insert_services(msg);
        break;
    case EV_SERVICE_ENABLE: insert_services(msg); break;
    case EV_SERVICE_DISCONNECT:
    case EV_SERVICE_DISABLE: remove_services(msg); break;
    case EV_TERMINATE:
        VORN_LOG(VORN_LOG_ERROR, "Received a TERMINATE message");
        if (msg->get_error() != RT_NO_ERROR) {
            int dlen = 0;
            const char* d = msg->get_error_description(&dlen);
            VORN_LOG(VORN_LOG_ERROR,
                     "TERMINATE reason: " << std::string(d, static_cast<size_t>(dlen))
                                          << "; err: " << static_cast<int>(msg->get_error()));
        }
        break;
    default: break;
    }

    // Stage 2 is owed from here: a link change made by the callback settles it (settle_link),
    // and a throw leaves it to the one way out of dispatch.
    m_delivery.owe_event(ev);
    // The callback already sees the is_connected set above.
    if (connection_ctrl_cb != nullptr) connection_ctrl_cb(is_connected, msg, conn_ctrl_closure);
    // A detached consumer is deleted by dispatch's way out; nothing more is delivered.
    if (m_detached) return RT_E_SHUTDOWN;
    return deliver_owed();
}

// Stage 2 of a control event: the stream tables follow the event. Called from deliver_owed, or
// from end_dispatch after a throw.
rt_errno RT_ConsumerImpl::apply_event(int event, const RT_Message* msg) {
    switch (static_cast<CtrlEvent>(event)) {
    case EV_DISCONNECTED:
        // Told with the clients still owed an earlier loss (a cut since kept them owed).
        lose_service(std::string(), &m_life.end_clients);
        owe_end_notices();
        return RT_NO_ERROR;
    case EV_CONNECTED:
    // Both re-request the streams of the named services.
    case EV_SERVICE_ENABLE: reconnect_services(msg); return RT_NO_ERROR;
    // SERVICE_DISABLE falls to default: stage 1 removed its names, and its streams are left as
    // they are.
    case EV_SERVICE_DISCONNECT: lose_services(msg); return RT_NO_ERROR;
    case EV_SUPERSEDED_DISCONNECT: owe_end_notices(); return RT_NO_ERROR;
    case EV_TERMINATE:
        // Still owed, so the callback did not disconnect (a disconnect answers it).
        VORN_LOG(VORN_LOG_ERROR,
                 "Client didn't handle TERMINATE control message.  Disconnecting "
                 "and returning RT_E_SHUTDOWN from dispatch()");
        // Deliberately after the log line, and the result ends dispatch with RT_E_SHUTDOWN.
        disconnect(true);
        return RT_E_SHUTDOWN;
    default: return RT_NO_ERROR;
    }
}

// Routes a stream message by its server tag and by the stream's state to the filters, the cache
// and the clients' callbacks.
rt_errno RT_ConsumerImpl::handle_data(RT_Message* msg) {
    const int tag = msg->get_tag();
    // Tags outside the table are logged at a capped rate and answered with a cancel unless the
    // message closes the stream or the tag is 0 or negative.
    if (tag < 0 || static_cast<size_t>(tag) >= srv_subs.size()) {
        uint64_t held_back = 0;
        const bool logged = m_bad_tag_log.admit(&held_back);
        if (logged) {
            detail::log_held_back(VORN_LOG_ERROR, VORN_SRC, __LINE__, kBadTagText, held_back);
            VORN_LOG(VORN_LOG_ERROR, kBadTagText << " M:" << detail::LogMessage{*msg});
        }
        // A negative tag names no stream the server could close: nothing to cancel.
        if (tag > 0 && !msg->is_closed()) {
            if (logged) VORN_LOG(VORN_LOG_WARN, "Sending a cancel for invalid tag: " << tag);
            cancel_stray_tag(tag);
        }
        // A closing message is the answer to a stray cancel, so the tag is forgotten.
        if (msg->is_closed()) m_stray_cancels.erase(tag);  // the answer to such a cancel
        return RT_NO_ERROR;
    }
    SrvSubscription* srv_s = srv_subs[tag].get();
    const bool closed = msg->is_closed();
    const bool stale = msg->is_stale();

    switch (srv_s->state) {
    case SrvSubscription::STATE_PENDING_CONNECT: {
        if (srv_s->clnt_tags.empty()) break;  // not reachable: a pending stream has its client
        const int ctag = srv_s->clnt_tags.front();
        ClntSubscription& c = *clnt_subs[ctag];
        // A partial answer builds a throwaway record from the message; only the first client hears
        // it, and the stream stays pending.
        if (!closed && !msg->is_complete()) {
            RT_Record tmp(*msg);
            process_filters(*msg, tmp);
            msg->set_tag(ctag);
            return invoke_cb(srv_s, c.cb, ctag, msg, &tmp, c.closure);
        }
        // A close before any complete answer ends the stream. With caching the record is rebuilt
        // from the closing message, whose key is first set back to the old record's key when they
        // differ.
        if (closed) {
            srv_s->state = SrvSubscription::STATE_DISCONNECTED;
            if (caching_enabled) {
                if (srv_s->rec->get_internal() != nullptr) {
                    int rlen = 0;
                    const char* rk = srv_s->rec->get_key(&rlen);
                    const std::string rec_key(rk != nullptr ? rk : "", rk != nullptr ? rlen : 0);
                    VORN_LOG(VORN_LOG_WARN, "Closing stream for a once valid record: "
                                                << detail::log_text(rec_key));
                    if (rec_key != key_of(*msg)) {
                        VORN_LOG(VORN_LOG_WARN,
                                 "reset msg key: " << detail::log_text(key_of(*msg)));
                        msg->set_key(rec_key.data(), static_cast<int>(rec_key.size()));
                    }
                }
                srv_s->rec.reset();
                srv_s->rec.reset(new RT_Record(*msg));
            }
            process_filters(*msg, *srv_s->rec);
            msg->set_tag(ctag);
            return invoke_cb(srv_s, c.cb, ctag, msg, srv_s->rec.get(), c.closure);
        }
        // A complete answer connects the stream, stale or not, and its key is taken from the
        // message.
        srv_s->state =
            stale ? SrvSubscription::STATE_STALE_CONNECTED : SrvSubscription::STATE_CONNECTED;
        if (c.req.is_snapshot())
            VORN_LOG(VORN_LOG_ERROR, "server should send a complete message and close stream");
        srv_s->key = key_of(*msg);
        if (srv_s->key.empty())
            VORN_LOG(VORN_LOG_ERROR, "empty key in message: " << detail::LogMessage{*msg});
        // On a re-request the old cache is replaced by an empty record, and the answer is applied
        // below.
        if (caching_enabled && srv_s->rec->get_internal() != nullptr) {
            int rlen = 0;
            const char* rk = srv_s->rec->get_key(&rlen);
            const std::string rec_key(rk != nullptr ? rk : "", rk != nullptr ? rlen : 0);
            if (rec_key != srv_s->key)
                VORN_LOG(VORN_LOG_WARN, "Key changed on re-request from "
                                            << detail::log_text(rec_key) << " to "
                                            << detail::log_text(srv_s->key));
            srv_s->rec.reset();
            srv_s->rec = std::make_unique<RT_Record>();
        }
        // Another stream already serving this service and key takes the client: this stream is
        // emptied and cancelled, and the message goes on under the other stream's tag and record.
        auto ins = srv_sub_map.emplace(SrvKey(srv_s->service, srv_s->key), tag);
        if (!ins.second && ins.first->second != tag) {
            SrvSubscription* dup = srv_subs[ins.first->second].get();
            if (dup->state != srv_s->state)
                VORN_LOG(VORN_LOG_WARN,
                         "TODO: check state: new=" << static_cast<int>(srv_s->state)
                                                   << " old=" << static_cast<int>(dup->state));
            c.srv_tag = dup->tag;
            c.req.set_tag(dup->tag);
            dup->clnt_tags.push_back(ctag);
            c.tag_pointer = std::prev(dup->clnt_tags.end());
            srv_s->clnt_tags.clear();
            // The state is left pending so that cancel_server can act on this stream.
            srv_s->state = SrvSubscription::STATE_PENDING_CONNECT;
            cancel_server(tag);
            srv_s = dup;
            msg->set_tag(dup->tag);
        }
        if (caching_enabled) srv_s->rec->apply(*msg, true);
        process_filters(*msg, *srv_s->rec);
        // Only the requesting client, the first on the stream, gets this answer; clients already
        // on the merged stream do not.
        msg->set_tag(ctag);
        return invoke_cb(srv_s, c.cb, ctag, msg, srv_s->rec.get(), c.closure);
    }
    // Updates go to every client of the stream. A missing key is filled from the stream; a
    // differing key is logged at a capped rate and the update is still applied.
    case SrvSubscription::STATE_CONNECTED:
    case SrvSubscription::STATE_STALE_CONNECTED: {
        int klen = 0;
        const char* k = msg->get_key(&klen);
        if (klen == 0) {
            msg->set_key(srv_s->key.data(), static_cast<int>(srv_s->key.size()));
        } else if (srv_s->key.size() != static_cast<size_t>(klen) ||
                   std::memcmp(srv_s->key.data(), k, static_cast<size_t>(klen)) != 0) {
            VORN_LOG_CAPPED(m_update_key_log, VORN_LOG_WARN, UPDATE_KEY_LOG_TEXT,
                            "Update key " << detail::log_text(k, klen)
                                          << " differs from the stream's key "
                                          << detail::log_text(srv_s->key) << ", tag: " << tag);
        }
        // Applied before the state changes, so a closing update still reaches the cache.
        if (caching_enabled) srv_s->rec->apply(*msg, true);
        srv_s->state = closed  ? SrvSubscription::STATE_DISCONNECTED
                       : stale ? SrvSubscription::STATE_STALE_CONNECTED
                               : SrvSubscription::STATE_CONNECTED;
        if (closed) {
            auto it = srv_sub_map.find(SrvKey(srv_s->service, srv_s->key));
            // Erased only when the map points at this stream; a merge may have moved the key.
            if (it != srv_sub_map.end() && it->second == tag) srv_sub_map.erase(it);
        }
        // Filters run only when some client is owed the call; deliver_owed then makes the calls.
        m_delivery.owe_message(tag, srv_s->clnt_tags);
        if (m_delivery.owes_calls()) process_filters(*msg, *srv_s->rec);
        return deliver_owed();
    }
    // Data on a cancelled stream is dropped; its closing message frees the tag.
    case SrvSubscription::STATE_PENDING_DISCONNECT:
        if (closed) {
            srv_s->state = SrvSubscription::STATE_DISCONNECTED;
            cancel_server(tag);
        }
        return RT_NO_ERROR;
    default: break;
    }
    // Any other state is logged at a capped rate with the stream's details.
    uint64_t held_back = 0;
    const bool logged = m_bad_state_log.admit(&held_back);
    if (logged) {
        detail::log_held_back(VORN_LOG_ERROR, VORN_SRC, __LINE__, kBadStateText, held_back);
        VORN_LOG(VORN_LOG_ERROR, kBadStateText << " M:" << detail::LogMessage{*msg});
        VORN_LOG_INFO("tag={" << tag << "},in_cb={"
                              << detail::printable_byte(static_cast<unsigned char>(srv_s->in_cb))
                              << "},state={" << static_cast<int>(srv_s->state) << "},nctags={"
                              << srv_s->clnt_tags.size() << "},service={"
                              << detail::log_text(srv_s->service) << "},key={"
                              << detail::log_text(srv_s->key) << "}");
        if (caching_enabled)
            VORN_LOG_INFO("rec_p=" << static_cast<const void*>(srv_s->rec.get()));
        else
            VORN_LOG_INFO("rec_p=NULL");
    }
    // A tag still allocated to a stream will be used again by that stream: never cancel it.
    if (!closed && srv_s->state == SrvSubscription::STATE_EMPTY) {
        if (logged) VORN_LOG(VORN_LOG_WARN, "Sending a cancel for invalid tag: " << tag);
        cancel_stray_tag(tag);
    }
    return RT_NO_ERROR;
}

// Logged at a capped rate; calls held back are counted into the next line that gets through.
void RT_ConsumerImpl::log_reentry() {
    uint64_t held_back = 0;
    if (!m_reentry_log.admit(&held_back)) return;
    detail::log_held_back(VORN_LOG_ERROR, VORN_SRC, __LINE__, kReentryText, held_back);
    VORN_LOG(VORN_LOG_ERROR, kReentryText);
}

// Flushes counts of suppressed log lines: all=true takes every count, false only those due.
// Dispatch calls it with false on each entry.
void RT_ConsumerImpl::log_held_back_lines(bool all) {
    detail::log_held_back(VORN_LOG_ERROR, VORN_SRC, __LINE__, kBadTagText,
                          all ? m_bad_tag_log.take_all() : m_bad_tag_log.take_due());
    detail::log_held_back(VORN_LOG_ERROR, VORN_SRC, __LINE__, kBadStateText,
                          all ? m_bad_state_log.take_all() : m_bad_state_log.take_due());
    detail::log_held_back(VORN_LOG_ERROR, VORN_SRC, __LINE__, kReentryText,
                          all ? m_reentry_log.take_all() : m_reentry_log.take_due());
    detail::log_held_back(VORN_LOG_WARN, VORN_SRC, __LINE__, UPDATE_KEY_LOG_TEXT, m_update_key_log,
                          all);
    detail::log_held_back(VORN_LOG_WARN, VORN_SRC, __LINE__, NO_RECORD_LOG_TEXT, m_no_record_log,
                          all);
    detail::log_held_back(VORN_LOG_WARN, VORN_SRC, __LINE__, LOCAL_ONLY_RECORD_LOG_TEXT,
                          m_local_only_record_log, all);
    detail::log_held_back(VORN_LOG_ERROR, VORN_SRC, __LINE__, BAD_CLIENT_TAG_LOG_TEXT,
                          m_bad_client_tag_log, all);
    RT_RecordInternal::log_held_back_lines(all);
}

}  // namespace KVR
