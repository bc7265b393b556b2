// Bulk requests: one application request, many symbols, sent in chunks of bounded key size.
#include "vorn/Logger.h"
#include "vorn/private/Level2Keys.h"
#include "vorn/private/LogText.h"
#include "vorn/private/RT_Consumer.h"

#include <sstream>

namespace KVR {

static const char VORN_SRC[] = "src/vorn_RT_Consumer";

// Byte budget of one chunk's joined key (each symbol plus its separator), and the longest
// symbol accepted.
static const int MAX_SYMBOL_SIZE_PER_REQ = 10000;

// Option symbols and Level 2 symbols (the Level 2 filter's own key test) are not taken in bulk.
static bool unsupported_in_bulk(const std::string& s) {
    // Any '#' counts as an option symbol.
    return s.find('#') != std::string::npos || kvr::datafeed::is_level2(s);
}

// Holds the consumer's lock for the whole request, including the filter notices.
rt_errno RT_ConsumerImpl::request(const RT_Request& req, MesgCB cb, void* closure,
                                  std::vector<int>& tags) {
    ScopedLock<RT_ConsumerImpl> guard(*this);
    std::list<std::shared_ptr<RT_RequestRep>> tagged_reqs;
    const rt_errno rc = request_internal(req, cb, closure, tags, tagged_reqs);
    // Filters judge each member by its own symbol, not by the chunk's joined key.
    if (rc == RT_NO_ERROR && !req.get_rep().bypass_filters() && !tagged_reqs.empty()) {
        // tags[0] is the master, which carries no symbol, so notices start at index 1; tagged_reqs
        // stays empty when the service was not announced, and then no filter hears of the members.
        for (size_t i = 1; i < tags.size(); ++i) {
            // clnt_subs is indexed by client tag, giving each member's server tag and its own
            // single-symbol request.
            const ClntSubscription& m = *clnt_subs[tags[i]];
            notify_filters_request(m.srv_tag, m.req.get_rep());
        }
    }
    return rc;
}

rt_errno RT_ConsumerImpl::request_internal(const RT_Request& req, MesgCB cb, void* closure,
                                           std::vector<int>& tags,
                                           std::list<std::shared_ptr<RT_RequestRep>>& tagged_reqs) {
    const RT_RequestRep& rep = req.get_rep();
    // The keys are cut into chunks that fit; the other texts go out whole with each chunk.
    if (refuse_oversized(rep, 0)) return RT_E_INVAL;
    std::vector<std::string> symbols;
    if (rep.decode_key(symbols) != RT_NO_ERROR) {
        VORN_LOG(VORN_LOG_ERROR, "Failed to decode the requested key.");
        return RT_E_PROTOCOL;
    }
    // A lone symbol is kept even if it is an option or Level 2 symbol; only lists of two or more
    // are filtered.
    if (symbols.size() >= 2) {
        std::vector<std::string> kept;
        for (std::string& s : symbols)
            if (!unsupported_in_bulk(s)) kept.push_back(std::move(s));
        if (kept.empty()) {
            VORN_LOG(VORN_LOG_ERROR,
                     "All requested symbols are option symbols or Level II (total view) symbols. "
                     "These symbols are currently not supported in bulk subscription request.");
            return RT_E_INVAL;
        }
        if (kept.size() != symbols.size()) {
            VORN_LOG(
                VORN_LOG_WARN,
                "Option symbols or Level II (total view) symbols are found and removed from the "
                "request. Option symbols and Level II (total view) symbols are currently not "
                "supported in bulk subscription request.");
        }
        symbols.swap(kept);
    }
    const std::string service = rep.service.empty() ? default_service : rep.service;
    const bool announced = available_services.count(service) != 0;
    // Without an announced service the subscriptions are made in the pending-attach state and no
    // chunk is sent; the return codes at the end tell the two cases apart.
    const SrvSubscription::State state = announced ? SrvSubscription::STATE_PENDING_CONNECT
                                                   : SrvSubscription::STATE_PENDING_SERVICE_ATTACH;

    // tags is cleared only after the checks above pass, so an early error leaves the caller's
    // vector as it was.
    tags.clear();
    // The master's key is empty; it only gathers the member tags, and its tag is always tags[0].
    RT_Request master_req(rep.type, rep.service.c_str(), "", rep.options.c_str(),
                          rep.auth_token.c_str());
    master_req.get_rep().service = rep.service;
    master_req.get_rep().symbol_type = rep.symbol_type;
    master_req.get_rep().m_bypass_filters = rep.m_bypass_filters;
    ClntSubscription* master = new_clnt_subscription(master_req, service, state, cb, closure, true);
    master->make_bulk_master();
    const int master_tag = master->tag;
    tags.push_back(master_tag);

    std::vector<std::string> chunk;
    int count = 0;
    // Turns the current chunk into one request: its joined key goes to the server, and each single
    // split from it becomes a member client subscription tied to the master.
    auto flush = [&]() VORN_REQUIRES(this) {
        auto chunk_req = std::make_shared<RT_RequestRep>();
        chunk_req->type = rep.type;
        chunk_req->symbol_type = rep.symbol_type;
        chunk_req->options = rep.options;
        chunk_req->auth_token = rep.auth_token;
        chunk_req->m_bypass_filters = rep.m_bypass_filters;
        chunk_req->service = service;
        chunk_req->encode_key(chunk);
        std::vector<RT_Request> singles;
        chunk_req->split(chunk, singles);
        chunk_req->tags.clear();
        for (const RT_Request& single : singles) {
            ClntSubscription* m = new_clnt_subscription(single, service, state, cb, closure, false);
            m->is_bulk = true;
            m->bulk_info.is_master = false;
            m->bulk_info.master_tag = master_tag;
            {
                ScopedLock<ClntSubscription> ml(*master);
                // The master's own lock guards its member set while each member is added.
                master->bulk_tags->insert(m->tag);
            }
            tags.push_back(m->tag);
            chunk_req->tags.push_back(m->srv_tag);
            // After the loop the chunk's tag is its last member's server tag, while
            // chunk_req->tags holds them all.
            chunk_req->tag = m->srv_tag;
        }
        if (announced) {
            tagged_reqs.push_back(chunk_req);
            connection.add_request(chunk_req, m_link);
        }
        chunk.clear();
        count = 0;
    };
    // count charges each symbol its length plus one separator. With 9-character symbols, after 999
    // symbols count is 9990; the next one fits (9990 + 9 = 9999) and makes 10000, and the one
    // after forces a flush, so each chunk holds 1000 such symbols.
    for (const std::string& s : symbols) {
        const int len = static_cast<int>(s.size());
        // The flush test runs before the length test, so an oversized symbol still closes the
        // current chunk before it is skipped.
        if (!chunk.empty() && count + len > MAX_SYMBOL_SIZE_PER_REQ) flush();
        if (len > MAX_SYMBOL_SIZE_PER_REQ) {
            VORN_LOG(VORN_LOG_WARN,
                     "The size of the symbol '"
                         << detail::log_text(s) << "' exceeds the limit. The limit is"
                         << MAX_SYMBOL_SIZE_PER_REQ << " bytes. The symbol will be ignored.");
            continue;
        }
        chunk.push_back(s);
        count += len + 1;
    }
    if (!chunk.empty()) flush();

    // Unannounced: RT_E_NO_SERV while connected, RT_E_NO_CONN otherwise; the tags are filled
    // either way.
    if (announced) return RT_NO_ERROR;
    if (is_connected) {
        VORN_LOG(VORN_LOG_WARN, "RT: No service, queuing req:" << detail::LogRequest{req});
        return RT_E_NO_SERV;
    }
    return RT_E_NO_CONN;
}

rt_errno RT_ConsumerImpl::cancel_bulk_client(ClntSubscription& bulk_clnt_s, void** closure) {
    ScopedLock<ClntSubscription> ml(bulk_clnt_s);
    // Only a bulk master with is_bulk, is_master and local_only all set is cancelled; anything
    // else, including a second cancel of the same master, returns RT_NO_ERROR without change.
    if (!bulk_clnt_s.is_bulk || !bulk_clnt_s.bulk_info.is_master || !bulk_clnt_s.local_only) {
        VORN_LOG_DEBUG(DEB_APP,
                       "Invalid function call or subscription has already been cancelled.");
        return RT_NO_ERROR;
    }
    VORN_LOG_DEBUG(DEB_APP, "Cancelling master bulk subscription.");
    if (const BulkSubInfo::TagsType* members = bulk_clnt_s.bulk_tags.get()) {
        // The callbacks of all members are removed before any member is torn down.
        for (int t : *members) erase_cb_tag(t);
        VORN_LOG_DEBUG(DEB_APP, "Cancelling all underlying tags.");
        for (int t : *members) {
            VORN_ASSERT(valid_client_tag(t) && t != bulk_clnt_s.tag);
            if (!valid_client_tag(t) || t == bulk_clnt_s.tag) continue;
            ClntSubscription& m = *clnt_subs[t];
            SrvSubscription* srv = srv_subs[m.srv_tag].get();
            // Each member leaves its server subscription's tag list, and that server subscription
            // is cancelled once no client tag remains.
            if (m.tag_pointer != srv->clnt_tags.end()) srv->clnt_tags.erase(m.tag_pointer);
            m.tag_pointer = srv->clnt_tags.end();
            if (srv->clnt_tags.empty()) cancel_server(srv->tag);
            m.clear();
            // Freed tags join free_clnt_tags for reuse; the master's own tag follows after the
            // members.
            free_clnt_tags.push_back(t);
        }
        bulk_clnt_s.bulk_tags.reset();
    }
    // The closure is read before clear() wipes the master.
    if (closure != nullptr) *closure = bulk_clnt_s.closure;
    free_clnt_tags.push_back(bulk_clnt_s.tag);
    erase_cb_tag(bulk_clnt_s.tag);
    bulk_clnt_s.clear();
    return RT_NO_ERROR;
}

}  // namespace KVR
