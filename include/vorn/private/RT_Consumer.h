// Implementation behind RT_Consumer: subscription tables, requests, cancels, dispatch helpers.
#ifndef VORN_PRIVATE_RT_CONSUMER_H
#define VORN_PRIVATE_RT_CONSUMER_H

#include "vorn/ConfigFile.h"
#include "vorn/HashMap.h"
#include "vorn/StatsManager.h"
#include "vorn/detail/Lock.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/RT_FilterBase.h"
#include "vorn/private/RT_Request.h"
#include "vorn/sys/networking.h"
#include "vorn/utils/hash.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace KVR {

typedef RT_Consumer::MesgCB MesgCB;
typedef RT_Consumer::CtrlCB CtrlCB;
typedef RT_Consumer::NtfyFxn NtfyFxn;

// One stream of messages from the server, indexed by its server tag. Guarded by the consumer's
// mutex.
struct SrvSubscription {
    enum State {
        STATE_EMPTY = 0,
        STATE_PENDING_SERVICE_ATTACH = 1,
        STATE_PENDING_CONNECT = 2,
        STATE_CONNECTED = 3,
        STATE_STALE_CONNECTED = 4,
        STATE_PENDING_DISCONNECT = 5,
        STATE_STALE_DISCONNECTED = 6,
        STATE_DISCONNECTED = 7,
    };

    // The state of this stream's callback guard; the values are what the INFO line of a
    // message in a bad state shows as a raw character.
    enum class InCallback : char {
        IDLE = 0,       // no callback of this stream runs
        RUNNING = 1,    // a callback runs
        DROPPED = 2,    // dropped from the tables meanwhile: freed once the callback returns
        CANCELLED = 3,  // cancelled in STATE_DISCONNECTED meanwhile: the cancel ends afterwards
    };

    SrvSubscription() : rec(new RT_Record()) {}
    ~SrvSubscription() {
        VORN_ASSERT(in_cb == InCallback::IDLE);
        delete rec;
    }
    bool empty() const { return state == STATE_EMPTY; }
    void clear();

    SrvSubscription(const SrvSubscription&) = delete;
    SrvSubscription& operator=(const SrvSubscription&) = delete;

    int tag = -1;
    InCallback in_cb = InCallback::IDLE;
    State state = STATE_EMPTY;
    std::list<int> clnt_tags;
    std::string service;
    std::string key;
    RT_Record* rec;  // owned
};

std::ostream& operator<<(std::ostream& os, const SrvSubscription& s);

struct BulkSubInfo {
    typedef std::unordered_set<int> TagsType;
    explicit BulkSubInfo(bool master)
        : is_master(master), tags(master ? std::make_shared<TagsType>(10) : nullptr) {}
    void clear() {
        is_master = false;
        master_tag = -1;
        tags.reset();
    }
    bool is_master;
    int master_tag = -1;
    std::shared_ptr<TagsType> tags;
};

// One subscription of the application, indexed by its client tag. The plain mutex guards the
// member set of a bulk master; taken only under the consumer's mutex.
struct ClntSubscription : public Lockable {
    ClntSubscription() : Lockable(false, false), bulk_info(false) {}
    bool empty() const { return tag == -1; }
    void clear() {
        VORN_ASSERT(!empty());
        tag = -1;
        cb = nullptr;
        closure = nullptr;
        is_bulk = false;
        local_only = false;
        bulk_info.clear();
    }

    int tag = -1;
    int srv_tag = 0;
    RT_Request req;
    MesgCB cb = nullptr;
    void* closure = nullptr;
    std::list<int>::iterator tag_pointer;
    bool is_bulk = false;
    bool local_only = false;
    BulkSubInfo bulk_info;
};

std::ostream& operator<<(std::ostream& os, const ClntSubscription& c);

typedef std::pair<std::string, std::string> SrvKey;
struct SrvKeyHasher {
    size_t operator()(const SrvKey& k) const {
        return hash_string(k.second, hash_string(k.first, 0));
    }
};
typedef HashMap<SrvKey, int, SrvKeyHasher, std::equal_to<SrvKey>> SubscriptionMap;
typedef std::set<std::string> ServiceSet;
typedef std::vector<RT_FilterBase*> Filters_t;

namespace detail {
// Fills the fields listed in field 95 (UNCHANGED_FIELDS, comma-separated decimal ids) of msg
// with the record's values (empty when the record lacks one), then erases field 95. An entry
// without digits or outside 0..65535 is skipped with an INFO line. rec holds its own image.
void expand_unchanged_fields(RT_Message& msg, const RT_Record& rec);
bool parse_unchanged_fid(const std::string& entry, int* fid, std::string* why);
}  // namespace detail

// Every operation but request, cancel, produce_msg and the feature switches expects the caller
// to hold the consumer's recursive mutex (this object's Lockable base); that mutex comes before
// any lock of the connection. Not copyable.
class VORN_API RT_ConsumerImpl : public Lockable, public StatsClient {
public:
    static const size_t CB_WARN_LIMIT_MAX = 100;

    explicit RT_ConsumerImpl(const char* config_path);
    // The caller holds the mutex once; the destructor releases it before the connection closes.
    ~RT_ConsumerImpl() override;

    void on_print_stats(std::ostream& os, sys_time_t ctime, int delta) override;
    void on_clear_stats(sys_time_t ctime) override;

    // Take the mutex themselves; any thread, callbacks included. A null tag gives RT_E_INVAL
    // before anything is done.
    virtual rt_errno cancel(int tag, void** closure);
    virtual rt_errno request(const RT_Request& req, MesgCB cb, void* closure, int* tag);
    virtual rt_errno request(const RT_Request& req, MesgCB cb, void* closure,
                             std::vector<int>& tags);

    rt_errno request_internal(const RT_Request& req, MesgCB cb, void* closure, int* tag,
                              RT_RequestRep*& tagged_req);
    rt_errno request_internal(const RT_Request& req, MesgCB cb, void* closure,
                              std::vector<int>& tags,
                              std::list<std::shared_ptr<RT_RequestRep>>& tagged_reqs);
    ClntSubscription* new_clnt_subscription(const RT_Request& req, const std::string& service,
                                            SrvSubscription::State srv_state, MesgCB cb,
                                            void* closure, bool local_only);
    SrvSubscription* new_server_subscription();
    rt_errno cancel_internal(int tag, void** closure);
    rt_errno cancel_client(ClntSubscription& clnt_s, void** closure);
    rt_errno cancel_bulk_client(ClntSubscription& bulk_clnt_s, void** closure);
    rt_errno cancel_server(int srv_tag);
    rt_errno update_cb(int clnt_tag, MesgCB cb, void* closure, void** old_closure);
    rt_errno get_record(int clnt_tag, RT_Record** r, void** closure);
    rt_errno get_record(int clnt_tag, const RT_Record** r, void** closure);
    rt_errno get_record(int srv_tag, RT_Record** r);
    size_t get_services(RT_Message* msg) const;
    int get_next_tag(int tag_after, unsigned int* srv_tag) const;
    // 0 (and nothing written) for a null num_srv_subs.
    unsigned int num_tags(unsigned int* num_srv_subs) const;
    void clear_server_subs();
    void clear_clnt_subs();
    // Puts the index-0 placeholders back after the tables were dropped.
    void reset_tables();
    void enable_caching(bool is_enabled) { caching_enabled = is_enabled; }
    void set_send_unchanged_fields(bool enable) { is_send_unchanged_fields = enable; }
    size_t cb_warn_time_threshold() const {
        return static_cast<size_t>(m_cb_warn_time_threshold_us);
    }
    void cb_warn_time_threshold(size_t monitor_threshold_us) {
        m_cb_warn_time_threshold_us = static_cast<double>(monitor_threshold_us);
        m_cb_warn_limit = CB_WARN_LIMIT_MAX;
    }
    double avg_cb_time() const { return m_avg_cb_time_us; }
    uint64_t cb_count() const { return m_cb_count; }
    uint64_t get_bytes_read_count() { return connection.get_bytes_read_count(); }
    bool validate() const { return true; }
    bool validate_server_tag(int) const { return true; }
    bool validate_client_tag(int) const { return true; }

    // Configuration (facade file).
    void load_config(const char* path);
    void set_missing_config_to_defaults();

    // Service events and loss/recovery (dispatch file).
    void insert_services(const RT_Message* msg);
    void remove_services(const RT_Message* msg);
    void reconnect_services(const RT_Message* msg);
    rt_errno disconnect_services(const RT_Message* msg);
    void handle_server_reconnect(const std::string& service);
    rt_errno handle_server_disconnect(const std::string& service);
    // The body of RT_Consumer::dispatch. When the consumer is destroyed meanwhile, it deletes
    // this object itself and returns RT_E_SHUTDOWN; the caller must not touch it afterwards.
    rt_errno dispatch(int max_wait_time_in_ms);

    // Callbacks, filters and features.
    // Calls cb, guarding srv_s->in_cb. A callback's exception is passed on once the stream is
    // settled (in_cb idle again, a deferred delete or cancel done).
    rt_errno invoke_cb(SrvSubscription* srv_s, MesgCB cb, int clnt_tag, RT_Message* msg,
                       RT_Record* rec, void* closure);
    bool process_filters(RT_Message& msg, RT_Record& rec);
    bool enable(RT_Feature& feature);
    bool disable(RT_Feature& feature);
    bool is_active(RT_Feature& feature) const;
    // The same, for a feature implementation handing itself over.
    bool enable(RT_FeatureImpl& feature);
    bool disable(RT_FeatureImpl& feature);
    bool is_active(const RT_FeatureImpl& feature) const;
    void produce_msg(RT_Message& msg);

    // Connect used by the facade (checks done); caller holds the mutex. The connection's result.
    rt_errno connect(bool async_connect);
    // Disconnect used by the facade and by dispatch on TERMINATE; caller holds the mutex.
    rt_errno disconnect(bool keep_registrations);

    RT_ConsumerImpl(const RT_ConsumerImpl&) = delete;
    RT_ConsumerImpl& operator=(const RT_ConsumerImpl&) = delete;

    bool caching_enabled = true;
    bool is_connected = false;
    bool is_opened = false;
    bool in_dispatch = false;
    bool is_send_unchanged_fields = false;
    unsigned int num_disconnects = 0;
    ConsumerConnection connection;
    sys_socket_t notify_fd = -1;
    void* window_id = nullptr;
    CtrlCB connection_ctrl_cb = nullptr;
    void* conn_ctrl_closure = nullptr;
    std::shared_ptr<ConfigFile> m_config;
    std::vector<int> cb_tags;
    SubscriptionMap srv_sub_map;
    ServiceSet available_services;
    std::vector<std::unique_ptr<SrvSubscription>> srv_subs;
    std::vector<int> free_srv_tags;
    std::vector<std::unique_ptr<ClntSubscription>> clnt_subs;
    std::vector<int> free_clnt_tags;
    std::string default_service;
    double m_cb_warn_time_threshold_us = 0;
    double m_avg_cb_time_us = 0;
    uint64_t m_cb_count = 0;
    size_t m_cb_warn_limit = CB_WARN_LIMIT_MAX;
    Filters_t m_filters;
    QueuedMsgs_t m_produced_messages;
    // The number of "DISCONNECTED" control messages queued by disconnect(true) that dispatch has
    // not reached yet; a link made meanwhile must not be torn down by them.
    unsigned int m_pending_local_disconnects = 0;
    // Of those, how many a later synchronous connect has overtaken: dispatch only shows them to
    // the control callback.
    unsigned int m_superseded_local_disconnects = 0;
    // Set by the facade's destructor when it leaves the deletion to a running dispatch.
    bool m_detached = false;
    // Lines a server or the application can repeat at will (messages for unknown tags or
    // streams, dispatch from a second thread) are capped per window; the count of those held
    // back comes out at a later dispatch, or when the consumer goes.
    detail::LogCap m_bad_tag_log;
    detail::LogCap m_bad_state_log;
    detail::LogCap m_reentry_log;
    // The connection's link generation that the tables follow: set by connect, advanced by each
    // login reply dispatch reaches. Every request and cancel goes out for this link, so that
    // none decided about an earlier link reaches a newer one (the connection drops it).
    uint64_t m_link = 0;
    // A server subscription dropped from the tables while its callback ran: kept until that
    // callback returns (end_callback frees it).
    std::unique_ptr<SrvSubscription> m_dropped_in_cb;
    // Server tags beyond the table that were cancelled because a message named them: not handed
    // out until the server's closing message for them arrives or the link goes.
    std::set<int> m_stray_cancels;

private:
    // Closing lines of the capped kinds: those whose window has ended, or all of them.
    void log_held_back_lines(bool all);
    bool valid_client_tag(int tag) const {
        return tag >= 1 && static_cast<size_t>(tag) < clnt_subs.size() && !clnt_subs[tag]->empty();
    }
    void erase_cb_tag(int tag);
    // True, with an ERROR line, when rep cannot be written: its service, options or token, or a
    // key of key_len bytes, is longer than the request's length fields take. Nothing is
    // allocated for such a request and request() answers RT_E_INVAL.
    static bool refuse_oversized(const RT_RequestRep& rep, size_t key_len);
    void notify_filters_request(int srv_tag, const RT_RequestRep& req);
    RT_FilterBase* find_filter(const std::type_info& type) const;
    // What invoke_cb does once the callback has returned or thrown, by in_cb: RT_E_SHUTDOWN
    // when the consumer was destroyed meanwhile, RT_E_NO_CONN when the stream was dropped from
    // the tables (it is deleted here), else RT_NO_ERROR.
    rt_errno end_callback(SrvSubscription* srv_s);
    // Dispatch helpers; non-zero ends the dispatch with that result.
    rt_errno handle_control(RT_Message* msg);
    rt_errno handle_data(RT_Message* msg);
    // Moves every live stream to STATE_STALE_DISCONNECTED without callbacks, so that a
    // synchronous connect requests them again.
    void stale_all_silently();
    // Runs the stale notice through the filters once for each of srv_tags (its tag set to each),
    // so that state they keep per stream (a Level 2 book) does not outlive the link.
    void tell_filters_stale(RT_Message& stale, const std::vector<int>& srv_tags);
    // Cancels a server tag that no stream uses but a message named. The tag is kept out of
    // circulation until that cancel is answered or the link goes.
    void cancel_stray_tag(int tag);
};

}  // namespace KVR

#endif
