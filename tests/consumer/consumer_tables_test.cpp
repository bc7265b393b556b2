// Subscription tables without a server: tags, requests, cancels, records, bulk requests.
#include "consumer/consumer_fixture.h"

#include <string>
#include <vector>

using namespace KVR;
using vorn_test::ConsumerTest;
using vorn_test::LogCapture;

namespace {

// Before any request, num_tags returns zero client tags and overwrites the 99 in its out-parameter
// with zero server tags. After one request, client tag 1 maps to server tag 1, both counts are 1,
// and exactly one request carrying that tag and key is queued.
TEST_F(ConsumerTest, NewConsumerHandsOutTagOneAndCountsTags) {
    unsigned int srv = 99;
    EXPECT_EQ(0u, num_tags(&srv));
    EXPECT_EQ(0u, srv);
    announce();
    rt_errno rc;
    // request returns the client tag and writes the status into rc.
    EXPECT_EQ(1, request("A", &rc));
    EXPECT_EQ(RT_NO_ERROR, rc);
    EXPECT_EQ(1, srv_tag_of(1));
    EXPECT_EQ(1u, num_tags(&srv));
    EXPECT_EQ(1u, srv);
    auto q = queued();
    ASSERT_EQ(1u, q.size());
    EXPECT_EQ(1, q[0]->tag);
    EXPECT_EQ("A", q[0]->key);
}

// Tags 1 to 5 are handed out in order. Cancelling 3 and then 5 frees them last-in-first-out, so
// the next requests get 5, then 3, and only then the fresh tag 6.
TEST_F(ConsumerTest, FreedTagsAreReusedLastInFirstOut) {
    announce();
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(i, request("K" + std::to_string(i)));
    EXPECT_EQ(RT_NO_ERROR, c->cancel(3, nullptr));
    EXPECT_EQ(RT_NO_ERROR, c->cancel(5, nullptr));
    EXPECT_EQ(5, request("X"));
    EXPECT_EQ(3, request("Y"));
    EXPECT_EQ(6, request("Z"));
}

TEST_F(ConsumerTest, HeldRequestWhileNotConnectedAndConnected) {
    {
        // With no announce() and no connection, the request still gets tag 1 but reports
        // RT_E_NO_CONN. It is held in STATE_PENDING_SERVICE_ATTACH, and no WARN line is logged for
        // it.
        LogCapture log;
        rt_errno rc;
        const int tag = request("A", &rc);
        EXPECT_EQ(RT_E_NO_CONN, rc);
        EXPECT_EQ(1, tag);
        EXPECT_TRUE(log.lines("WARN").empty());
        EXPECT_EQ(SrvSubscription::STATE_PENDING_SERVICE_ATTACH, srv(srv_tag_of(tag)).state);
    }
    // Once connected but with no service named, a new request reports RT_E_NO_SERV and logs the
    // queuing line instead of being sent.
    control("CONNECTED");  // a login that names no service
    EXPECT_EQ(RT_NO_ERROR, dispatch());
    {
        LogCapture log;
        rt_errno rc;
        const int tag = request("B", &rc);
        EXPECT_EQ(RT_E_NO_SERV, rc);
        EXPECT_TRUE(log.contains("RT: No service, queuing req:"));
        EXPECT_EQ(2, tag);
    }
    // Neither held request reached the outgoing queue.
    EXPECT_TRUE(queued().empty());
    // Cancelling a held request sends nothing and frees both tags.
    EXPECT_EQ(RT_NO_ERROR, c->cancel(2, nullptr));
    EXPECT_TRUE(queued().empty());
    // Only tag 1 remains after the cancel, with one server tag, which shows that tag 2 and its
    // server tag were both released.
    unsigned int srv_n = 0;
    EXPECT_EQ(1u, num_tags(&srv_n));
    EXPECT_EQ(1u, srv_n);
}

// A single, non-bulk request keeps only the text before the first comma, so "IBM,MSFT" becomes key
// "IBM", and a log line names the part kept.
TEST_F(ConsumerTest, SingleRequestWithCommaIsCutAtTheFirstComma) {
    announce();
    LogCapture log;
    request("IBM,MSFT");
    EXPECT_TRUE(
        log.contains("Only the part before first ',' of the key field: IBM will be processed."));
    auto q = queued();
    ASSERT_EQ(1u, q.size());
    EXPECT_EQ("IBM", q[0]->key);
    EXPECT_FALSE(q[0]->is_extended_req());
    unsigned int n = 0;
    // Serializing into a buffer of exactly size() bytes must succeed, so size() covers the whole
    // encoded request.
    ASSERT_EQ(RT_NO_ERROR, q[0]->serialize(std::vector<char>(q[0]->size()).data(), &n));
}

// An empty service name falls back to default_service, which is read at each request, so changing
// it later affects only later requests.
TEST_F(ConsumerTest, EmptyServiceUsesTheDefaultService) {
    announce("KVR1");
    const int tag = request("A", nullptr, "");
    EXPECT_EQ("KVR1", srv(srv_tag_of(tag)).service);
    {
        // default_service is written only while the consumer's lock is held through ScopedLock.
        ScopedLock<RT_ConsumerImpl> held(*c);
        c->default_service = "OTHER";
    }
    const int tag2 = request("B", nullptr, "");
    EXPECT_EQ("OTHER", srv(srv_tag_of(tag2)).service);
}

// A request whose texts the request form cannot carry (65,535 bytes each) is refused before
// anything is allocated or queued, with a short ERROR line; the link never sees it.
TEST_F(ConsumerTest, OversizedRequestTextsAreRefusedUpFront) {
    announce();
    // big is one byte over the 65,535-byte limit, while fits is exactly at it; the "AB," + big key
    // passes because only "AB" is sent.
    const std::string big(65536, 'k');
    const std::string fits(65535, 'k');
    struct Case {
        const char* what;
        std::string service, key, options, token;
        bool bulk;
        rt_errno want;
    } cases[] = {
        {"key that fits", "KVR1", fits, "", "", false, RT_NO_ERROR},
        {"key", "KVR1", big, "", "", false, RT_E_INVAL},
        {"long key sent up to its comma", "KVR1", "AB," + big, "", "", false, RT_NO_ERROR},
        {"service", big, "A", "", "", false, RT_E_INVAL},
        {"options", "KVR1", "A", big, "", false, RT_E_INVAL},
        {"token", "KVR1", "A", "", big, false, RT_E_INVAL},
        {"bulk options", "KVR1", "A,B", big, "", true, RT_E_INVAL},
        {"bulk token", "KVR1", "A,B", "", big, true, RT_E_INVAL},
    };
    // Each refused case must leave no trace: nothing queued, client and server tag counts
    // unchanged, both out-parameters untouched, and exactly one ERROR line.
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        LogCapture log;
        unsigned int srv_before = 0;
        const unsigned int clnt_before = num_tags(&srv_before);
        const RT_Request req(RT_Request::REQUEST_TYPE_WATCH, cs.service.c_str(), cs.key.c_str(),
                             cs.options.c_str(), cs.token.c_str());
        // The -7 sentinel detects any write to the single-tag out-parameter on refusal.
        int tag = -7;
        std::vector<int> tags;
        // The bulk flag chooses between the vector overload, which fills a master tag plus member
        // tags, and the single-tag overload.
        const rt_errno rc = cs.bulk ? c->request(req, &ConsumerTest::record_cb, this, tags)
                                    : c->request(req, &ConsumerTest::record_cb, this, &tag);
        EXPECT_EQ(cs.want, rc);
        const auto q = queued();
        unsigned int srv_after = 0;
        const unsigned int clnt_after = num_tags(&srv_after);
        if (cs.want == RT_NO_ERROR) {
            ASSERT_EQ(1u, q.size());
            // An accepted request's key never exceeds 65,535 bytes, including the comma-cut case.
            EXPECT_LE(q[0]->key.size(), 65535u);
            continue;
        }
        EXPECT_TRUE(q.empty());
        EXPECT_EQ(clnt_before, clnt_after);
        EXPECT_EQ(srv_before, srv_after);
        EXPECT_EQ(-7, tag);
        EXPECT_TRUE(tags.empty());
        const auto errors = log.lines("ERROR");
        ASSERT_EQ(1u, errors.size());
        EXPECT_NE(std::string::npos, errors[0].find("Request refused: its "));
        // The ERROR line stays under 200 characters, so the oversized text itself is not echoed
        // into the log.
        EXPECT_LT(errors[0].size(), 200u);
    }
}

// After tag 2 is cancelled, tags 0, -1, 2 (freed), 3 (never issued) and 1000 are all invalid. Each
// of cancel, update_cb and get_record returns RT_E_INVAL and writes null into the closure
// out-parameter.
TEST_F(ConsumerTest, InvalidTagsAreRefusedWithNullClosure) {
    announce();
    request("A");
    request("B");
    ASSERT_EQ(RT_NO_ERROR, c->cancel(2, nullptr));
    for (int tag : {0, -1, 2, 3, 1000}) {
        SCOPED_TRACE(tag);
        LogCapture log;
        void* closure = this;
        EXPECT_EQ(RT_E_INVAL, c->cancel(tag, &closure));
        EXPECT_EQ(nullptr, closure);
        EXPECT_TRUE(log.contains("Invalid client tag: " + std::to_string(tag)));
        // update_cb and get_record are called with the consumer lock held, the same way the other
        // tests call them.
        ScopedLock<RT_ConsumerImpl> held(*c);
        closure = this;
        EXPECT_EQ(RT_E_INVAL, c->update_cb(tag, nullptr, nullptr, &closure));
        EXPECT_EQ(nullptr, closure);
        closure = this;
        // The dummy non-null pointer shows that get_record leaves the record out-parameter
        // untouched on an invalid tag.
        RT_Record* r = reinterpret_cast<RT_Record*>(this);
        EXPECT_EQ(RT_E_INVAL, c->get_record(tag, &r, &closure));
        EXPECT_EQ(nullptr, closure);
        EXPECT_EQ(reinterpret_cast<RT_Record*>(this), r);  // left as it was
    }
}

// A null tag out-pointer is refused with RT_E_INVAL before any tag is allocated or anything is
// queued. num_tags also accepts a null out-pointer.
TEST_F(ConsumerTest, NullOutParametersAreRefusedBeforeAnythingIsDone) {
    announce();
    RT_Request req("KVR1", "A");
    EXPECT_EQ(RT_E_INVAL, c->request(req, nullptr, nullptr, static_cast<int*>(nullptr)));
    EXPECT_EQ(0u, num_tags(nullptr));
    EXPECT_TRUE(queued().empty());
    // The 7 is overwritten with 0, proving num_tags writes the server count even when it is zero.
    unsigned int n = 7;
    EXPECT_EQ(0u, num_tags(&n));
}

TEST_F(ConsumerTest, CancelOfLastClientOfConnectedStream) {
    announce();
    const int tag = request("A");
    const int st = srv_tag_of(tag);
    // queued() drains the queue, so the later call sees only what the cancel produced.
    queued();
    response(st, "A", {{100, "1"}});
    EXPECT_EQ(RT_NO_ERROR, dispatch());
    EXPECT_EQ(SrvSubscription::STATE_CONNECTED, srv(st).state);
    EXPECT_EQ(1u, streams_for("KVR1", "A"));

    void* closure = nullptr;
    // Cancelling the only client of a connected stream hands back that client's closure, which is
    // the fixture, removes the stream, and queues a cancel for the server tag.
    EXPECT_EQ(RT_NO_ERROR, c->cancel(tag, &closure));
    EXPECT_EQ(this, closure);
    EXPECT_EQ(0u, streams_for("KVR1", "A"));
    auto q = queued();
    ASSERT_EQ(1u, q.size());
    EXPECT_EQ(RT_Request::REQUEST_TYPE_CANCEL, q[0]->type);
    EXPECT_EQ(st, q[0]->tag);
    EXPECT_EQ(SrvSubscription::STATE_PENDING_DISCONNECT, srv(st).state);
    // The client tag is free at once, the server tag only after the closing message.
    const int again = request("B");
    EXPECT_EQ(tag, again);
    // Client tag 1 is reused at once, but the old server tag is still held in
    // STATE_PENDING_DISCONNECT, so the new request gets a different server tag.
    EXPECT_NE(st, srv_tag_of(again));
    // seen is cleared so the check below shows that the closing message reaches no callback, since
    // no client remains.
    seen.clear();
    inject(data_msg(st, "A", RT_Message::MSG_CLOSED));
    EXPECT_EQ(RT_NO_ERROR, dispatch());
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(srv(st).empty());
    EXPECT_TRUE(detail::ConsumerProbe::srv_tag_free(*c, st));
}

// Two requests for the same key share one server tag once their responses are dispatched.
// Cancelling one of them queues nothing and leaves the stream connected.
TEST_F(ConsumerTest, CancelOneOfTwoSharedClientsSendsNothing) {
    announce();
    const int a = request("A");
    const int b = request("A");
    response(srv_tag_of(a), "A");
    response(srv_tag_of(b), "A");
    EXPECT_EQ(RT_NO_ERROR, dispatch());
    ASSERT_EQ(srv_tag_of(a), srv_tag_of(b));  // merged
    queued();
    EXPECT_EQ(RT_NO_ERROR, c->cancel(b, nullptr));
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(SrvSubscription::STATE_CONNECTED, srv(srv_tag_of(a)).state);
}

TEST_F(ConsumerTest, CallbackCancellingItsClosedStreamFreesServerTagAfterReturn) {
    announce();
    const int tag = request("A");
    const int st = srv_tag_of(tag);
    bool checked = false;
    // The callback cancels its own tag while it is being invoked for a CLOSED|COMPLETE message.
    // Inside the callback the slot is only marked DISCONNECTED and CANCELLED; it is emptied and
    // its tag freed after the callback returns and dispatch finishes.
    on_cb = [&](int t, const RT_Message*, const RT_Record*) {
        EXPECT_EQ(RT_NO_ERROR, c->cancel(t, nullptr));
        EXPECT_EQ(SrvSubscription::STATE_DISCONNECTED, srv(st).state);
        EXPECT_TRUE(srv(st).in_cb == SrvSubscription::InCallback::CANCELLED);
        checked = true;
    };
    inject(data_msg(st, "A", RT_Message::MSG_CLOSED | RT_Message::MSG_COMPLETE));
    EXPECT_EQ(RT_NO_ERROR, dispatch());
    EXPECT_TRUE(checked);
    EXPECT_TRUE(srv(st).empty());
    EXPECT_TRUE(srv(st).in_cb == SrvSubscription::InCallback::IDLE);
    EXPECT_TRUE(detail::ConsumerProbe::srv_tag_free(*c, st));
}

TEST_F(ConsumerTest, GetRecordCases) {
    announce();
    const int a = request("A");
    {
        LogCapture log;
        ScopedLock<RT_ConsumerImpl> held(*c);
        RT_Record* r = reinterpret_cast<RT_Record*>(this);
        void* closure = nullptr;
        // Before any data arrives, get_record returns RT_E_NOT_FOUND and sets the record to null,
        // but still returns the client's closure and logs the tag.
        EXPECT_EQ(RT_E_NOT_FOUND, c->get_record(a, &r, &closure));
        EXPECT_EQ(nullptr, r);
        EXPECT_EQ(this, closure);
        EXPECT_TRUE(log.contains("Record for tag: 1 has not arrived, return NULL, clnt sub: "));
    }
    // The response carries field 100 = "42", which the cached record then returns.
    response(srv_tag_of(a), "A", {{100, "42"}});
    dispatch();
    // The rest calls no dispatch: the test holds the mutex as the facade would.
    ScopedLock<RT_ConsumerImpl> held(*c);
    RT_Record* r = nullptr;
    ASSERT_EQ(RT_NO_ERROR, c->get_record(a, &r, nullptr));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ("42", r->get(100).to_string());

    // A bulk master has no record but hands back its closure.
    std::vector<int> tags;
    // A bulk master is local-only and holds no record. get_record on it returns RT_E_NOT_FOUND,
    // null and the master's closure.
    int master_closure = 0;
    ASSERT_EQ(RT_NO_ERROR, c->request(RT_Request("KVR1", "X,Y"), &ConsumerTest::record_cb,
                                      &master_closure, tags));
    {
        LogCapture log;
        void* closure = nullptr;
        r = reinterpret_cast<RT_Record*>(this);
        EXPECT_EQ(RT_E_NOT_FOUND, c->get_record(tags[0], &r, &closure));
        EXPECT_EQ(nullptr, r);
        EXPECT_EQ(&master_closure, closure);
        EXPECT_TRUE(log.contains("does not exist as the clnt sub is local-only subscription"));
    }
    // Caching off: nothing to hand out.
    c->enable_caching(false);
    // With caching disabled, get_record returns RT_E_NOT_FOUND even for tag a, whose record had
    // already arrived.
    EXPECT_EQ(RT_E_NOT_FOUND, c->get_record(a, &r, nullptr));
}

TEST_F(ConsumerTest, GetNextTagSkipsBulkMastersAndFreeTags) {
    announce();
    request("A");
    std::vector<int> tags;
    ASSERT_EQ(RT_NO_ERROR, c->request(RT_Request("KVR1", "B"), nullptr, nullptr, tags));
    // "A" took tag 1, so the one-symbol bulk request gets master tag 2 and member tag 3.
    ASSERT_EQ((std::vector<int>{2, 3}), tags);
    ScopedLock<RT_ConsumerImpl> held(*c);
    unsigned int st = 0;
    // get_next_tag returns the next live non-master client tag after the given one and writes its
    // server tag. From 0 it returns 1 with server 1; from 1 it skips master 2 and returns 3 with
    // server 2; from 3 it returns 0 and leaves st unchanged at 77.
    EXPECT_EQ(1, c->get_next_tag(0, &st));
    EXPECT_EQ(1u, st);
    EXPECT_EQ(3, c->get_next_tag(1, &st));
    EXPECT_EQ(2u, st);
    st = 77;
    EXPECT_EQ(0, c->get_next_tag(3, &st));
    EXPECT_EQ(77u, st);
    // A negative start still finds tag 1, and a null server-tag pointer is accepted.
    EXPECT_EQ(1, c->get_next_tag(-1, nullptr));
    unsigned int n = 0;
    // num_tags counts the master among the three client tags, but only the two real streams own
    // server tags.
    EXPECT_EQ(3u, num_tags(&n));  // masters count
    EXPECT_EQ(2u, n);
}

TEST_F(ConsumerTest, SendUnchangedFieldsForcesCachingOnNewSubscription) {
    announce();
    ScopedLock<RT_ConsumerImpl> held(*c);
    c->enable_caching(false);
    c->set_send_unchanged_fields(true);
    // Enabling send-unchanged-fields does not turn caching back on by itself; the next new
    // subscription does.
    EXPECT_FALSE(c->caching_enabled);
    request("A");
    EXPECT_TRUE(c->caching_enabled);
}

TEST_F(ConsumerTest, UpdateCbReplacesCallbackAndClosure) {
    announce();
    const int a = request("A");
    void* old = nullptr;
    int other = 0;
    {
        ScopedLock<RT_ConsumerImpl> held(*c);
        // update_cb hands back the previous closure, the fixture, and installs &other for later
        // callbacks.
        EXPECT_EQ(RT_NO_ERROR, c->update_cb(a, &ConsumerTest::record_cb, &other, &old));
    }
    EXPECT_EQ(this, old);
    EXPECT_EQ(&other, clnt(a).closure);
}

// ---- Bulk requests ----

struct BulkCase {
    const char* name;
    std::string key;
    rt_errno rc;
    // members counts the expected member subscriptions, not including the master tag.
    size_t members;
    std::vector<size_t> chunk_sizes;  // symbols per queued chunk
    // log_text must appear in the log when not null, whether the request succeeds or fails.
    const char* log_text;             // expected in the log, or null
};

// PrintTo makes gtest print each case by its name instead of its raw bytes.
void PrintTo(const BulkCase& bc, std::ostream* os) { *os << bc.name; }

class BulkTest : public ConsumerTest, public ::testing::WithParamInterface<BulkCase> {};

TEST_P(BulkTest, ChunksAndFilters) {
    const BulkCase& bc = GetParam();
    announce();
    LogCapture log;
    // The -7 sentinel shows that a refused bulk request leaves the vector untouched.
    std::vector<int> tags{-7};
    const rt_errno rc =
        c->request(RT_Request("KVR1", bc.key.c_str()), &ConsumerTest::record_cb, this, tags);
    EXPECT_EQ(bc.rc, rc);
    if (bc.log_text != nullptr) {
        EXPECT_TRUE(log.contains(bc.log_text)) << log.text();
    }
    if (rc != RT_NO_ERROR) {
        EXPECT_EQ(std::vector<int>{-7}, tags);  // untouched
        unsigned int n = 0;
        EXPECT_EQ(0u, num_tags(&n));
        EXPECT_TRUE(queued().empty());
        return;
    }
    // On success, tags[0] is the master and tags[1..] are the members, in the same order their
    // symbols appear across the queued chunks.
    ASSERT_EQ(bc.members + 1, tags.size());
    const ClntSubscription& master = clnt(tags[0]);
    EXPECT_TRUE(master.local_only && master.is_bulk && master.bulk_info.is_master);
    {
        ScopedLock<ClntSubscription> lk(master);
        EXPECT_EQ(bc.members, master.bulk_tags->size());
    }
    auto q = queued();
    ASSERT_EQ(bc.chunk_sizes.size(), q.size());
    // member starts at 1 to skip the master; at the end it must equal tags.size(), so every member
    // was matched to exactly one chunk symbol.
    size_t member = 1;
    for (size_t i = 0; i < q.size(); ++i) {
        std::vector<std::string> syms;
        ASSERT_EQ(RT_NO_ERROR, q[i]->decode_key(syms));
        EXPECT_EQ(bc.chunk_sizes[i], syms.size());
        EXPECT_LE(q[i]->key.size(), 10000u);
        ASSERT_EQ(syms.size(), q[i]->tags.size());
        for (size_t j = 0; j < syms.size(); ++j, ++member) {
            const ClntSubscription& m = clnt(tags[member]);
            // Each decoded symbol lines up with one member, whose server tag sits at the same
            // index in the chunk's tags.
            EXPECT_EQ(m.srv_tag, q[i]->tags[j]);
            EXPECT_EQ(syms[j], m.req.get_rep().key);
            EXPECT_EQ(tags[0], m.bulk_info.master_tag);
        }
        // A chunk's own tag is the server tag of its last member.
        EXPECT_EQ(q[i]->tags.back(), q[i]->tag);
    }
    EXPECT_EQ(tags.size(), member);
}

// These lengths sit around the 10,000-byte chunk key limit. Two 6,000-byte symbols cannot share a
// chunk, a 10,000-byte symbol fits alone, and a 10,001-byte symbol is dropped with a log line.
const std::string S6000(6000, 'a');
const std::string S10000(10000, 'b');
const std::string S10001(10001, 'c');

INSTANTIATE_TEST_SUITE_P(
    Cases, BulkTest,
    ::testing::Values(
        BulkCase{"ThreeShort", "A, B ,C", RT_NO_ERROR, 3, {3}, nullptr},
        BulkCase{"OneOptionSymbolAlone", "A#", RT_NO_ERROR, 1, {1}, nullptr},
        BulkCase{"OneOfTwoIsOption",
                 "A,B#",
                 RT_NO_ERROR,
                 1,
                 {1},
                 "Option symbols or Level II (total view) symbols are found and removed"},
        BulkCase{"AllUnsupported",
                 "A#,B:L2,c:l2",
                 RT_E_INVAL,
                 0,
                 {},
                 "All requested symbols are option symbols or Level II (total view) symbols."},
        BulkCase{"EmptyKey", "", RT_E_PROTOCOL, 0, {}, "Failed to decode the requested key."},
        BulkCase{"TwoOf6000", S6000 + "," + S6000, RT_NO_ERROR, 2, {1, 1}, nullptr},
        BulkCase{"Exactly10000Alone", "X," + S10000 + ",Y", RT_NO_ERROR, 3, {1, 1, 1}, nullptr},
        BulkCase{"Oversized10001Dropped",
                 "X," + S10001 + ",Y",
                 RT_NO_ERROR,
                 2,
                 {1, 1},
                 "exceeds the limit. The limit is10000 bytes. The symbol will be ignored."},
        BulkCase{"CommasOnly", ",,,", RT_NO_ERROR, 0, {}, nullptr}),
    [](const ::testing::TestParamInfo<BulkCase>& i) { return std::string(i.param.name); });

TEST_F(ConsumerTest, BulkRequestTellsActiveFiltersOncePerMember) {
    vorn_test::FilterLog flog;
    vorn_test::RecordingFeature feature(&flog);
    // The recording feature sees each bulk member's server tag once, in member order. Neither the
    // master nor the chunks add entries.
    ASSERT_TRUE(c->enable(feature));
    announce();
    std::vector<int> tags;
    ASSERT_EQ(RT_NO_ERROR, c->request(RT_Request("KVR1", "A,B,C"), nullptr, nullptr, tags));
    ASSERT_EQ(4u, tags.size());
    EXPECT_EQ((std::vector<int>{srv_tag_of(tags[1]), srv_tag_of(tags[2]), srv_tag_of(tags[3])}),
              flog.requests);
}

TEST_F(ConsumerTest, BulkHeldUntilServiceAnnouncedThenSentPerMember) {
    control("CONNECTED");
    EXPECT_EQ(RT_NO_ERROR, dispatch());
    LogCapture log;
    std::vector<int> tags;
    // When connected with no service, the bulk request still allocates a master plus two members
    // and reports RT_E_NO_SERV. Nothing is sent until SERVICE_ENABLE, after which each held member
    // goes out as its own single-key request.
    EXPECT_EQ(RT_E_NO_SERV, c->request(RT_Request("KVR1", "A,B"), nullptr, nullptr, tags));
    EXPECT_TRUE(log.contains("RT: No service, queuing req:"));
    EXPECT_EQ(3u, tags.size());
    EXPECT_TRUE(queued().empty());
    control("SERVICE_ENABLE", {"KVR1"});
    EXPECT_EQ(RT_NO_ERROR, dispatch());
    auto q = queued();
    ASSERT_EQ(2u, q.size());
    EXPECT_EQ("A", q[0]->key);
    EXPECT_EQ(srv_tag_of(tags[1]), q[0]->tag);
    EXPECT_EQ("B", q[1]->key);
    EXPECT_EQ(srv_tag_of(tags[2]), q[1]->tag);
}

TEST_F(ConsumerTest, BulkCancelMemberThenLastMemberFreesMaster) {
    announce();
    std::vector<int> tags;
    int master_closure = 0;
    ASSERT_EQ(RT_NO_ERROR, c->request(RT_Request("KVR1", "A,B"), nullptr, &master_closure, tags));
    ASSERT_EQ(3u, tags.size());
    queued();
    const int st1 = srv_tag_of(tags[1]);
    void* closure = nullptr;
    // Cancelling one member queues a cancel for its server tag only, and the master and the other
    // member stay in place.
    EXPECT_EQ(RT_NO_ERROR, c->cancel(tags[1], &closure));
    auto q = queued();
    ASSERT_EQ(1u, q.size());
    EXPECT_EQ(RT_Request::REQUEST_TYPE_CANCEL, q[0]->type);
    EXPECT_EQ(st1, q[0]->tag);
    EXPECT_FALSE(clnt(tags[0]).empty());
    EXPECT_FALSE(clnt(tags[2]).empty());

    closure = nullptr;
    // Cancelling the last member also frees the master, hands back the master's closure, and
    // leaves zero tags in use.
    EXPECT_EQ(RT_NO_ERROR, c->cancel(tags[2], &closure));
    EXPECT_EQ(&master_closure, closure);
    EXPECT_TRUE(clnt(tags[0]).empty());
    unsigned int n = 0;
    EXPECT_EQ(0u, num_tags(&n));
    // The member's tag comes back first, then the master's.
    EXPECT_EQ(tags[2], request("X"));
    EXPECT_EQ(tags[0], request("Y"));
}

TEST_F(ConsumerTest, BulkCancelMasterFreesEveryMember) {
    announce();
    std::vector<int> tags;
    int master_closure = 0;
    ASSERT_EQ(RT_NO_ERROR, c->request(RT_Request("KVR1", "A,B,C"), nullptr, &master_closure, tags));
    queued();
    void* closure = nullptr;
    // Cancelling the master returns its closure, queues one cancel per member stream, and frees
    // every tag. A member tag is then invalid and logs "Invalid client tag".
    EXPECT_EQ(RT_NO_ERROR, c->cancel(tags[0], &closure));
    EXPECT_EQ(&master_closure, closure);
    EXPECT_EQ(3u, queued().size());  // one cancel per pending stream
    unsigned int n = 0;
    EXPECT_EQ(0u, num_tags(&n));
    LogCapture log;
    EXPECT_EQ(RT_E_INVAL, c->cancel(tags[2], nullptr));
    EXPECT_TRUE(log.contains("Invalid client tag: "));
}

}  // namespace
