// The process's control bus object and its worker thread. Library-internal.
#ifndef VORN_PRIVATE_POSTOFFICEIMPL_H
#define VORN_PRIVATE_POSTOFFICEIMPL_H

#include "vorn/PostOffice.h"
#include "vorn/detail/Lock.h"
#include "vorn/detail/thread_safety.h"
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
// called while it is held, so it may be taken under the bus lock (never the other way round).
class BusWorker {
public:
    static BusWorker& instance();
    // Queues the call. Returns 0; 1 when the queue is full (the call is dropped); or the error of
    // starting the thread. Any thread, with or without the bus lock; takes the worker's mutex.
    int push(const Callback& c) VORN_EXCLUDES(m_mx);
    // Drops the queued calls of sid; with wait, also waits while the worker runs a call of sid
    // (never when called on the worker thread itself). The caller must not hold the bus lock
    // when waiting, since the running handler may need it. Takes the worker's mutex.
    void cancel(unsigned sid, bool wait) VORN_EXCLUDES(m_mx);
    // Waits until the queue is empty and no call runs (tests and fuzzing). Not on the worker;
    // not with the bus lock held. Takes the worker's mutex.
    void drain() VORN_EXCLUDES(m_mx);

    BusWorker(const BusWorker&) = delete;
    BusWorker& operator=(const BusWorker&) = delete;

private:
    BusWorker();
    static uint32_t thread_main(void* self);
    // In a child made by fork: the parent's worker thread, its running call and its queued calls
    // are not the child's; the child's first push starts a worker of its own.
    static void after_fork_child(void* self);
    // The worker thread's body: takes the mutex, and releases it around each call it runs.
    void loop() VORN_EXCLUDES(m_mx);

    sys_mutex_t m_mx VORN_ACQUIRED_AFTER(vorn_global_lock_r);
    sys_cond_t m_cv = PTHREAD_COND_INITIALIZER;
    std::deque<Callback> m_queue VORN_GUARDED_BY(m_mx);
    bool m_started VORN_GUARDED_BY(m_mx) = false;
    bool m_running VORN_GUARDED_BY(m_mx) = false;  // a call is being run
    unsigned m_running_sid VORN_GUARDED_BY(m_mx) = PostOffice::INVALID_SUBSCRIPTION_ID;
    sys_thread_t m_thread VORN_GUARDED_BY(m_mx){};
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

// Writes the counts of the bus's lines held back by their caps (the subject list, datagrams
// from elsewhere, malformed datagrams, unknown internal subjects, messages too large to send):
// all of them (a fresh window follows), or only those whose window has ended. Any thread; takes
// no bus lock.
void log_held_back_bus_lines(bool all);

// Takes and releases the bus lock through PostOffice::lock and unlock, which count the calling
// thread's holds (bus_lock_depth).
struct BusLockOps {
    static void lock(sys_mutex_t&) VORN_ACQUIRE(vorn_global_lock_r) { PostOffice::lock(); }
    static void unlock(sys_mutex_t&) VORN_RELEASE(vorn_global_lock_r) { PostOffice::unlock(); }
};

// The bus lock for one scope (recursive: a nested guard takes it again); unlock() and lock()
// release and retake it early. Same thread rules as ScopedLock.
class VORN_SCOPED_CAPABILITY BusGuard : public ScopedLockBase<sys_mutex_t, BusLockOps> {
public:
    BusGuard() VORN_ACQUIRE(vorn_global_lock_r)
        : ScopedLockBase<sys_mutex_t, BusLockOps>(vorn_global_lock_r) {}
    ~BusGuard() VORN_RELEASE() {}
};

}  // namespace detail

// The bus object; one per process. Every member is guarded by the bus lock (vorn_global_lock_r),
// and every function is called with it held, from any thread (the reader thread included).
class PostOfficeImpl {
public:
    PostOfficeImpl();
    ~PostOfficeImpl();
    PostOfficeImpl(const PostOfficeImpl&) = delete;
    PostOfficeImpl& operator=(const PostOfficeImpl&) = delete;

    // Remakes a default name after a fork.
    void refresh_app_name() VORN_REQUIRES(vorn_global_lock_r);
    // Opens the bus socket when none is open and starts the reader when none runs.
    int lazy_start() VORN_REQUIRES(vorn_global_lock_r);
    int open_socket() VORN_REQUIRES(vorn_global_lock_r);
    int start_reader() VORN_REQUIRES(vorn_global_lock_r);
    // Closes the bus socket, or, when the reader is waiting on it, shuts it down for reading so
    // the reader wakes and closes it.
    void retire_socket() VORN_REQUIRES(vorn_global_lock_r);
    // Encodes and sends one message to the bus group (or 0.0.0.0) and port.
    int send_message(const detail::Message& m) VORN_REQUIRES(vorn_global_lock_r);
    void send_bus_reply(const detail::Message& req, bool ack, const std::string& body)
        VORN_REQUIRES(vorn_global_lock_r);
    // Everything the reader does with one received datagram; msg is reused.
    void handle_datagram(const void* data, int size, uint32_t from_ip, uint16_t from_port,
                         detail::Message& msg) VORN_REQUIRES(vorn_global_lock_r);
    void deliver(const detail::Message& msg) VORN_REQUIRES(vorn_global_lock_r);
    void answer_internal(const detail::Message& msg) VORN_REQUIRES(vorn_global_lock_r);
    void notify() VORN_REQUIRES(vorn_global_lock_r);

    std::string app_name VORN_GUARDED_BY(vorn_global_lock_r);
    sys_socket_t in_sock VORN_GUARDED_BY(vorn_global_lock_r) = SYS_INVALID_SOCKET;
    sys_socket_t notify_sock VORN_GUARDED_BY(vorn_global_lock_r) = SYS_INVALID_SOCKET;
    sys_thread_t thr_id VORN_GUARDED_BY(vorn_global_lock_r){};
    bool app_name_set VORN_GUARDED_BY(vorn_global_lock_r) = false;
    uint16_t port VORN_GUARDED_BY(vorn_global_lock_r) = 0;
    uint16_t notify_port VORN_GUARDED_BY(vorn_global_lock_r) = 0;
    int pid VORN_GUARDED_BY(vorn_global_lock_r) = 0;
    // Unsigned: wraps instead of overflowing.
    uint32_t num_notify_msgs VORN_GUARDED_BY(vorn_global_lock_r) = 0;
    uint32_t mcast_ip VORN_GUARDED_BY(vorn_global_lock_r) = 0;
    std::list<detail::SubEntry> subs VORN_GUARDED_BY(vorn_global_lock_r);
    std::deque<detail::Callback> sync_cbs VORN_GUARDED_BY(vorn_global_lock_r);
    std::vector<std::list<detail::SubEntry>::iterator> subs_by_id
        VORN_GUARDED_BY(vorn_global_lock_r);
    std::vector<unsigned> free_ids VORN_GUARDED_BY(vorn_global_lock_r);

    // The reader: whether it runs, and the bus socket it waits on (closed by the reader when it
    // was retired meanwhile).
    bool reader_running VORN_GUARDED_BY(vorn_global_lock_r) = false;
    sys_socket_t reader_sock VORN_GUARDED_BY(vorn_global_lock_r) = SYS_INVALID_SOCKET;
};

}  // namespace KVR

#endif
