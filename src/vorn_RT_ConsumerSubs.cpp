// Consumer implementation: construction, subscription tables, single requests, cancels and
// record access.
#include "vorn/Logger.h"
#include "vorn/private/LogCap.h"
#include "vorn/private/LogText.h"
#include "vorn/private/RT_Consumer.h"
#include "vorn/private/RT_FeatureImpl.h"

#include <algorithm>
#include <sstream>

namespace KVR {

static const char VORN_SRC[] = "src/vorn_RT_Consumer";

// Returns a used slot to the empty state so its tag can be handed out again. It asserts that the
// slot is not already empty and that no callback is running on it. The record object is kept and
// only its contents are cleared, so a reused tag reuses the same record.
void SrvSubscription::clear() {
    VORN_ASSERT(!empty());
    VORN_ASSERT(in_cb == InCallback::IDLE);
    tag = -1;
    state = STATE_EMPTY;
    clnt_tags.clear();
    service.clear();
    key.clear();
    if (rec != nullptr) rec->clear();
}

std::ostream& operator<<(std::ostream& os, const SrvSubscription& s) {
    // Only written to log lines: the outside texts are cut.
    os << "Srv subs, tag: " << s.tag << ", state: " << static_cast<int>(s.state)
       << ", svc: " << detail::log_text(s.service) << ", key: " << detail::log_text(s.key)
       << ", clients #: " << s.clnt_tags.size() << ", rec: ";
    // A server subscription may have no record yet; the log line then shows NULL.
    if (s.rec != nullptr)
        os << *s.rec;
    else
        os << "NULL";
    return os;
}

std::ostream& operator<<(std::ostream& os, const ClntSubscription& c) {
    return os << "Client subs, clnt/svr tags[" << c.tag << "/" << c.srv_tag
              << "], req: " << detail::LogRequest{c.req};
}

// reset_tables puts a placeholder in slot 0 of both tables, so real client and server tags start
// at 1. The lookups below rely on this: they start at 1, treat 0 as "none", or subtract one slot
// when counting.
RT_ConsumerImpl::RT_ConsumerImpl(const char* config_path)
    : Lockable(false, true),
      StatsClient("RT_Consumer", true),
      m_config(std::make_shared<ConfigFile>()),
      srv_sub_map(100) {
    reset_tables();
    // A request whose service field is empty is sent to default_service (see request_internal).
    default_service = "KVR1";
    stats_register();
    load_config(config_path);
}

// The placeholder is added only to an empty table. disconnect(false) calls this after clearing
// both tables, so the next tags start at 1 again. For example, after a reset clnt_subs.size() is
// 1, so the first new client tag is 1.
void RT_ConsumerImpl::reset_tables() {
    if (clnt_subs.empty()) clnt_subs.push_back(std::make_unique<ClntSubscription>());
    if (srv_subs.empty()) srv_subs.push_back(std::make_unique<SrvSubscription>());
}

RT_ConsumerImpl::~RT_ConsumerImpl() {
    log_held_back_lines(true);
    // No statistics callback may see the tables while they go.
    stats_unregister();
    connection_ctrl_cb = nullptr;
    conn_ctrl_closure = nullptr;
    // The filters are stopped and released before the queued deliveries are discarded and the
    // tables cleared.
    for (filter_ptr_type& f : m_filters) {
        f->stop();
        f.reset();
    }
    m_filters.clear();
    {
        // The discarded messages are collected in gone and destroyed when this block ends. Unlike
        // in settle_link, they are not given back to the connection.
        QueuedMsgs_t gone;
        m_delivery.discard(gone);
    }
    clear_server_subs();
    clear_clnt_subs();
    is_connected = false;
    is_opened = false;
    num_disconnects = 0;
    notify_fd = -1;
    unlock();
    // The members follow; the connection's destructor closes it and joins its thread.
}

void RT_ConsumerImpl::on_print_stats(std::ostream& os, sys_time_t ctime, int delta) {
    connection.on_print_stats(os, ctime, delta);
}

void RT_ConsumerImpl::on_clear_stats(sys_time_t ctime) { connection.on_clear_stats(ctime); }

// A request flagged to bypass filters reaches none of them, and only active filters hear of the
// others.
void RT_ConsumerImpl::notify_filters_request(int srv_tag, const RT_RequestRep& req) {
    if (req.bypass_filters()) return;
    for (const filter_ptr_type& f : m_filters)
        if (f->is_active()) f->on_request(srv_tag, req);
}

// A null tag is refused before the lock is taken. On success the request is queued for the current
// link generation m_link. On RT_E_NO_SERV or RT_E_NO_CONN the client subscription still exists and
// *tag is set, but nothing is sent and tagged_req stays null.
rt_errno RT_ConsumerImpl::request(const RT_Request& req, MesgCB cb, void* closure, int* tag) {
    if (tag == nullptr) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*this);
    RT_RequestRep* tagged_req = nullptr;
    const rt_errno rc = request_internal(req, cb, closure, tag, tagged_req);
    if (rc == RT_NO_ERROR) {
        connection.add_request(tagged_req, m_link);
        notify_filters_request(tagged_req->tag, *tagged_req);
    }
    return rc;
}

// Returns true, after logging, when some text of the request exceeds MAX_REQUEST_TEXT. key_len is
// the part of the key that counts: for the key "IBM,MSFT" it is 3.
bool RT_ConsumerImpl::refuse_oversized(const RT_RequestRep& rep, size_t key_len) {
    const char* what = detail::oversized_request_text(rep, key_len);
    if (what == nullptr) return false;
    VORN_LOG(VORN_LOG_ERROR, "Request refused: its " << what << " is longer than "
                                                     << detail::MAX_REQUEST_TEXT << " bytes");
    return true;
}

rt_errno RT_ConsumerImpl::request_internal(const RT_Request& req, MesgCB cb, void* closure,
                                           int* tag, RT_RequestRep*& tagged_req) {
    const RT_RequestRep& rep = req.get_rep();
    // For "IBM,MSFT" comma is 3: only "IBM" is length-checked, warned about and sent.
    const size_t comma = rep.key.find(',');
    if (refuse_oversized(rep, comma == std::string::npos ? rep.key.size() : comma))
        return RT_E_INVAL;
    if (comma != std::string::npos) {
        VORN_LOG(VORN_LOG_WARN,
                 "Only the part before first ',' of the key field: "
                     << detail::log_text(rep.key.data(), static_cast<int>(comma))
                     << " will be processed. If this is a bulk request, please use the "
                        "other bulk request interface.");
    }
    const std::string service = rep.service.empty() ? default_service : rep.service;
    const bool announced = available_services.count(service) != 0;
    // A service not yet announced leaves the new server subscription waiting for the service to
    // attach instead of for a connect.
    const SrvSubscription::State state = announced ? SrvSubscription::STATE_PENDING_CONNECT
                                                   : SrvSubscription::STATE_PENDING_SERVICE_ATTACH;
    ClntSubscription* clnt_s = new_clnt_subscription(req, service, state, cb, closure, false);
    // The request goes out with the key the warning names: the part before the first ','.
    if (comma != std::string::npos) clnt_s->req.get_rep().key.resize(comma);
    *tag = clnt_s->tag;
    // The subscription stays in the tables and its tag is returned. The error only tells the
    // caller why nothing went out: RT_E_NO_SERV when connected, RT_E_NO_CONN otherwise. The
    // warning is logged only in the connected case.
    if (!announced) {
        if (is_connected)
            VORN_LOG(VORN_LOG_WARN, "RT: No service, queuing req:" << detail::LogRequest{req});
        return is_connected ? RT_E_NO_SERV : RT_E_NO_CONN;
    }
    // This points into the client subscription's own copy of the request, which
    // new_clnt_subscription already tagged with the server tag.
    tagged_req = &clnt_s->req.get_rep();
    return RT_NO_ERROR;
}

// Tags are reused last-freed first. With free_clnt_tags {3, 7} the new subscription gets 7; with
// none free it gets clnt_subs.size() and the table grows by one. The slot must be empty, which is
// asserted.
ClntSubscription* RT_ConsumerImpl::new_clnt_subscription(const RT_Request& req,
                                                         const std::string& service,
                                                         SrvSubscription::State srv_state,
                                                         MesgCB cb, void* closure,
                                                         bool local_only) {
    int tag;
    if (!free_clnt_tags.empty()) {
        tag = free_clnt_tags.back();
        free_clnt_tags.pop_back();
    } else {
        tag = static_cast<int>(clnt_subs.size());
        clnt_subs.push_back(std::make_unique<ClntSubscription>());
    }
    // Once send-unchanged-fields is set, any new subscription turns caching on, and get_record
    // returns records only while caching is on.
    if (is_send_unchanged_fields) caching_enabled = true;
    ClntSubscription* clnt_s = clnt_subs[tag].get();
    VORN_ASSERT(clnt_s->empty());
    clnt_s->tag = tag;
    clnt_s->req = req;
    clnt_s->cb = cb;
    clnt_s->closure = closure;
    clnt_s->local_only = local_only;
    // A local-only subscription gets no server subscription; its srv_tag and tag_pointer are left
    // as they were. Every other client gets its own new server subscription here.
    if (!local_only) {
        SrvSubscription* srv_s = new_server_subscription();
        srv_s->state = srv_state;
        srv_s->clnt_tags.push_back(tag);
        // Keeps an iterator to the entry just appended, so cancel_client can erase exactly this
        // client from the server's list.
        clnt_s->tag_pointer = std::prev(srv_s->clnt_tags.end());
        clnt_s->srv_tag = srv_s->tag;
        // The request carries the server tag, and that tag is what the connection and the filters
        // see.
        clnt_s->req.set_tag(srv_s->tag);
        srv_s->service = service;
    }
    return clnt_s;
}

// Freed tags are reused first. Otherwise the table grows, and any new tag found in m_stray_cancels
// is skipped. For example, with size 5 and strays {5}, slot 5 is added, marked pending disconnect
// and removed from the set; slot 6 is then added and returned.
SrvSubscription* RT_ConsumerImpl::new_server_subscription() {
    int tag;
    if (!free_srv_tags.empty()) {
        tag = free_srv_tags.back();
        free_srv_tags.pop_back();
    } else {
        // A tag whose stray cancel is unanswered is passed over until its closing arrives.
        for (;;) {
            tag = static_cast<int>(srv_subs.size());
            srv_subs.push_back(std::make_unique<SrvSubscription>());
            if (m_stray_cancels.erase(tag) == 0) break;
            srv_subs.back()->tag = tag;
            srv_subs.back()->state = SrvSubscription::STATE_PENDING_DISCONNECT;
        }
    }
    SrvSubscription* srv_s = srv_subs[tag].get();
    VORN_ASSERT(srv_s->empty() && srv_s->in_cb == SrvSubscription::InCallback::IDLE &&
                srv_s->clnt_tags.empty());
    VORN_ASSERT(srv_s->service.empty() && srv_s->key.empty());
    srv_s->tag = tag;
    return srv_s;
}

rt_errno RT_ConsumerImpl::cancel(int tag, void** closure) {
    ScopedLock<RT_ConsumerImpl> guard(*this);
    return cancel_internal(tag, closure);
}

// An invalid tag yields RT_E_INVAL and a null closure.
rt_errno RT_ConsumerImpl::cancel_internal(int tag, void** closure) {
    if (!valid_client_tag(tag)) {
        return refuse_client_tag(tag, closure);
    }
    return cancel_client(*clnt_subs[tag], closure);
}

rt_errno RT_ConsumerImpl::refuse_client_tag(int tag, void** closure) {
    VORN_LOG_CAPPED(m_bad_client_tag_log, VORN_LOG_ERROR, BAD_CLIENT_TAG_LOG_TEXT,
                    "Invalid client tag: " << tag);
    if (closure != nullptr) *closure = nullptr;
    return RT_E_INVAL;
}

// Drops any delivery still owed to this client and every copy of the tag in end_clients, so a
// later "DISCONNECTED" notice does not reach whatever reuses the tag.
void RT_ConsumerImpl::erase_cb_tag(int tag) {
    m_delivery.drop_client(tag);
    std::vector<int>& end = m_life.end_clients;
    end.erase(std::remove_if(end.begin(), end.end(), [tag](int t) { return t == tag; }), end.end());
}

// A master bulk subscription is cancelled as a whole. A non-master bulk member first leaves its
// master's bulk_tags under the master's lock; if the master is out of range, empty or not a
// master, nothing is changed and RT_E_NOT_FOUND is returned.
rt_errno RT_ConsumerImpl::cancel_client(ClntSubscription& clnt_s, void** closure) {
    if (clnt_s.is_bulk && clnt_s.bulk_info.is_master) return cancel_bulk_client(clnt_s, closure);

    ClntSubscription* master = nullptr;
    if (clnt_s.is_bulk) {
        const int mtag = clnt_s.bulk_info.master_tag;
        ClntSubscription* m = (mtag >= 1 && static_cast<size_t>(mtag) < clnt_subs.size())
                                  ? clnt_subs[mtag].get()
                                  : nullptr;
        bool ok = false;
        if (m != nullptr) {
            ScopedLock<ClntSubscription> ml(*m);
            if (!m->empty() && m->is_bulk && m->bulk_info.is_master && m->bulk_tags) {
                m->bulk_tags->erase(clnt_s.tag);
                ok = true;
            }
        }
        if (!ok) {
            VORN_LOG(VORN_LOG_ERROR,
                     "Invalid master bulk subscription or the master bulk subscription has been "
                     "cancelled while cancelling this non-master bulk subscription.");
            return RT_E_NOT_FOUND;
        }
        master = m;
    }

    const int tag = clnt_s.tag;
    if (!clnt_s.local_only) {
        SrvSubscription* srv = srv_subs[clnt_s.srv_tag].get();
        // tag_pointer is set to end after the erase, so the entry can be erased only once.
        if (clnt_s.tag_pointer != srv->clnt_tags.end()) srv->clnt_tags.erase(clnt_s.tag_pointer);
        clnt_s.tag_pointer = srv->clnt_tags.end();
        erase_cb_tag(tag);
        // When the last client of a server subscription is gone, the server subscription is
        // cancelled too.
        if (srv->clnt_tags.empty()) cancel_server(srv->tag);
    } else {
        erase_cb_tag(tag);
    }
    if (closure != nullptr) *closure = clnt_s.closure;

    rt_errno rc = RT_NO_ERROR;
    // If removing this member left the master with no members, the master is cancelled as well,
    // and its result becomes the return value.
    if (master != nullptr) {
        bool now_empty;
        {
            ScopedLock<ClntSubscription> ml(*master);
            now_empty = master->bulk_tags && master->bulk_tags->empty();
        }
        if (now_empty) {
            VORN_LOG_DEBUG(DEB_APP, "Cancelling empty master bulk subscription.");
            rc = cancel_bulk_client(*master, closure);
        }
    }
    // The slot is cleared only after the master check, and its tag is then offered for reuse.
    clnt_s.clear();
    free_clnt_tags.push_back(tag);
    return rc;
}

rt_errno RT_ConsumerImpl::cancel_server(int srv_tag) {
    for (const filter_ptr_type& f : m_filters)
        if (f->is_active()) f->on_cancel(srv_tag);
    VORN_ASSERT(srv_tag >= 1 && static_cast<size_t>(srv_tag) < srv_subs.size());
    if (srv_tag < 1 || static_cast<size_t>(srv_tag) >= srv_subs.size()) {
        VORN_LOG(VORN_LOG_ERROR, "cancel_server on empty, or cancelled already tag:" << srv_tag);
        return RT_E_INVAL;
    }
    SrvSubscription& s = *srv_subs[srv_tag];
    VORN_ASSERT(s.empty() || s.tag == srv_tag);
    VORN_ASSERT(s.clnt_tags.empty());
    // States with nothing outstanding at the server are freed at once. States known to the server
    // move to pending disconnect and send a cancel on the current link. An empty slot or one
    // already pending disconnect is refused.
    switch (s.state) {
    case SrvSubscription::STATE_PENDING_SERVICE_ATTACH:
    case SrvSubscription::STATE_STALE_DISCONNECTED:
    case SrvSubscription::STATE_DISCONNECTED:
        // Nothing to tell the server. A stream whose callback runs (a stale notice, a closing
        // response) keeps its record until that callback returns (end_callback frees it then).
        if (s.in_cb == SrvSubscription::InCallback::RUNNING) {
            s.in_cb = SrvSubscription::InCallback::CANCELLED;
            return RT_NO_ERROR;
        }
        // clear() asserts that no callback is running, so a CANCELLED mark left by an earlier
        // callback is reset first.
        if (s.in_cb == SrvSubscription::InCallback::CANCELLED)
            s.in_cb = SrvSubscription::InCallback::IDLE;
        s.clear();
        free_srv_tags.push_back(srv_tag);
        return RT_NO_ERROR;
    case SrvSubscription::STATE_CONNECTED:
    case SrvSubscription::STATE_STALE_CONNECTED: {
        // Only an entry that names this stream goes (a merged duplicate owns its own).
        auto it = srv_sub_map.find(SrvKey(s.service, s.key));
        // Example: if srv_sub_map maps this service and key to tag 9 while srv_tag is 4, the entry
        // stays.
        if (it != srv_sub_map.end() && it->second == srv_tag) srv_sub_map.erase(it);
    }
        // fall through
    case SrvSubscription::STATE_PENDING_CONNECT:
        // The stream stays in this state until the server answers the cancel.
        s.state = SrvSubscription::STATE_PENDING_DISCONNECT;
        connection.add_cancel(srv_tag, m_link);
        return RT_NO_ERROR;
    case SrvSubscription::STATE_EMPTY:
    case SrvSubscription::STATE_PENDING_DISCONNECT:
    default:
        VORN_LOG(VORN_LOG_ERROR, "cancel_server on empty, or cancelled already tag:" << srv_tag);
        return RT_E_INVAL;
    }
}

// Filters hear of the cancel for each slot with a positive tag. A slot whose callback is running
// is moved to m_dropped_in_cb so that it outlives the clear; at most one such slot is asserted.
// The tables are left with no placeholder, and disconnect calls reset_tables afterwards.
void RT_ConsumerImpl::clear_server_subs() {
    for (std::unique_ptr<SrvSubscription>& s : srv_subs) {
        if (s->tag > 0)
            for (const filter_ptr_type& f : m_filters) f->on_cancel(s->tag);
        if (s->in_cb != SrvSubscription::InCallback::IDLE) {
            // Its callback is running: kept until that callback returns.
            VORN_ASSERT(!m_dropped_in_cb);
            s->in_cb = SrvSubscription::InCallback::DROPPED;
            m_dropped_in_cb = std::move(s);
        }
    }
    srv_subs.clear();
    free_srv_tags.clear();
    srv_sub_map.clear();
    m_stray_cancels.clear();
}

void RT_ConsumerImpl::clear_clnt_subs() {
    clnt_subs.clear();
    free_clnt_tags.clear();
}

// Swaps the callback and closure in place and hands back the previous closure.
rt_errno RT_ConsumerImpl::update_cb(int clnt_tag, MesgCB cb, void* closure, void** old_closure) {
    if (!valid_client_tag(clnt_tag)) {
        return refuse_client_tag(clnt_tag, old_closure);
    }
    ClntSubscription& c = *clnt_subs[clnt_tag];
    if (old_closure != nullptr) *old_closure = c.closure;
    c.cb = cb;
    c.closure = closure;
    return RT_NO_ERROR;
}

// A local-only client has no record. Otherwise the record comes from the server-tag overload,
// which takes two arguments, so it is found only with caching on and a non-null record present.
rt_errno RT_ConsumerImpl::get_record(int clnt_tag, RT_Record** r, void** closure) {
    if (!valid_client_tag(clnt_tag)) {
        return refuse_client_tag(clnt_tag, closure);
    }
    ClntSubscription& c = *clnt_subs[clnt_tag];
    if (closure != nullptr) *closure = c.closure;
    if (c.local_only) {
        VORN_LOG_CAPPED(m_local_only_record_log, VORN_LOG_WARN, LOCAL_ONLY_RECORD_LOG_TEXT,
                        "Record for tag: " << clnt_tag
                                           << " does not exist as the clnt sub is local-only "
                                              "subscription, clnt sub: "
                                           << c);
        if (r != nullptr) *r = nullptr;
        return RT_E_NOT_FOUND;
    }
    RT_Record* found = nullptr;
    if (get_record(c.srv_tag, &found) == RT_NO_ERROR) {
        if (r != nullptr) *r = found;
        return RT_NO_ERROR;
    }
    VORN_LOG_CAPPED(m_no_record_log, VORN_LOG_WARN, NO_RECORD_LOG_TEXT,
                    "Record for tag: " << clnt_tag << " has not arrived, return NULL, clnt sub: "
                                       << c << ", svr sub: " << *srv_subs[c.srv_tag]);
    if (r != nullptr) *r = nullptr;
    return RT_E_NOT_FOUND;
}

rt_errno RT_ConsumerImpl::get_record(int clnt_tag, const RT_Record** r, void** closure) {
    RT_Record* rec = nullptr;
    const rt_errno rc = get_record(clnt_tag, r != nullptr ? &rec : nullptr, closure);
    // On RT_E_INVAL (a bad tag) *r is not written.
    if (r != nullptr && (rc == RT_NO_ERROR || rc == RT_E_NOT_FOUND)) *r = rec;
    return rc;
}

// Out-of-range tags, a missing or null record, and caching being off all give RT_E_INVAL with *r
// set to null.
rt_errno RT_ConsumerImpl::get_record(int srv_tag, RT_Record** r) {
    if (srv_tag >= 1 && static_cast<size_t>(srv_tag) < srv_subs.size()) {
        RT_Record* rec = srv_subs[srv_tag]->rec.get();
        if (caching_enabled && rec != nullptr && !rec->is_null()) {
            *r = rec;
            return RT_NO_ERROR;
        }
    }
    *r = nullptr;
    return RT_E_INVAL;
}

// Adds one field with id 9000 per announced service and stops at the first append that fails. It
// returns the number of fields the message holds.
size_t RT_ConsumerImpl::get_services(RT_Message* msg) const {
    msg->clear();
    for (const std::string& name : available_services)
        if (msg->append(9000, name.data(), static_cast<int>(name.size())) != RT_NO_ERROR) break;
    return static_cast<size_t>(msg->count());
}

// The scan starts after tag_after but never below 1; tag_after -5 starts at 1. Empty and
// local-only slots are skipped, and 0 means no further tag, since 0 is the placeholder.
int RT_ConsumerImpl::get_next_tag(int tag_after, unsigned int* srv_tag) const {
    for (size_t t = static_cast<size_t>(std::max(tag_after + 1, 1)); t < clnt_subs.size(); ++t) {
        const ClntSubscription& c = *clnt_subs[t];
        if (c.empty() || c.local_only) continue;
        if (srv_tag != nullptr) *srv_tag = static_cast<unsigned int>(c.srv_tag);
        return static_cast<int>(t);
    }
    return 0;
}

// Counts used slots as the table size minus freed tags minus the placeholder. For example, 6
// client slots with 2 freed give 3. A null num_srv_subs returns 0 without counting anything.
unsigned int RT_ConsumerImpl::num_tags(unsigned int* num_srv_subs) const {
    if (num_srv_subs == nullptr) return 0;
    *num_srv_subs = static_cast<unsigned int>(srv_subs.size() - free_srv_tags.size() - 1);
    return static_cast<unsigned int>(clnt_subs.size() - free_clnt_tags.size() - 1);
}

}  // namespace KVR
