// Message callbacks, filter runs, feature switches and messages produced by filters.
#include "vorn/Logger.h"
#include "vorn/private/LogText.h"
#include "vorn/private/RT_Consumer.h"
#include "vorn/private/RT_FeatureImpl.h"
#include "vorn/private/RT_Message.h"
#include "vorn/utils/string.h"

#include <climits>
#include <cstdlib>
#include <iomanip>
#include <sstream>

namespace KVR {

// Source name passed to the held-back log lines; this file also defines a constant of the same
// name.
static const char VORN_SRC[] = "src/vorn_RT_Consumer";

// Field id whose value, a comma-separated list of field ids, says which fields to copy from the
// cached record into the message.
static const int UNCHANGED_FIELDS_FID = 95;

namespace detail {

// One entry of an UNCHANGED_FIELDS list: leading blanks and a sign allowed, reading stops at
// the first other character. False, with the reason in *why, for an entry without digits or
// outside 0..65535 (a field id).
bool parse_unchanged_fid(const std::string& entry, int* fid, std::string* why) {
    // Reading runs on the C string, so it stops at the first NUL as well as at the first
    // non-digit; "12abc" gives 12.
    const char* p = entry.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    // Entries such as "+", "-" or "abc" reach here because no digit follows the optional sign.
    if (*p < '0' || *p > '9') {
        *why = "no digits in entry '" + entry + "'";
        return false;
    }
    long v = 0;
    // Once v passes MAX_FID it is no longer multiplied, so a long digit run such as
    // "99999999999999999999" cannot overflow a long; it stays just above the limit and fails the
    // range check below.
    for (; *p >= '0' && *p <= '9'; ++p)
        if (v <= MAX_FID) v = v * 10 + (*p - '0');  // past the limit the value only has to stay big
    // "-0" is accepted as field 0, while "-5" becomes -1 and fails the range check.
    if (negative && v != 0) v = -1;
    if (v < 0 || v > MAX_FID) {
        *why = "field id out of range in entry '" + entry + "'";
        return false;
    }
    *fid = static_cast<int>(v);
    return true;
}

// The list field is read, each listed field is copied from rec into msg, and the list field itself
// is removed. A field missing from rec is set in msg with an empty value.
void expand_unchanged_fields(RT_Message& msg, const RT_Record& rec) {
    int len = 0;
    const char* text = msg.get(UNCHANGED_FIELDS_FID, &len);
    if (text != nullptr && len > 0) {
        std::vector<std::string> entries;
        // Empty entries from "12,,13" or a trailing comma are skipped below without a log line.
        split(&entries, std::string(text, static_cast<size_t>(len)), ',');
        for (const std::string& e : entries) {
            if (e.empty()) continue;
            int fid = 0;
            std::string why;
            // A bad entry is logged and skipped; the remaining entries are still copied.
            if (!parse_unchanged_fid(e, &fid, &why)) {
                VORN_LOG_INFO("Exception with UNCHANGED_FIELDS manipulation :" << why);
                continue;
            }
            int vlen = 0;
            const char* v = rec.get(fid, &vlen);
            msg.set(fid, v != nullptr ? v : "", v != nullptr ? vlen : 0);
        }
    }
    // Removed even when the field was absent, empty or held only bad entries, so a callback never
    // sees the list.
    msg.erase(UNCHANGED_FIELDS_FID);
}

}  // namespace detail

// Marks the stream as in a callback, optionally times the call, fills in unchanged fields, runs
// the client callback, then lets end_callback turn what happened to the stream meanwhile into the
// return code.
rt_errno RT_ConsumerImpl::invoke_cb(SrvSubscription* srv_s, MesgCB cb, int clnt_tag,
                                    RT_Message* msg, RT_Record* rec, void* closure) {
    // Returning here leaves in_cb untouched and skips end_callback.
    if (cb == nullptr) return RT_NO_ERROR;
    // One callback at a time per stream; end_callback or the catch below puts the state back to
    // IDLE.
    VORN_ASSERT(srv_s->in_cb == SrvSubscription::InCallback::IDLE);
    srv_s->in_cb = SrvSubscription::InCallback::RUNNING;
    const size_t threshold = cb_warn_time_threshold();
    // -1 marks an untimed call; a zero threshold turns timing, the average and the warnings off.
    clock_type start(static_cast<clock_type::value_type>(-1));
    if (threshold > 0) start.now();

    try {
        // Only when the feature is switched on and the record actually holds data.
        if (is_send_unchanged_fields.load(std::memory_order_relaxed) && rec != nullptr &&
            rec->get_internal() != nullptr)
            detail::expand_unchanged_fields(*msg, *rec);
        cb(clnt_tag, msg, rec, closure);
    } catch (...) {
        // The exception goes on to dispatch's caller; the stream is settled first.
        end_callback(srv_s);
        throw;
    }

    // Only timed calls enter the count and the average.
    if (start.value() != static_cast<clock_type::value_type>(-1)) {
        const double elapsed = clock_type::current() - start;
        // Only this thread writes the count and the average (the mutex is held); readers take
        // each without it.
        const uint64_t count = m_cb_count.load(std::memory_order_relaxed);
        // Running mean: with 3 calls averaging 100 usec and this one taking 500, (3*100+500)/4
        // gives 200.
        const double avg =
            (static_cast<double>(count) * m_avg_cb_time_us.load(std::memory_order_relaxed) +
             elapsed) /
            static_cast<double>(count + 1);
        m_avg_cb_time_us.store(avg, std::memory_order_relaxed);
        // Another thread may only set the budget back to the full count meanwhile, so what is
        // taken here is never below 1.
        if (static_cast<double>(threshold) <= elapsed &&
            m_cb_warn_limit.load(std::memory_order_relaxed) > 0) {
            // fetch_sub returns the value before the decrement: with CB_WARN_LIMIT_MAX 10 and left
            // 10 the line reads "warning # 1/10".
            const size_t left = m_cb_warn_limit.fetch_sub(1, std::memory_order_relaxed);
            std::ostringstream os;
            int key_len = 0;
            const char* key = msg->get_key(&key_len);
            int desc_len = 0;
            const char* desc = msg->get_error_description(&desc_len);
            os << std::fixed << std::setprecision(0) << "Spent in call-back: " << elapsed
               << " usec, warning threshold: " << threshold << " usec, total calls: " << (count + 1)
               << ", average cb time: " << avg << " usec"
               << ", warning # " << (CB_WARN_LIMIT_MAX + 1 - left) << "/" << CB_WARN_LIMIT_MAX
               << ", queue size: " << connection.get_num_messages()
               << ", avg msg age: " << connection.avg_msg_age() << " usec"
               << ", msg key: " << detail::log_text(key, key_len) << ", tag: " << msg->get_tag()
               << ", size: " << msg->size() << ", fields #: " << msg->count()
               << ", e: " << static_cast<int>(msg->get_error()) << ", "
               << detail::log_text(desc, desc_len);
            VORN_LOG(VORN_LOG_WARN, os.str());
        }
        // Stored after the log line, which already reports count + 1 as the total.
        m_cb_count.store(count + 1, std::memory_order_relaxed);
    }
    return end_callback(srv_s);
}

// Puts the stream back to IDLE and maps what happened during the callback to the return code.
rt_errno RT_ConsumerImpl::end_callback(SrvSubscription* srv_s) {
    using InCallback = SrvSubscription::InCallback;
    const InCallback was = srv_s->in_cb;
    srv_s->in_cb = InCallback::IDLE;
    // A stream dropped during its callback was held in m_dropped_in_cb; clearing it here releases
    // that hold.
    if (was == InCallback::DROPPED) {
        VORN_ASSERT(m_dropped_in_cb.get() == srv_s);
        m_dropped_in_cb.reset();
    }
    // Outside dispatch this wins over DROPPED and CANCELLED, and a cancelled stream's
    // cancel_server is not run here.
    if (!in_dispatch) return RT_E_SHUTDOWN;
    switch (was) {
    case InCallback::DROPPED: return RT_E_NO_CONN;
    // A cancel asked for during the callback is carried out only now that the callback has
    // returned.
    case InCallback::CANCELLED:
        VORN_ASSERT(srv_s->state == SrvSubscription::STATE_DISCONNECTED ||
                    srv_s->state == SrvSubscription::STATE_STALE_DISCONNECTED ||
                    srv_s->state == SrvSubscription::STATE_PENDING_SERVICE_ATTACH);
        cancel_server(srv_s->tag);
        return RT_NO_ERROR;
    default: return RT_NO_ERROR;
    }
}

// Each active filter that does not opt out sees the message; when it returns true and the message
// is neither an error nor stale, the record takes the message as the filter left it. The tag is
// read again for each filter.
bool RT_ConsumerImpl::process_filters(RT_Message& msg, RT_Record& rec) {
    for (const filter_ptr_type& f : m_filters) {
        const int tag = msg.get_tag();
        if (!f->is_active() || f->filter_off(tag, msg)) continue;
        if (f->on_message(tag, msg, rec) && !msg.is_error() && !msg.is_stale())
            rec.apply(msg, true);
    }
    return true;
}

// Linear search; enable reuses an existing filter of a type, so at most one per type is added
// here.
RT_FilterBase* RT_ConsumerImpl::find_filter(const std::type_info& type) const {
    for (const filter_ptr_type& f : m_filters)
        if (f->feature_type() == type) return f.get();
    return nullptr;
}

// An existing filter is restarted if inactive; otherwise a new one is created and kept in the list
// even if it did not come up active.
bool RT_ConsumerImpl::enable(RT_FeatureImpl& feature) {
    ScopedLock<RT_ConsumerImpl> guard(*this);
    if (RT_FilterBase* f = find_filter(feature.feature_type()))
        return f->is_active() ? true : f->start();
    filter_ptr_type made = feature.create_filter(*this);
    if (!made) return false;
    RT_FilterBase* f = made.get();
    m_filters.push_back(std::move(made));
    // A new filter that is not active stays listed; a later enable calls start on it.
    return f->is_active();
}

// The filter stays in the list, stopped; the result is true even when none was found.
bool RT_ConsumerImpl::disable(RT_FeatureImpl& feature) {
    ScopedLock<RT_ConsumerImpl> guard(*this);
    RT_FilterBase* f = find_filter(feature.feature_type());
    if (f != nullptr && f->is_active()) f->stop();
    return true;
}

bool RT_ConsumerImpl::is_active(const RT_FeatureImpl& feature) const {
    ScopedLock<RT_ConsumerImpl> guard(*this);
    const RT_FilterBase* f = find_filter(feature.feature_type());
    return f != nullptr && f->is_active();
}

bool RT_ConsumerImpl::enable(RT_Feature& feature) { return enable(*feature.m_feature_impl); }
bool RT_ConsumerImpl::disable(RT_Feature& feature) { return disable(*feature.m_feature_impl); }
bool RT_ConsumerImpl::is_active(RT_Feature& feature) const {
    return is_active(*feature.m_feature_impl);
}

// Queues a copy of the message with its time; dispatch delivers it ahead of newly read messages.
void RT_ConsumerImpl::produce_msg(RT_Message& msg) {
    ScopedLock<RT_ConsumerImpl> guard(*this);
    // A closed consumer has no link: a message for one of its streams would outlive the link
    // that stream belonged to.
    if (!is_opened && msg.get_tag() != 0) return;
    const bool first = m_produced_messages.empty();
    // The queue holds the only pointer to the copy from here on.
    RT_Message* copy = new RT_Message(msg);
    m_produced_messages.push_back(QueuedMsg(*copy, clock_type::current()));
    // A dispatch that is delivering takes it before it ends; otherwise the application is woken.
    if (first && (!in_dispatch || m_dispatch_waiting)) connection.wake_dispatch();
}

// ---- Filter base ----

RT_FilterBase::~RT_FilterBase() = default;
// Default accepts every request.
bool RT_FilterBase::on_request(int, const RT_RequestRep&) { return true; }
// process_filters skips a filter whose filter_off returns true, so this default leaves a filter
// that does not override it out of message processing.
bool RT_FilterBase::filter_off(int, const RT_Message&) { return true; }
void RT_FilterBase::on_control(bool, RT_Message&) {}
bool RT_FilterBase::start() {
    m_on_off = true;
    return true;
}
bool RT_FilterBase::stop() {
    m_on_off = false;
    return true;
}
// Stamps the feature type's name as originator before queueing on the consumer.
void RT_FilterBase::produce_msg(RT_Message& msg) {
    msg.get_rep().m_originator_id = feature_type().name();
    m_consumer->produce_msg(msg);
}

}  // namespace KVR
