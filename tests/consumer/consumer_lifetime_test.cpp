// When a callback's closure may be freed, and what a callback and get_record hand out: once
// cancel or update_cb has returned, on any thread, no callback runs with the old closure (a
// callback that cancels its own tag only finishes); the record a callback gets is never null;
// a record pointer from get_record holds still while lock() is held.
#include "consumer/consumer_fixture.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace KVR;
using vorn_test::ConsumerTest;

namespace {

// An application's closure: the test marks it freed instead of freeing it, so that a callback
// that comes too late is counted instead of reading freed memory.
struct Closure {
    std::atomic<bool> freed{false};
    std::atomic<int> calls{0};
    std::atomic<int>* late = nullptr;  // callbacks that found their closure freed
    int sleep_us = 0;                  // the slowed side: each callback takes this long
    // Run by the callback (before its sleep) when set; may cancel.
    std::function<void(int tag, Closure& self)> act;
    bool free_on_return = false;  // set by an act that cancelled its own tag
};

void closure_cb(int tag, const RT_Message*, const RT_Record*, void* closure) {
    Closure& c = *static_cast<Closure*>(closure);
    if (c.freed.load()) ++*c.late;
    ++c.calls;
    if (c.act) c.act(tag, c);
    if (c.sleep_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(c.sleep_us));
    // Freed while this call ran: a cancel on another thread returned during the callback.
    if (c.freed.load()) ++*c.late;
    if (c.free_on_return) c.freed = true;
}

// The consumer behind its facade, as an application has it; messages are injected and
// dispatched on the test's thread, other threads use the facade.
class LifetimeTest : public vorn_test::WithFacade<ConsumerTest> {
protected:
    void restart() {
        TearDown();
        SetUp();
        announce();
    }
    int subscribe(const std::string& key, Closure& cl) {
        return request(key, nullptr, "KVR1", &closure_cb, &cl);
    }
};

// Another thread gives up one subscription after another (cancel, or update_cb to a new
// closure) while dispatch delivers updates to all of them; once the call returns it marks the
// old closure freed. No callback may find it so, at its start or at its end. Either side slowed.
TEST_F(LifetimeTest, NoCallbackWithTheOldClosureOnceCancelOrUpdateCbReturns) {
    enum class How { kCancel, kUpdateCb };
    const struct {
        const char* what;
        How how;
        int callback_sleep_us;
        int other_sleep_us;  // the other thread's pause after each call
    } cases[] = {
        {"cancel", How::kCancel, 0, 0},
        {"cancel, slow callbacks", How::kCancel, 300, 0},
        {"cancel, slow canceller", How::kCancel, 0, 2000},
        {"update_cb", How::kUpdateCb, 0, 0},
        {"update_cb, slow callbacks", How::kUpdateCb, 300, 0},
    };
    constexpr int kStreams = 6;
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        restart();
        std::atomic<int> late{0};
        std::vector<std::unique_ptr<Closure>> olds, news;
        std::vector<int> tags, streams;
        for (int i = 0; i < kStreams; ++i) {
            olds.push_back(std::make_unique<Closure>());
            news.push_back(std::make_unique<Closure>());
            for (Closure* cl : {olds.back().get(), news.back().get()}) {
                cl->late = &late;
                cl->sleep_us = cs.callback_sleep_us;
            }
            tags.push_back(subscribe("K" + std::to_string(i), *olds.back()));
            streams.push_back(srv_tag_of(tags.back()));
            response(streams.back(), "K" + std::to_string(i), {{100, "0"}});
        }
        ASSERT_EQ(RT_NO_ERROR, dispatch());
        std::atomic<bool> done{false};
        std::thread other([&] {
            for (int i = 0; i < kStreams; ++i) {
                // Live when it goes: its callback has run a few times.
                while (olds[i]->calls.load() < 3) std::this_thread::yield();
                void* got = nullptr;
                if (cs.how == How::kCancel) {
                    EXPECT_EQ(RT_NO_ERROR, cons->cancel(tags[i], &got));
                } else {
                    EXPECT_EQ(RT_NO_ERROR,
                              cons->update_cb(tags[i], &closure_cb, news[i].get(), &got));
                }
                EXPECT_EQ(olds[i].get(), got);
                olds[i]->freed = true;
                if (cs.other_sleep_us > 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(cs.other_sleep_us));
            }
            done = true;
        });
        // Each round sends an update to every stream, cancelled ones too (a server sends until
        // the cancel reaches it); five rounds follow the last change.
        for (int after = 0; after < 5;) {
            if (done.load()) ++after;
            for (int i = 0; i < kStreams; ++i)
                inject(data_msg(streams[i], "K" + std::to_string(i), 0, {{100, "1"}}));
            EXPECT_EQ(RT_NO_ERROR, dispatch());
        }
        other.join();
        EXPECT_EQ(0, late.load());
        if (cs.how == How::kUpdateCb) {
            for (int i = 0; i < kStreams; ++i) EXPECT_GE(news[i]->calls.load(), 5) << i;
        }
    }
}

// Two clients of one stream. The callback called first with an update cancels its own tag or
// the other client's, and may subscribe again at once (the cancelled tag number is handed out
// again then): nothing of this update or a later one reaches the cancelled closure after the
// cancel, the callback that cancelled itself only finishes, and the new subscription that took
// the number gets only its own messages (not the rest of the update the other client was due).
TEST_F(LifetimeTest, CancelFromInsideACallback) {
    const struct {
        const char* what;
        bool own;            // else the other client's
        bool request_again;  // a new subscription right after the cancel
    } cases[] = {{"own tag", true, false},
                 {"the other client", false, false},
                 {"own tag, then a new request", true, true},
                 {"the other client, then a new request", false, true}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        restart();
        std::atomic<int> late{0};
        Closure first, second, fresh;
        for (Closure* cl : {&first, &second, &fresh}) cl->late = &late;
        const int t1 = subscribe("A", first);
        const int t2 = subscribe("A", second);
        const int st = srv_tag_of(t1);
        response(st, "A");
        response(srv_tag_of(t2), "A");  // merged into st
        ASSERT_EQ(RT_NO_ERROR, dispatch());
        ASSERT_EQ(st, srv_tag_of(t2));

        int acted = 0, cancelled = 0, again = 0;
        const auto act = [&](int tag, Closure& self) {
            if (acted != 0) return;
            acted = tag;
            cancelled = cs.own ? tag : (tag == t1 ? t2 : t1);
            Closure& gone = cancelled == t1 ? first : second;
            void* got = nullptr;
            EXPECT_EQ(RT_NO_ERROR, cons->cancel(cancelled, &got));
            EXPECT_EQ(&gone, got);
            if (&gone == &self)
                self.free_on_return = true;
            else
                gone.freed = true;
            if (cs.request_again) {
                EXPECT_EQ(RT_NO_ERROR,
                          cons->request(RT_Request("KVR1", "B"), &closure_cb, &fresh, &again));
            }
        };
        first.act = act;
        second.act = act;
        for (int round = 0; round < 3; ++round) {
            inject(data_msg(st, "A", 0, {{100, std::to_string(round)}}));
            ASSERT_EQ(RT_NO_ERROR, dispatch());
        }
        ASSERT_NE(0, acted);
        EXPECT_EQ(0, late.load());
        Closure& kept = cancelled == t1 ? second : first;
        EXPECT_EQ(4, kept.calls.load()) << "the first response and every update";
        if (cs.request_again) {
            EXPECT_EQ(cancelled, again) << "a cancelled tag is free at once";
            EXPECT_EQ(0, fresh.calls.load()) << "the new subscription got the old stream's update";
            response(srv_tag_of(again), "B");
            ASSERT_EQ(RT_NO_ERROR, dispatch());
            EXPECT_EQ(1, fresh.calls.load());
            EXPECT_EQ(0, late.load());
        }
    }
}

// The record a message callback gets is never null: an empty record (empty() and is_null()
// true) only in a stale notice for a stream that had no image yet.
TEST_F(ConsumerTest, CallbackRecordIsNeverNull) {
    struct Got {
        bool null_pointer, is_null, empty, stale;
        int error;
    };
    std::vector<Got> got;
    on_cb = [&](int, const RT_Message* msg, const RT_Record* rec) {
        got.push_back({rec == nullptr, rec != nullptr && rec->is_null(),
                       rec != nullptr && rec->empty(), msg->is_stale(), msg->get_error()});
    };
    announce();
    const int imaged = request("A");
    const int failing = request("NOPE");
    const int pending = request("C");
    inject(data_msg(srv_tag_of(imaged), "A", 0, {{100, "part"}}));  // partial first response
    response(srv_tag_of(imaged), "A", {{101, "rest"}});
    inject(data_msg(srv_tag_of(imaged), "A", 0, {{100, "update"}}));
    RT_Message* error = data_msg(srv_tag_of(failing), "NOPE", 0);
    error->set_error(RT_E_NOT_FOUND, "Record not found");
    inject(error);
    ASSERT_EQ(RT_NO_ERROR, dispatch());
    control("DISCONNECTED", {}, RT_E_NO_CONN, "Error during read");  // A and C turn stale
    dispatch();
    ASSERT_EQ(6u, got.size());
    for (const Got& g : got) EXPECT_FALSE(g.null_pointer);
    for (int i : {0, 1, 2}) EXPECT_FALSE(got[i].is_null || got[i].empty) << i;
    EXPECT_EQ(RT_E_NOT_FOUND, got[3].error);
    EXPECT_FALSE(got[3].is_null);
    // The stale notices, the last client first: C had no image yet, A has one.
    ASSERT_TRUE(got[4].stale && got[5].stale);
    EXPECT_TRUE(seen[4].tag == pending && got[4].is_null && got[4].empty);
    EXPECT_TRUE(seen[5].tag == imaged && !got[5].is_null && !got[5].empty);
}

// A thread that holds lock() reads the consumer's own image through the pointer of
// get_record while a dispatch on another thread waits to apply the next update; the update
// is there once the lock is let go.
TEST_F(LifetimeTest, RecordPointerHoldsStillWhileLockIsHeld) {
    announce();
    Closure cl;
    std::atomic<int> late{0};
    cl.late = &late;
    const int tag = subscribe("A", cl);
    response(srv_tag_of(tag), "A", {{100, "before"}});
    ASSERT_EQ(RT_NO_ERROR, dispatch());
    inject(data_msg(srv_tag_of(tag), "A", 0, {{100, "after"}}));

    ASSERT_EQ(RT_NO_ERROR, cons->lock());
    const RT_Record* rec = nullptr;
    ASSERT_EQ(RT_NO_ERROR, cons->get_record(tag, &rec, nullptr));
    ASSERT_NE(nullptr, rec);
    std::future<rt_errno> dispatched = std::async(std::launch::async, [&] { return dispatch(); });
    EXPECT_EQ(std::future_status::timeout, dispatched.wait_for(std::chrono::milliseconds(100)));
    EXPECT_EQ("before", rec->get(100).to_string());
    EXPECT_EQ(1, cl.calls.load());
    ASSERT_EQ(RT_NO_ERROR, cons->unlock());
    EXPECT_EQ(RT_NO_ERROR, dispatched.get());
    EXPECT_EQ(2, cl.calls.load());
    RT_Record copy;
    ASSERT_EQ(RT_NO_ERROR, cons->get_record(tag, copy, nullptr));
    EXPECT_EQ("after", copy.get(100).to_string());
}

}  // namespace
