// A consumer implementation without a server: requests land in its connection's request queue,
// and messages are injected into the message queue for dispatch. No connection thread runs: the
// test's thread is the only one, and it takes the consumer's mutex for what needs it held.
#ifndef VORN_TEST_CONSUMER_FIXTURE_H
#define VORN_TEST_CONSUMER_FIXTURE_H

#include "support/log_capture.h"
#include "vorn/private/RT_Consumer.h"
#include "vorn/private/RT_FeatureImpl.h"
#include "vorn/private/RT_FilterBase.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorn_test {

// One message callback invocation as the application saw it.
struct Seen {
    int tag;
    std::string key;
    uint8_t flags;
    std::string stale_reason;
    bool rec_null;
    std::vector<std::pair<int, std::string>> fields;
};

class ConsumerTest : public ::testing::Test {
protected:
    void SetUp() override { c = new KVR::RT_ConsumerImpl("/nonexistent/vorn-test.cfg"); }
    void TearDown() override { destroy(); }

    // The destructor takes over the mutex the caller holds (the facade's way), which the
    // analysis cannot follow.
    void destroy() VORN_NO_THREAD_SAFETY_ANALYSIS {
        if (c == nullptr) return;
        c->lock();
        delete c;
        c = nullptr;
    }

    // The service is announced and the consumer connected and open: dispatch takes the login's
    // "CONNECTED" control message naming svc, as the connection posts it.
    void announce(const std::string& svc = "KVR1") {
        login_reply({svc});
        ASSERT_EQ(KVR::RT_NO_ERROR, dispatch());
    }
    bool connected() const { return KVR::detail::ConsumerProbe::connected(*c); }
    bool opened() const { return KVR::detail::ConsumerProbe::opened(*c); }
    KVR::ServiceSet services() const { return KVR::detail::ConsumerProbe::services(*c); }

    // Takes what was queued to the connection since the last call.
    std::vector<std::shared_ptr<KVR::RT_RequestRep>> queued() {
        std::vector<std::shared_ptr<KVR::RT_RequestRep>> out =
            KVR::detail::ConnectionProbe::queued_requests(c->connection);
        c->connection.requests.clear();
        return out;
    }

    int request(const std::string& key, KVR::rt_errno* rc = nullptr,
                const std::string& svc = "KVR1",
                KVR::RT_Consumer::MesgCB cb = &ConsumerTest::record_cb, void* closure = nullptr) {
        KVR::RT_Request req(svc.c_str(), key.c_str());
        int tag = -1;
        const KVR::rt_errno r = c->request(req, cb, closure != nullptr ? closure : this, &tag);
        if (rc != nullptr) *rc = r;
        return tag;
    }

    // After announce(): a stream that lost its service (stale-disconnected, its tag still
    // allocated, in a state that takes no data) beside a cancelled one; returns its server tag.
    int stream_without_service() {
        const int a = request("A");
        const int b = request("B");
        response(srv_tag_of(b), "B");
        dispatch();
        c->cancel(a, nullptr);
        control("SERVICE_DISCONNECT", {"KVR1"});
        dispatch();
        queued();
        return srv_tag_of(b);
    }

    int srv_tag_of(int clnt_tag) const {
        KVR::ScopedLock<KVR::RT_ConsumerImpl> held(*c);
        return c->clnt_subs[clnt_tag]->srv_tag;
    }
    // The stream stays where it is until the test's own thread changes the tables.
    KVR::SrvSubscription& srv(int srv_tag) {
        KVR::ScopedLock<KVR::RT_ConsumerImpl> held(*c);
        return *c->srv_subs[srv_tag];
    }
    KVR::ClntSubscription& clnt(int clnt_tag) {
        KVR::ScopedLock<KVR::RT_ConsumerImpl> held(*c);
        return *c->clnt_subs[clnt_tag];
    }
    unsigned int num_tags(unsigned int* num_srv_subs) const {
        KVR::ScopedLock<KVR::RT_ConsumerImpl> held(*c);
        return c->num_tags(num_srv_subs);
    }
    // Streams the consumer holds for svc and key (0 or 1).
    size_t streams_for(const std::string& svc, const std::string& key) const {
        KVR::ScopedLock<KVR::RT_ConsumerImpl> held(*c);
        return c->srv_sub_map.count(KVR::SrvKey(svc, key));
    }
    // Streams in the service-and-key index / slots of the server table (index 0 unused).
    size_t indexed_streams() const {
        KVR::ScopedLock<KVR::RT_ConsumerImpl> held(*c);
        return c->srv_sub_map.size();
    }
    size_t srv_slots() const {
        KVR::ScopedLock<KVR::RT_ConsumerImpl> held(*c);
        return c->srv_subs.size();
    }

    // Queues a server message for the next dispatch.
    void inject(KVR::RT_Message* m) {
        KVR::QueuedMsgs_t l;
        l.push_back(KVR::QueuedMsg(*m, KVR::clock_type::current()));
        c->connection.push_messages_and_notify(l, 1);
    }
    static KVR::RT_Message* data_msg(int srv_tag, const std::string& key, uint8_t extra_flags,
                                     std::vector<std::pair<int, std::string>> fields = {}) {
        auto* m = new KVR::RT_Message();
        m->set_tag(srv_tag);
        m->set_key(key.c_str());
        if (extra_flags & KVR::RT_Message::MSG_COMPLETE) m->set_complete(true);
        if (extra_flags & KVR::RT_Message::MSG_CLOSED) m->set_close(true);
        if (extra_flags & KVR::RT_Message::MSG_STALE) m->set_stale(true, "stale");
        for (auto& f : fields) m->append(f.first, f.second.c_str());
        return m;
    }
    void response(int srv_tag, const std::string& key,
                  std::vector<std::pair<int, std::string>> f = {}) {
        inject(data_msg(srv_tag, key, KVR::RT_Message::MSG_COMPLETE, std::move(f)));
    }
    void control(const std::string& key, std::vector<std::string> services = {}, int err = 0,
                 const char* desc = "") {
        auto* m = KVR::ConsumerConnection::make_control_msg(key.c_str(), err, desc);
        for (auto& s : services) m->append(9000, s.c_str());
        inject(m);
    }
    // The "CONNECTED" of the latest login naming services, as the connection posts it: carrying
    // the link generation that login began.
    void login_reply(std::vector<std::string> services) {
        auto* m = KVR::ConsumerConnection::make_control_msg("CONNECTED", 0, "");
        for (auto& s : services) m->append(9000, s.c_str());
        c->connection.post_control_msg(m, c->connection.link_generation());
    }
    // A login to a new link on the connection's side (the request queue emptied, the next
    // generation begun), its reply not posted yet.
    void begin_link() {
        const std::unique_ptr<KVR::RT_Message> m(
            KVR::ConsumerConnection::make_control_msg("CONNECTED", 0, ""));
        KVR::ScopedLock<KVR::ConsumerConnection> lk(c->connection);
        c->connection.begin_link(*m);
    }
    // Dispatches what is queued, the consumer open as connect() leaves it.
    KVR::rt_errno dispatch() {
        KVR::detail::ConsumerProbe::mark_open(*c);
        return c->dispatch(0);
    }

    static void record_cb(int tag, const KVR::RT_Message* msg, const KVR::RT_Record* rec,
                          void* closure) {
        auto* self = static_cast<ConsumerTest*>(closure);
        Seen s;
        s.tag = tag;
        int len = 0;
        const char* k = msg->get_key(&len);
        s.key.assign(k, static_cast<size_t>(len));
        s.flags = msg->get_flags();
        s.stale_reason = msg->get_stale_reason();
        s.rec_null = rec == nullptr;
        for (const auto& f : *msg) s.fields.emplace_back(f.fid, f.data.to_string());
        self->seen.push_back(s);
        if (self->on_cb) self->on_cb(tag, msg, rec);
    }
    static void ctrl_cb(bool is_connected, const KVR::RT_Message* msg, void* closure) {
        auto* self = static_cast<ConsumerTest*>(closure);
        int len = 0;
        const char* k = msg->get_key(&len);
        self->ctrl_seen.emplace_back(is_connected, std::string(k, static_cast<size_t>(len)));
        if (self->on_ctrl) self->on_ctrl(is_connected, msg);
    }
    void watch_control() {
        KVR::ScopedLock<KVR::RT_ConsumerImpl> held(*c);
        c->connection_ctrl_cb = &ConsumerTest::ctrl_cb;
        c->conn_ctrl_closure = this;
    }

    KVR::RT_ConsumerImpl* c = nullptr;
    std::vector<Seen> seen;
    std::vector<std::pair<bool, std::string>> ctrl_seen;
    std::function<void(int, const KVR::RT_Message*, const KVR::RT_Record*)> on_cb;
    std::function<void(bool, const KVR::RT_Message*)> on_ctrl;
};

// The consumer behind its facade, as an application has it (cons); the fixture's helpers reach
// its implementation. Base: ConsumerTest or a fixture derived from it.
template <class Base>
class WithFacade : public Base {
protected:
    void SetUp() override {
        cons = std::make_unique<KVR::RT_Consumer>("/nonexistent/vorn-test.cfg");
        this->c = KVR::detail::impl_of(*cons);
    }
    void TearDown() override {
        this->c = nullptr;  // the facade deletes it
        cons.reset();
    }
    std::unique_ptr<KVR::RT_Consumer> cons;
};

// A feature whose filter records what the consumer tells it.
struct FilterLog {
    std::vector<int> requests;
    std::vector<int> filter_offs;
    std::vector<int> messages;
    std::vector<int> cancels;
    bool leave_alone = false;     // filter_off's answer
    bool change_message = false;  // on_message adds field 7777 and reports a change
    int made = 0;
    // Called by on_message after it recorded the message (it may produce one).
    std::function<void(int srv_tag, const KVR::RT_Message& msg)> on_message;
};

struct RecordingFeatureType {};

class RecordingFilter : public KVR::RT_FilterBase {
public:
    RecordingFilter(KVR::RT_ConsumerImpl& c, FilterLog* log) : KVR::RT_FilterBase(c), m_log(log) {}
    bool on_request(int srv_tag, const KVR::RT_RequestRep&) override {
        m_log->requests.push_back(srv_tag);
        return true;
    }
    bool filter_off(int srv_tag, const KVR::RT_Message&) override {
        m_log->filter_offs.push_back(srv_tag);
        return m_log->leave_alone;
    }
    bool on_message(int srv_tag, KVR::RT_Message& msg, KVR::RT_Record&) override {
        m_log->messages.push_back(srv_tag);
        if (m_log->on_message) m_log->on_message(srv_tag, msg);
        if (!m_log->change_message) return false;
        msg.set(7777, "filtered");
        return true;
    }
    void on_cancel(int srv_tag) override { m_log->cancels.push_back(srv_tag); }
    const std::type_info& feature_type() const override { return typeid(RecordingFeatureType); }
    using KVR::RT_FilterBase::produce_msg;

private:
    FilterLog* m_log;
};

class RecordingFeatureImpl : public KVR::RT_FeatureImpl {
public:
    explicit RecordingFeatureImpl(FilterLog* log) : m_log(log) {}
    KVR::filter_ptr_type create_filter(KVR::RT_ConsumerImpl& c) override {
        ++m_log->made;
        last = new RecordingFilter(c, m_log);
        return KVR::filter_ptr_type(last);
    }
    const std::type_info& feature_type() const override { return typeid(RecordingFeatureType); }
    RecordingFilter* last = nullptr;

private:
    bool enable(KVR::RT_ConsumerImpl& c) override { return c.enable(*this); }
    bool disable(KVR::RT_ConsumerImpl& c) override { return c.disable(*this); }
    bool is_active(const KVR::RT_ConsumerImpl& c) const override { return c.is_active(*this); }
    FilterLog* m_log;
};

class RecordingFeature : public KVR::RT_Feature {
public:
    explicit RecordingFeature(FilterLog* log)
        : RecordingFeature(new RecordingFeatureImpl(log), 0) {}
    RecordingFeatureImpl* impl() { return m_impl; }

private:
    RecordingFeature(RecordingFeatureImpl* p, int) : KVR::RT_Feature(p), m_impl(p) {}
    RecordingFeatureImpl* m_impl;
};

}  // namespace vorn_test

#endif
