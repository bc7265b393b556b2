// The process's control bus object and its worker thread. Library-internal.
#ifndef VORN_PRIVATE_POSTOFFICEIMPL_H
#define VORN_PRIVATE_POSTOFFICEIMPL_H

#include "vorn/PostOffice.h"
#include "vorn/private/PostOfficeMessage.h"
#include "vorn/sys/condition.h"
#include "vorn/sys/mutex.h"
#include "vorn/sys/networking.h"
#include "vorn/sys/threading.h"

#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <vector>

namespace KVR {

namespace detail {

// One subscription.
struct SubEntry {
    unsigned sid = PostOffice::INVALID_SUBSCRIPTION_ID;
    std::string subject;  // upper-cased pattern
    std::string help;
    PostOffice::MessageCB cb = nullptr;
    void* closure = nullptr;
    bool mtsafe = false;
    bool sends_reply = false;
};

// One pending handler call.
struct Callback {
    unsigned sid = PostOffice::INVALID_SUBSCRIPTION_ID;
    PostOffice::MessageCB cb = nullptr;
    void* closure = nullptr;
    bool mtsafe = false;
    std::string from;  // src_pid ":" src_app
    std::string subj;
    std::string body;
    void run() const;
};

// Caps on waiting calls: datagrams must not grow memory without bound.
const size_t kMaxQueuedCalls = 1000;  // calls waiting for PostOffice::dispatch
const size_t kMaxWorkerCalls = 64;    // calls waiting for the worker thread

// NAK bodies.
extern const char kNakQueueFull[];
extern const char kNakNoThread[];

// Runs thread-safe handlers, one at a time and in arrival order, on one detached thread that is
// started by the first call and lives until the process ends. Its mutex is a leaf: nothing is
// called while it is held, so it may be taken under the bus lock.
class BusWorker {
public:
    static BusWorker& instance();
    // Queues the call. Returns 0; 1 when the queue is full (the call is dropped); or the error of
    // starting the thread. Any thread.
    int push(const Callback& c);
    // Drops the queued calls of sid; with wait, also waits while the worker runs a call of sid
    // (never when called on the worker thread itself). The caller must not hold the bus lock
    // when waiting, since the running handler may need it.
    void cancel(unsigned sid, bool wait);
    // Waits until the queue is empty and no call runs (tests and fuzzing). Not on the worker.
    void drain();

    BusWorker(const BusWorker&) = delete;
    BusWorker& operator=(const BusWorker&) = delete;

private:
    BusWorker();
    static uint32_t thread_main(void* self);
    void loop();

    sys_mutex_t m_mx;
    sys_cond_t m_cv = PTHREAD_COND_INITIALIZER;
    std::deque<Callback> m_queue;  // guarded by m_mx
    bool m_started = false;        // guarded by m_mx
    bool m_running = false;        // guarded by m_mx: a call is being run
    unsigned m_running_sid = PostOffice::INVALID_SUBSCRIPTION_ID;  // guarded by m_mx
    sys_thread_t m_thread{};                                       // guarded by m_mx
};

// Replacement of the bus transport for tests and fuzzing. When send is set, every datagram the
// bus sends is handed to it instead of a socket, and no bus socket or reader is started. Change
// only while the bus is idle.
struct PostOfficeSeams {
    int (*send)(const void* datagram, int size);
};
PostOfficeSeams& post_office_seams();

// Runs one received datagram through the bus exactly as the reader does (the bus object is made
// when needed). Takes the bus lock. Returns false when the bus has been shut down for good.
bool post_office_receive(const void* datagram, int size, unsigned from_ip,
                         unsigned short from_port);

// The open bus socket, or SYS_INVALID_SOCKET (tests read its options). Takes the bus lock.
sys_socket_t post_office_socket();

// Sets the notification counter (tests of its wrap-around). Takes the bus lock; makes the bus
// object when needed.
void post_office_set_notify_count(uint32_t count);

// Number of times the bus lock is held by the calling thread through PostOffice::lock and the
// bus's own guards.
int bus_lock_depth();

}  // namespace detail

// The bus object; one per process. Every member is guarded by the bus lock.
class PostOfficeImpl {
public:
    PostOfficeImpl();
    ~PostOfficeImpl();
    PostOfficeImpl(const PostOfficeImpl&) = delete;
    PostOfficeImpl& operator=(const PostOfficeImpl&) = delete;

    // Remakes a default name after a fork.
    void refresh_app_name();
    // Opens the bus socket when none is open and starts the reader when none runs.
    int lazy_start();
    int open_socket();
    int start_reader();
    // Closes the bus socket, or, when the reader is waiting on it, shuts it down for reading so
    // the reader wakes and closes it.
    void retire_socket();
    // Encodes and sends one message to the bus group (or 0.0.0.0) and port.
    int send_message(const detail::Message& m);
    void send_bus_reply(const detail::Message& req, bool ack, const std::string& body);
    // Everything the reader does with one received datagram; msg is reused.
    void handle_datagram(const void* data, int size, uint32_t from_ip, uint16_t from_port,
                         detail::Message& msg);
    void deliver(const detail::Message& msg);
    void answer_internal(const detail::Message& msg);
    void notify();

    std::string app_name;
    sys_socket_t in_sock = SYS_INVALID_SOCKET;
    sys_socket_t notify_sock = SYS_INVALID_SOCKET;
    sys_thread_t thr_id{};
    bool app_name_set = false;
    uint16_t port = 0;
    uint16_t notify_port = 0;
    int pid = 0;
    uint32_t num_notify_msgs = 0;  // unsigned: wraps instead of overflowing
    uint32_t mcast_ip = 0;
    std::list<detail::SubEntry> subs;
    std::deque<detail::Callback> sync_cbs;
    std::vector<std::list<detail::SubEntry>::iterator> subs_by_id;
    std::vector<unsigned> free_ids;

    // The reader: whether it runs, and the bus socket it waits on (closed by the reader when it
    // was retired meanwhile).
    bool reader_running = false;
    sys_socket_t reader_sock = SYS_INVALID_SOCKET;
};

}  // namespace KVR

#endif
