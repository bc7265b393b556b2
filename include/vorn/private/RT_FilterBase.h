// Base of every message filter a feature plugs into a consumer.
#ifndef VORN_PRIVATE_RT_FILTERBASE_H
#define VORN_PRIVATE_RT_FILTERBASE_H

#include "vorn/detail/RT_Feature.h"
#include "vorn/detail/vorn_config.h"

#include <typeinfo>

namespace KVR {

class RT_Message;
class RT_Record;
class RT_RequestRep;

// Owned by one consumer, which calls it only with its recursive mutex held, on the thread of
// the dispatch, request or cancel at hand; a filter needs no lock of its own for state that
// only these calls touch. A server tag is the tag on the wire of the stream concerned.
class VORN_API RT_FilterBase {
public:
    virtual ~RT_FilterBase();

    bool is_active() const { return m_on_off; }

    // A subscription request for srv_tag was handed to the connection. Result unused.
    virtual bool on_request(int srv_tag, const RT_RequestRep& req);
    // True: leave this message alone (on_message is not called). Default true.
    virtual bool filter_off(int srv_tag, const RT_Message& msg);
    // Reserved for connection events; the consumer never calls it.
    virtual void on_control(bool flag, RT_Message& msg);
    // May change msg in place; rec is the stream's record (msg already folded in while caching
    // is on). True means msg changed: the consumer folds it into rec again unless it is an
    // error or stale.
    virtual bool on_message(int srv_tag, RT_Message& msg, RT_Record& rec) = 0;
    // The stream srv_tag ended; drop what is kept for it.
    virtual void on_cancel(int srv_tag) = 0;
    // Switch on / off; both return true.
    virtual bool start();
    virtual bool stop();
    // The filter's feature type; the consumer finds a feature's filter by it.
    virtual const std::type_info& feature_type() const = 0;
    // Queues a copy of msg (its originator id set to the feature type's name) for the next
    // dispatch of the owning consumer. Takes the consumer's mutex; any thread.
    virtual void produce_msg(RT_Message& msg);

    RT_FilterBase(const RT_FilterBase&) = delete;
    RT_FilterBase& operator=(const RT_FilterBase&) = delete;

protected:
    explicit RT_FilterBase(RT_ConsumerImpl& consumer) : m_consumer(&consumer), m_on_off(true) {}

    RT_ConsumerImpl& Consumer() { return *m_consumer; }
    const RT_ConsumerImpl& Consumer() const { return *m_consumer; }
    void Consumer(RT_ConsumerImpl* consumer) { m_consumer = consumer; }

private:
    RT_ConsumerImpl* m_consumer;  // not owned
    bool m_on_off;
};

}  // namespace KVR

#endif
