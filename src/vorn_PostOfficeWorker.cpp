// The control bus's worker thread for thread-safe handlers.
#include "vorn/private/PostOfficeImpl.h"

#include "vorn/Logger.h"
#include "vorn/detail/Lock.h"
#include "vorn/private/ForkLocks.h"

#include <new>

static const char VORN_SRC[] = "src/vorn_PostOffice";

namespace KVR {
namespace detail {

namespace {
typedef ScopedLock<pthread_mutex_t> WorkerGuard;
thread_local bool t_on_worker = false;
}  // namespace

const char kNakQueueFull[] = "queue full";
const char kNakNoThread[] = "ERROR: Could not create dispatch thread";

void Callback::run() const {
    VORN_ASSERT(sid != PostOffice::INVALID_SUBSCRIPTION_ID);
    VORN_ASSERT(cb != nullptr);
    if (cb != nullptr) cb(sid, from, subj, body, closure);
}

BusWorker::BusWorker() {
    sys_mutex_init(&m_mx, 0);
    // Never destroyed, so never removed.
    fork_lock_add(&m_mx, false, ForkRank::LEAF, "bus worker", &BusWorker::after_fork_child, this);
}

void BusWorker::after_fork_child(void* self) {
    BusWorker& w = *static_cast<BusWorker*>(self);
    sys_cond_init(&w.m_cv);
    WorkerGuard g(w.m_mx);
    w.m_queue.clear();
    w.m_started = false;
    w.m_running = false;
    w.m_running_sid = PostOffice::INVALID_SUBSCRIPTION_ID;
}

BusWorker& BusWorker::instance() {
    // Never destroyed: the detached thread may still wait on it while the process exits.
    static BusWorker* w = new BusWorker;
    return *w;
}

namespace {
// Made at load as well: a thread still making it when another forks would leave the child waiting
// for that thread for ever.
[[maybe_unused]] const bool s_worker_made_at_load = (BusWorker::instance(), true);
}  // namespace

int BusWorker::push(const Callback& c) {
    int err = 0;
    {
        WorkerGuard g(m_mx);
        if (m_queue.size() >= kMaxWorkerCalls) return 1;
        if (!m_started) {
            sys_thread_t t{};
            err = sys_thread_create(&t, &BusWorker::thread_main, this);
            if (err == 0) {
                m_thread = t;
                m_started = true;
                err = sys_thread_detach(t);
                if (err != 0) {
                    // The thread runs all the same; the failure is only reported.
                    g.unlock();
                    VORN_LOG(VORN_LOG_WARN, "ThreadDetach E:" << err);
                    g.lock();
                    err = 0;
                }
            }
        }
        if (err == 0) {
            try {
                m_queue.push_back(c);
            } catch (const std::bad_alloc&) {
                return 1;
            }
            sys_cond_broadcast(&m_cv);
            return 0;
        }
    }
    // Logged outside the worker lock, which stays a leaf.
    VORN_LOG(VORN_LOG_ERROR, "Thread create error: " << err << ", Msg: (" << c.from << "[" << c.subj
                                                     << "] " << c.body << ")");
    return err;
}

void BusWorker::cancel(unsigned sid, bool wait) {
    WorkerGuard g(m_mx);
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        if (it->sid == sid)
            it = m_queue.erase(it);
        else
            ++it;
    }
    if (!wait || t_on_worker) return;
    while (m_running && m_running_sid == sid) sys_cond_wait(&m_cv, &m_mx);
}

void BusWorker::drain() {
    WorkerGuard g(m_mx);
    while (m_running || !m_queue.empty()) sys_cond_wait(&m_cv, &m_mx);
}

uint32_t BusWorker::thread_main(void* self) {
    static_cast<BusWorker*>(self)->loop();
    return 0;
}

void BusWorker::loop() {
    t_on_worker = true;
    WorkerGuard g(m_mx);
    for (;;) {
        while (m_queue.empty()) sys_cond_wait(&m_cv, &m_mx);
        Callback c = std::move(m_queue.front());
        m_queue.pop_front();
        m_running = true;
        m_running_sid = c.sid;
        g.unlock();
        try {
            c.run();
        } catch (...) {
            VORN_LOG(VORN_LOG_ERROR, "PostOffice: handler threw for [" << c.subj << "]");
        }
        g.lock();
        m_running = false;
        m_running_sid = PostOffice::INVALID_SUBSCRIPTION_ID;
        sys_cond_broadcast(&m_cv);
    }
}

}  // namespace detail
}  // namespace KVR
