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
#include "vorn/private/DeliveryRecord.h"
#include "vorn/private/RT_FilterBase.h"
#include "vorn/private/RT_Request.h"
#include "vorn/sys/networking.h"
#include "vorn/utils/hash.h"

#include <atomic>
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

// One stream of messages from the server, indexed by its server tag. Reached only through the
// consumer's table (srv_subs), so under the consumer's mutex.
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
        CANCELLED = 3,  // cancelled meanwhile in a state freed without the server (closed,
                        // stale or held): the cancel ends afterwards
    };

    SrvSubscription() : rec(std::make_unique<RT_Record>()) {}
    ~SrvSubscription() { VORN_ASSERT(in_cb == InCallback::IDLE); }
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
    std::unique_ptr<RT_Record> rec;  // the record image; dispatch may replace it
};

std::ostream& operator<<(std::ostream& os, const SrvSubscription& s);

// The place of a subscription in a bulk request: its master, or a member and its master's tag.
struct BulkSubInfo {
    typedef std::unordered_set<int> TagsType;
    void clear() {
        is_master = false;
        master_tag = -1;
    }
    bool is_master = false;
    int master_tag = -1;
};

// One subscription of the application, indexed by its client tag. Reached only through the
// consumer's table (clnt_subs), so under the consumer's mutex; the plain mutex of its own guards
// the member set of a bulk master and is taken only under the consumer's mutex.
struct ClntSubscription : public Lockable {
    ClntSubscription() : Lockable(false, false) {}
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
    // Makes this subscription a bulk master with an empty member set; takes its own mutex.
    void make_bulk_master() VORN_EXCLUDES(this) {
        is_bulk = true;
        bulk_info.is_master = true;
        ScopedLock<ClntSubscription> guard(*this);
        bulk_tags = std::make_unique<BulkSubInfo::TagsType>();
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
    // The client tags of a bulk master's members; null for any other subscription. Made by
    // make_bulk_master, dropped by the cancel of the master (clear() leaves it alone).
    std::unique_ptr<BulkSubInfo::TagsType> bulk_tags VORN_GUARDED_BY(this);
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
typedef std::vector<filter_ptr_type> Filters_t;  // the filters, owned

namespace detail {
// Fills the fields listed in field 95 (UNCHANGED_FIELDS, comma-separated decimal ids) of msg
// with the record's values (empty when the record lacks one), then erases field 95. An entry
// without digits or outside 0..65535 is skipped with an INFO line. rec holds its own image.
void expand_unchanged_fields(RT_Message& msg, const RT_Record& rec);
bool parse_unchanged_fid(const std::string& entry, int* fid, std::string* why);
}  // namespace detail

namespace detail {
// Control events by the key of a control message, in the order names are tried; the last two
// match no key: EV_OTHER is any other key, EV_SUPERSEDED_DISCONNECT a "DISCONNECTED" of
// disconnect(true) whose end a later connect already applied to the tables, so that only its
// stale notices are left to give.
enum CtrlEvent {
    EV_DISCONNECTED,
    EV_CONNECTED,
    EV_SERVICE_ENABLE,
    EV_SERVICE_DISCONNECT,
    EV_SERVICE_DISABLE,
    EV_TERMINATE,
    EV_OTHER,
    EV_SUPERSEDED_DISCONNECT
};
}  // namespace detail

// The consumer's recursive mutex is this object's Lockable base: it guards the tables, the
// connection state the application sees, the callbacks and the filters (not the statistics),
// and it comes before any lock of the connection. Most operations need the caller to hold it
// (VORN_REQUIRES(this)). Those that take it themselves may also be called with it held (from a
// callback, or nested in another operation), since it is recursive: none is VORN_EXCLUDES(this).
// The application's callbacks run with it held but outside every lock of the connection
// (VORN_EXCLUDES(connection) on the paths that call them). Not copyable.
class VORN_API RT_ConsumerImpl : public Lockable, public StatsClient {
public:
    static const size_t CB_WARN_LIMIT_MAX = 100;

    explicit RT_ConsumerImpl(const char* config_path);
    // The caller holds the mutex once; the destructor releases it before the connection closes.
    ~RT_ConsumerImpl() override;

    // The statistics thread: they read the connection's counters and take no consumer lock.
    void on_print_stats(std::ostream& os, sys_time_t ctime, int delta) override;
    void on_clear_stats(sys_time_t ctime) override;

    // Take the mutex themselves; any thread, callbacks included. A null tag gives RT_E_INVAL
    // before anything is done.
    virtual rt_errno cancel(int tag, void** closure);
    virtual rt_errno request(const RT_Request& req, MesgCB cb, void* closure, int* tag);
    virtual rt_errno request(const RT_Request& req, MesgCB cb, void* closure,
                             std::vector<int>& tags);

    // The rest of this block: the caller holds the mutex.
    rt_errno request_internal(const RT_Request& req, MesgCB cb, void* closure, int* tag,
                              RT_RequestRep*& tagged_req) VORN_REQUIRES(this);
    rt_errno request_internal(const RT_Request& req, MesgCB cb, void* closure,
                              std::vector<int>& tags,
                              std::list<std::shared_ptr<RT_RequestRep>>& tagged_reqs)
        VORN_REQUIRES(this);
    ClntSubscription* new_clnt_subscription(const RT_Request& req, const std::string& service,
                                            SrvSubscription::State srv_state, MesgCB cb,
                                            void* closure, bool local_only) VORN_REQUIRES(this);
    SrvSubscription* new_server_subscription() VORN_REQUIRES(this);
    rt_errno cancel_internal(int tag, void** closure) VORN_REQUIRES(this);
    // The answer to a tag not in use: the capped ERROR line, *closure null when given,
    // RT_E_INVAL.
    rt_errno refuse_client_tag(int tag, void** closure) VORN_REQUIRES(this);
    rt_errno cancel_client(ClntSubscription& clnt_s, void** closure) VORN_REQUIRES(this);
    // Takes the master's own mutex for its member set.
    rt_errno cancel_bulk_client(ClntSubscription& bulk_clnt_s, void** closure) VORN_REQUIRES(this)
        VORN_EXCLUDES(bulk_clnt_s);
    rt_errno cancel_server(int srv_tag) VORN_REQUIRES(this);
    rt_errno update_cb(int clnt_tag, MesgCB cb, void* closure, void** old_closure)
        VORN_REQUIRES(this);
    rt_errno get_record(int clnt_tag, RT_Record** r, void** closure) VORN_REQUIRES(this);
    rt_errno get_record(int clnt_tag, const RT_Record** r, void** closure) VORN_REQUIRES(this);
    rt_errno get_record(int srv_tag, RT_Record** r) VORN_REQUIRES(this);
    size_t get_services(RT_Message* msg) const VORN_REQUIRES(this);
    int get_next_tag(int tag_after, unsigned int* srv_tag) const VORN_REQUIRES(this);
    // 0 (and nothing written) for a null num_srv_subs.
    unsigned int num_tags(unsigned int* num_srv_subs) const VORN_REQUIRES(this);
    void clear_server_subs() VORN_REQUIRES(this);
    void clear_clnt_subs() VORN_REQUIRES(this);
    // Puts the index-0 placeholders back after the tables were dropped.
    void reset_tables() VORN_REQUIRES(this);
    void enable_caching(bool is_enabled) VORN_REQUIRES(this) { caching_enabled = is_enabled; }
    // The send-unchanged switch and the callback statistics: single atomic values, no lock; any
    // thread.
    void set_send_unchanged_fields(bool enable) {
        is_send_unchanged_fields.store(enable, std::memory_order_relaxed);
    }
    size_t cb_warn_time_threshold() const {
        return static_cast<size_t>(m_cb_warn_time_threshold_us.load(std::memory_order_relaxed));
    }
    void cb_warn_time_threshold(size_t monitor_threshold_us) {
        m_cb_warn_time_threshold_us.store(static_cast<double>(monitor_threshold_us),
                                          std::memory_order_relaxed);
        m_cb_warn_limit.store(CB_WARN_LIMIT_MAX, std::memory_order_relaxed);
    }
    double avg_cb_time() const { return m_avg_cb_time_us.load(std::memory_order_relaxed); }
    uint64_t cb_count() const { return m_cb_count.load(std::memory_order_relaxed); }
    // The connection's count; no consumer lock.
    uint64_t get_bytes_read_count() { return connection.get_bytes_read_count(); }
    bool validate() const { return true; }
    bool validate_server_tag(int) const { return true; }
    bool validate_client_tag(int) const { return true; }

    // Configuration (facade file), read by the constructor only: no lock.
    void load_config(const char* path);
    void set_missing_config_to_defaults();

    // Service events and loss/recovery (dispatch file); the caller holds the mutex.
    void insert_services(const RT_Message* msg) VORN_REQUIRES(this);
    void remove_services(const RT_Message* msg) VORN_REQUIRES(this);
    void reconnect_services(const RT_Message* msg) VORN_REQUIRES(this);
    rt_errno disconnect_services(const RT_Message* msg) VORN_REQUIRES(this);
    void handle_server_reconnect(const std::string& service) VORN_REQUIRES(this);
    rt_errno handle_server_disconnect(const std::string& service) VORN_REQUIRES(this);
    // The body of RT_Consumer::dispatch; takes the mutex itself and lets it go while it waits.
    // Reached from a callback (with the mutex held) it refuses with RT_E_INVAL. When the
    // consumer is destroyed meanwhile, it deletes this object itself and returns RT_E_SHUTDOWN;
    // the caller must not touch it afterwards.
    rt_errno dispatch(int max_wait_time_in_ms) VORN_EXCLUDES(connection);

    // Callbacks, filters and features.
    // Calls cb, guarding srv_s->in_cb; the caller holds the mutex and no lock of the connection.
    // A callback's exception is passed on once the stream is settled (in_cb idle again, a
    // deferred delete or cancel done).
    rt_errno invoke_cb(SrvSubscription* srv_s, MesgCB cb, int clnt_tag, RT_Message* msg,
                       RT_Record* rec, void* closure) VORN_REQUIRES(this) VORN_EXCLUDES(connection);
    bool process_filters(RT_Message& msg, RT_Record& rec) VORN_REQUIRES(this);
    // The feature switches take the mutex themselves; any thread, callbacks included.
    bool enable(RT_Feature& feature);
    bool disable(RT_Feature& feature);
    bool is_active(RT_Feature& feature) const;
    // The same, for a feature implementation handing itself over.
    bool enable(RT_FeatureImpl& feature);
    bool disable(RT_FeatureImpl& feature);
    bool is_active(const RT_FeatureImpl& feature) const;
    // Queues a copy of msg for the next dispatch. Takes the mutex itself; filters call it with
    // the mutex held.
    void produce_msg(RT_Message& msg);

    // Connect used by the facade (checks done); caller holds the mutex. The connection's result.
    rt_errno connect(bool async_connect) VORN_REQUIRES(this);
    // Disconnect used by the facade and by dispatch on TERMINATE; caller holds the mutex.
    rt_errno disconnect(bool keep_registrations) VORN_REQUIRES(this);

    RT_ConsumerImpl(const RT_ConsumerImpl&) = delete;
    RT_ConsumerImpl& operator=(const RT_ConsumerImpl&) = delete;

    bool caching_enabled VORN_GUARDED_BY(this) = true;
    bool is_connected VORN_GUARDED_BY(this) = false;
    bool is_opened VORN_GUARDED_BY(this) = false;
    bool in_dispatch VORN_GUARDED_BY(this) = false;
    std::atomic<bool> is_send_unchanged_fields{false};
    unsigned int num_disconnects VORN_GUARDED_BY(this) = 0;
    // Guarded by its own locks; the member is fixed after construction.
    ConsumerConnection connection;
    sys_socket_t notify_fd VORN_GUARDED_BY(this) = -1;
    void* window_id VORN_GUARDED_BY(this) = nullptr;
    CtrlCB connection_ctrl_cb VORN_GUARDED_BY(this) = nullptr;
    void* conn_ctrl_closure VORN_GUARDED_BY(this) = nullptr;
    // Fixed after construction (filters read it when made).
    std::shared_ptr<ConfigFile> m_config;
    SubscriptionMap srv_sub_map VORN_GUARDED_BY(this);
    ServiceSet available_services VORN_GUARDED_BY(this);
    std::vector<std::unique_ptr<SrvSubscription>> srv_subs VORN_GUARDED_BY(this);
    std::vector<int> free_srv_tags VORN_GUARDED_BY(this);
    std::vector<std::unique_ptr<ClntSubscription>> clnt_subs VORN_GUARDED_BY(this);
    std::vector<int> free_clnt_tags VORN_GUARDED_BY(this);
    std::string default_service VORN_GUARDED_BY(this);
    // Read by any thread without the mutex. The count and the average are written only with
    // the mutex held (by dispatch and connect), the average computed from the count it is
    // stored with; a reader of both may see one callback more in the average than in the count.
    // The warning budget is counted down only by dispatch.
    std::atomic<double> m_cb_warn_time_threshold_us{0};
    std::atomic<double> m_avg_cb_time_us{0};
    std::atomic<uint64_t> m_cb_count{0};
    std::atomic<size_t> m_cb_warn_limit{CB_WARN_LIMIT_MAX};
    Filters_t m_filters VORN_GUARDED_BY(this);
    QueuedMsgs_t m_produced_messages VORN_GUARDED_BY(this);
    // The life of a link as the tables follow it, from one connect to the next.
    struct LinkLife {
        // The link's own number, raised by every connect that opens the consumer.
        uint64_t number = 1;
        // The link whose end the last disconnect(true) posted as "DISCONNECTED"; 0 once dispatch
        // has reached it. At most one such message is queued, and only this one: a disconnect
        // of an open consumer empties the queue before it posts, and one of a closed consumer
        // posts nothing. (A cut by disconnect(false) leaves an older number here, which no
        // message and no later link can match.)
        uint64_t end_posted_for = 0;
        // Clients owed the stale notice of a lost link that the tables already follow (a
        // connect applied the queued "DISCONNECTED"), in the order a lost link tells them, each
        // once however many links were lost before it is told; told when dispatch reaches the
        // next "DISCONNECTED". Kept while the subscriptions are (a cancel takes its tag out).
        std::vector<int> end_clients;
    };
    LinkLife m_life VORN_GUARDED_BY(this);
    // Set by the facade's destructor when it leaves the deletion to a running dispatch.
    bool m_detached VORN_GUARDED_BY(this) = false;
    // Lines a server or the application can repeat at will (messages for unknown tags or
    // streams, updates with a wrong key, dispatch from a second thread, records asked for before
    // they exist, tags not in use) are capped per window; the count of those held back comes out at
    // a later dispatch, or when the consumer goes.
    detail::LogCap m_bad_tag_log VORN_GUARDED_BY(this);
    detail::LogCap m_bad_state_log VORN_GUARDED_BY(this);
    detail::LogCap m_reentry_log VORN_GUARDED_BY(this);
    detail::LogCap m_update_key_log VORN_GUARDED_BY(this);
    static constexpr const char* UPDATE_KEY_LOG_TEXT = "Update key differs from the stream's key";
    detail::LogCap m_no_record_log VORN_GUARDED_BY(this);
    static constexpr const char* NO_RECORD_LOG_TEXT = "Record has not arrived";
    detail::LogCap m_local_only_record_log VORN_GUARDED_BY(this);
    static constexpr const char* LOCAL_ONLY_RECORD_LOG_TEXT =
        "Record does not exist as the clnt sub is local-only subscription";
    detail::LogCap m_bad_client_tag_log VORN_GUARDED_BY(this);
    static constexpr const char* BAD_CLIENT_TAG_LOG_TEXT = "Invalid client tag";
    // The connection's link generation that the tables follow: set by connect, and advanced to
    // the generation the connection stamped on each login reply dispatch reaches
    // (QueuedMsg::link_start); no message of the server moves it. Every request and cancel
    // goes out for this link, so that none decided about an earlier link reaches a newer one
    // (the connection drops it).
    uint64_t m_link VORN_GUARDED_BY(this) = 0;
    // Where delivery stands: the batch taken from the connection, the entry being delivered and
    // what it still owes (a control event's stage 2, the clients of a stream not yet called with
    // its message, or the stale notices of lost services). When a callback throws, it says where
    // delivery stopped; the next dispatch resumes from it. A disconnect or a connect settles it at
    // once (settle_link): nothing of an old link is delivered to the next.
    DeliveryRecord m_delivery VORN_GUARDED_BY(this);
    // True while dispatch waits on the notification socket without the mutex: a message
    // produced meanwhile must wake it.
    bool m_dispatch_waiting VORN_GUARDED_BY(this) = false;
    // A server subscription dropped from the tables while its callback ran: kept until that
    // callback returns (end_callback frees it).
    std::unique_ptr<SrvSubscription> m_dropped_in_cb VORN_GUARDED_BY(this);
    // Server tags beyond the table that were cancelled because a message named them: not handed
    // out until the server's closing message for them arrives or the link goes.
    std::set<int> m_stray_cancels VORN_GUARDED_BY(this);

private:
    // The private helpers all need the caller to hold the mutex.
    // Closing lines of the capped kinds: those whose window has ended, or all of them.
    void log_held_back_lines(bool all) VORN_REQUIRES(this);
    // The capped ERROR line of a refused dispatch (another thread's, or from a callback).
    void log_reentry() VORN_REQUIRES(this);
    bool valid_client_tag(int tag) const VORN_REQUIRES(this) {
        return tag >= 1 && static_cast<size_t>(tag) < clnt_subs.size() && !clnt_subs[tag]->empty();
    }
    void erase_cb_tag(int tag) VORN_REQUIRES(this);
    // True, with an ERROR line, when rep cannot be written: its service, options or token, or a
    // key of key_len bytes, is longer than the request's length fields take. Nothing is
    // allocated for such a request and request() answers RT_E_INVAL. No lock.
    static bool refuse_oversized(const RT_RequestRep& rep, size_t key_len);
    void notify_filters_request(int srv_tag, const RT_RequestRep& req) VORN_REQUIRES(this);
    RT_FilterBase* find_filter(const std::type_info& type) const VORN_REQUIRES(this);
    // What invoke_cb does once the callback has returned or thrown, by in_cb: RT_E_SHUTDOWN
    // when the consumer was destroyed meanwhile, RT_E_NO_CONN when the stream was dropped from
    // the tables (it is deleted here), else RT_NO_ERROR.
    rt_errno end_callback(SrvSubscription* srv_s) VORN_REQUIRES(this);
    // Work for a dispatch that no byte of the reader's signals: what the delivery record holds
    // (an event, calls, entries of a stopped batch) and messages produced. Messages queued in
    // the connection are not counted: the reader writes a byte whenever it queues into an empty
    // queue, dispatch reads the socket only right before it takes the whole queue, and open,
    // which reads it empty too, wakes for what is queued. Used by the one way out of dispatch,
    // by dispatch's choice not to wait, and by connect.
    bool work_left() const VORN_REQUIRES(this);
    // Dispatch helpers; non-zero ends the dispatch with that result. The control callback runs
    // outside every lock of the connection.
    rt_errno handle_control(RT_Message* msg) VORN_REQUIRES(this) VORN_EXCLUDES(connection);
    rt_errno handle_data(RT_Message* msg) VORN_REQUIRES(this) VORN_EXCLUDES(connection);
    // Where a link ends (disconnect: cut when the consumer was open, tables_kept with the
    // registrations) or the next begins (connect, once open has succeeded): everything of the old
    // link is settled here. Messages that name a stream (the rest of a cut batch, those filters
    // produced) and the owed stream-message calls go; the stale notices owed stay while the
    // subscriptions do. At an end, the owed control event stays only when it is a loss
    // ("DISCONNECTED", "SERVICE_DISCONNECT") and the tables stay: an enabling event's requests
    // would go to no link, and the disconnect answers a "TERMINATE". At a beginning, the old
    // link's end is applied to the tables before the new link requests anything, with the
    // ERROR lines dispatch gives for it: the owed loss (its notices owed after the callback),
    // then the queued "DISCONNECTED" of disconnect(true) (its notices owed when dispatch reaches
    // that message).
    enum class LinkStep { kEnd, kBegin };
    void settle_link(LinkStep step, bool cut, bool tables_kept) VORN_REQUIRES(this);
    // Moves the streams of service (every stream when it is empty: the link is gone) that wait
    // for or carry data to STATE_STALE_DISCONNECTED, their cached records marked stale, and
    // frees the cancelled ones whose link is gone. Returns their server tags; when clients is
    // not null, their client tags are appended to it in list order.
    std::vector<int> stale_streams(const std::string& service, std::vector<int>* clients)
        VORN_REQUIRES(this);
    // The tables' part of losing service (every service when it is empty): the ERROR line, the
    // streams stale, the filters told; the stale notices of their clients are owed in
    // m_delivery, after those owed already, or, when told_later is given, their client tags are
    // appended to it instead, each client at most once in it (it lists m_life.end_clients).
    // No callback.
    void lose_service(const std::string& service, std::vector<int>* told_later) VORN_REQUIRES(this);
    // The stale notices of m_life.end_clients owed in m_delivery (after those owed already), and
    // the list emptied: a "DISCONNECTED" of disconnect(true) has been reached.
    void owe_end_notices() VORN_REQUIRES(this);
    // lose_service for every SERVICE_NAME field of msg, in field order.
    void lose_services(const RT_Message* msg) VORN_REQUIRES(this);
    // Stage 2 of a control event, owed in m_delivery from before the control callback until
    // dispatch makes it (tables and requests, no callback); a disconnect meanwhile drops it.
    // RT_E_SHUTDOWN when an unanswered "TERMINATE" disconnected the consumer.
    rt_errno apply_event(int event, const RT_Message* msg) VORN_REQUIRES(this);
    // Runs the stale notice through the filters once for each of srv_tags (its tag set to each),
    // so that state they keep per stream (a Level 2 book) does not outlive the link.
    void tell_filters_stale(RT_Message& stale, const std::vector<int>& srv_tags)
        VORN_REQUIRES(this);
    // Cancels a server tag that no stream uses but a message named. The tag is kept out of
    // circulation until that cancel is answered or the link goes.
    void cancel_stray_tag(int tag) VORN_REQUIRES(this);
    // Makes what m_delivery owes: the control event's stage 2, then the calls, the next one
    // first: the current message to clients of its stream (its tag set to each client's), or a
    // stale notice (tag and key set for each client). Each step leaves the record before it is
    // made, so an exception leaves the rest owed. Non-zero ends the dispatch with that result.
    rt_errno deliver_owed() VORN_REQUIRES(this) VORN_EXCLUDES(connection);
    // Dispatch after its checks and its wait: the calls a stop left owed, the rest of that
    // batch, then every batch and produced message until the queue is empty. Reads the
    // notification socket empty once, right before its first take of the queue. Entries done go
    // to done.
    rt_errno deliver_batch(QueuedMsgs_t& done) VORN_REQUIRES(this) VORN_EXCLUDES(connection);
    // The one way out of a dispatch that got past its checks, whether it returns rc or an
    // exception stopped it. A consumer destroyed meanwhile is deleted here (RT_E_SHUTDOWN). An
    // exception keeps what the record holds for the next dispatch (a control event still owed is
    // applied first, without callbacks); any other end discards it. Then the notification socket
    // is made readable when work_left().
    rt_errno end_dispatch(ScopedLock<RT_ConsumerImpl>& guard, QueuedMsgs_t& done, rt_errno rc,
                          bool stopped) VORN_REQUIRES(this) VORN_EXCLUDES(connection);
};

namespace detail {

// For tests only: the states a live connection brings, and reads of guarded fields, each under
// the consumer's mutex. Everything else a test reaches through the consumer's own operations.
struct ConsumerProbe {
    // Marks the consumer open as connect() leaves it, without a link: dispatch then runs on
    // what is queued to the connection.
    static void mark_open(RT_ConsumerImpl& c) {
        ScopedLock<RT_ConsumerImpl> guard(c);
        c.is_opened = true;
    }
    static bool connected(const RT_ConsumerImpl& c) {
        ScopedLock<RT_ConsumerImpl> guard(c);
        return c.is_connected;
    }
    static bool opened(const RT_ConsumerImpl& c) {
        ScopedLock<RT_ConsumerImpl> guard(c);
        return c.is_opened;
    }
    static ServiceSet services(const RT_ConsumerImpl& c) {
        ScopedLock<RT_ConsumerImpl> guard(c);
        return c.available_services;
    }

    // The rest: any thread, the consumer's mutex taken (callbacks may call them, the mutex being
    // recursive).

    // Whether a dispatch runs; the callbacks delivery still owes; the server tags whose callback
    // guard is not idle. What a dispatch that ended (or threw) leaves behind.
    static bool in_dispatch(const RT_ConsumerImpl& c) {
        ScopedLock<RT_ConsumerImpl> guard(c);
        return c.in_dispatch;
    }
    static size_t owed_calls(const RT_ConsumerImpl& c) {
        ScopedLock<RT_ConsumerImpl> guard(c);
        return c.m_delivery.owed_calls();
    }
    static std::vector<int> streams_in_callback(const RT_ConsumerImpl& c) {
        ScopedLock<RT_ConsumerImpl> guard(c);
        std::vector<int> out;
        for (size_t t = 1; t < c.srv_subs.size(); ++t)
            if (c.srv_subs[t]->in_cb != SrvSubscription::InCallback::IDLE)
                out.push_back(static_cast<int>(t));
        return out;
    }
    // Whether server tag srv_tag is free to be handed out again.
    static bool srv_tag_free(const RT_ConsumerImpl& c, int srv_tag) {
        ScopedLock<RT_ConsumerImpl> guard(c);
        for (const int t : c.free_srv_tags)
            if (t == srv_tag) return true;
        return false;
    }
    // The socket dispatch waits on (the connection's while it is open; -1 for none).
    static void set_notify_fd(RT_ConsumerImpl& c, sys_socket_t fd) {
        ScopedLock<RT_ConsumerImpl> guard(c);
        c.notify_fd = fd;
    }
    // Forgets what the capped kinds of a message for an unknown tag or stream held back, and
    // starts their windows anew.
    static void restart_log_caps(RT_ConsumerImpl& c) {
        ScopedLock<RT_ConsumerImpl> guard(c);
        c.m_bad_tag_log.take_all();
        c.m_bad_state_log.take_all();
        c.m_update_key_log.take_all();
    }
};

}  // namespace detail

}  // namespace KVR

#endif
