// Process-wide registry of statistics modules and the writer of the statistics report.
#ifndef VORN_STATSMANAGER_H
#define VORN_STATSMANAGER_H

#include "vorn/detail/thread_safety.h"
#include "vorn/detail/vorn_config.h"
#include "vorn/sys/mutex.h"
#include "vorn/sys/time.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace KVR {

// All operations are static. Every one but lock()/unlock() holds the process-wide recursive
// mutex vorn_global_lock_r for its whole run, module callbacks included, so a callback may call
// the manager again on its own thread; other threads wait. That mutex comes before the logger's
// and before any lock a module callback takes. Any thread may call.
class VORN_API StatsManager {
public:
    typedef void (*OnPrintStatsCB)(unsigned int sub_id, std::ostream& os, sys_time_t now, int delta,
                                   void* closure);
    typedef void (*OnClearStatsCB)(unsigned int sub_id, sys_time_t now, void* closure);

    static constexpr unsigned int NO_SUB_ID = 0xFFFFFFFFu;

    // Opens the report file (truncating it). "stdout" keeps the reports on standard output; an
    // empty name means "stat/<application name>.stat". Returns 0; SYS_ERROR_EINVAL when a file is
    // already open; the errno of a failed open (SYS_ERROR_EACCESS when none), reports then staying
    // on standard output.
    static int open(const std::string& file_name);
    // Closes the report file, back to standard output. Returns 0, or SYS_ERROR_EINVAL during a
    // report.
    static int close();
    // Name at the head of each report. Returns 0. Lost when the idle state is discarded.
    static int set_application_name(const std::string& name);
    // Writes one report to the open file (from its start, not truncated) or standard output.
    // Returns 0; SYS_ERROR_EINVAL, with an ERROR line and nothing written, from inside a module
    // callback.
    static int print_stats(sys_time_t now);
    // Writes one report to os: every enabled module, in subscription order. Returns 0, or
    // SYS_ERROR_EINVAL as above.
    static int print_stats(sys_time_t now, std::ostream& os);
    // Calls every enabled module's clear callback. Returns 0, or SYS_ERROR_EINVAL from inside a
    // callback.
    static int clear_stats();
    // Switches the modules of that name, or all of them for "ALL". 0 when one matched, else -1.
    static int enable(const std::string& module);
    static int disable(const std::string& module);
    // One INFO line per module with its name and whether it is enabled.
    static void print_modules_to_log();
    // The open file's name, else "stdout".
    static std::string get_filename();

    // Registers a module; *sub_id gets its id (freed ids are reused, newest first). Returns 0.
    // The callbacks may run on any thread that asks for a report, from the moment this
    // returns until unsubscribe() returns.
    static int subscribe(const std::string& module, OnPrintStatsCB print_cb,
                         OnClearStatsCB clear_cb, void* closure, unsigned int* sub_id,
                         bool enabled);
    // Removes a module. Returns 0, or SYS_ERROR_EINVAL for an id not subscribed (a caller error:
    // the debug build asserts). Once it returns, no thread is inside or will enter the module's
    // callbacks (the walk holds the same mutex), unless the caller is itself that module's
    // callback.
    static int unsubscribe(unsigned int sub_id);

    // Hold the manager still across several calls (vorn_global_lock_r). Balanced calls, same
    // thread. Fatal on a mutex error in the debug build.
    static void lock() VORN_ACQUIRE(vorn_global_lock_r);
    static void unlock() VORN_RELEASE(vorn_global_lock_r);

    // Interface of a module object: what a StatsClient forwards to.
    class VORN_API StatsVirtualCB {
    public:
        virtual void on_print_stats(std::ostream& os, sys_time_t now, int delta) = 0;
        virtual void on_clear_stats(sys_time_t now) = 0;
        virtual ~StatsVirtualCB() = default;
    };

    // Binds one subscription to two member functions of one object. Owned by that object and
    // used from the threads that construct and destroy it.
    template <class Type>
    class StatCB {
    public:
        typedef void (Type::*PrintMember)(std::ostream&, sys_time_t, int);
        typedef void (Type::*ClearMember)(sys_time_t);

        explicit StatCB(Type* obj) : object(obj) { VORN_ASSERT(obj != nullptr); }
        ~StatCB() { clear(); }

        // (Re)subscribes the object. Returns the manager's result; on failure nothing is bound.
        int subscribe(const std::string& module, PrintMember print, ClearMember clr, bool enabled) {
            if (sub_id != NO_SUB_ID) clear();
            // Bound before subscribing: a report on another thread may call at once.
            print_cb = print;
            clear_cb = clr;
            int rc = StatsManager::subscribe(module, &StatCB::on_print, &StatCB::on_clear, this,
                                             &sub_id, enabled);
            if (rc != 0) {
                sub_id = NO_SUB_ID;
                print_cb = nullptr;
                clear_cb = nullptr;
            }
            return rc;
        }
        // Unsubscribes; after it returns no callback runs (see unsubscribe). Idempotent.
        void clear() {
            if (sub_id == NO_SUB_ID) return;
            VORN_ASSERT(print_cb != nullptr && clear_cb != nullptr);
            StatsManager::unsubscribe(sub_id);
            sub_id = NO_SUB_ID;
            print_cb = nullptr;
            clear_cb = nullptr;
        }
        bool subscribed() const { return sub_id != NO_SUB_ID; }
        unsigned int id() const { return sub_id; }

        static void on_print(unsigned int id, std::ostream& os, sys_time_t now, int delta,
                             void* closure) {
            StatCB* cb = static_cast<StatCB*>(closure);
            VORN_ASSERT(id == cb->sub_id && cb->object != nullptr && cb->print_cb != nullptr);
            (void)id;
            (cb->object->*(cb->print_cb))(os, now, delta);
        }
        static void on_clear(unsigned int id, sys_time_t now, void* closure) {
            StatCB* cb = static_cast<StatCB*>(closure);
            VORN_ASSERT(id == cb->sub_id && cb->object != nullptr && cb->clear_cb != nullptr);
            (void)id;
            (cb->object->*(cb->clear_cb))(now);
        }

        StatCB(const StatCB&) = delete;
        StatCB& operator=(const StatCB&) = delete;

    private:
        unsigned int sub_id = NO_SUB_ID;
        Type* object;
        PrintMember print_cb = nullptr;
        ClearMember clear_cb = nullptr;
    };
};

// Base of an object that reports statistics as a module.
//
// Registration is two-phase so that a report on another thread never reaches an object that is
// not fully built or already partly destroyed (its virtual operations would belong to a base):
// the derived class calls stats_register() as the last step of its constructor and
// stats_unregister() as the first step of its destructor. The base destructor unregisters as a
// last resort. Both may be called from any thread; they take vorn_global_lock_r.
class VORN_API StatsClient : public StatsManager::StatsVirtualCB {
public:
    // Remembers the module name and whether it starts enabled; registers nothing yet.
    StatsClient(const std::string& name, bool enabled);
    ~StatsClient() override;

    // Registers the module (again, after an unregister). A failed registration is ignored: the
    // object then gets no callbacks. Returns the manager's result.
    int stats_register();
    // Unregisters; when it returns no callback of this object is running on another thread.
    void stats_unregister();
    bool stats_registered() const { return statsclient_cb.subscribed(); }
    const std::string& stats_module_name() const { return stats_name; }

    StatsClient(const StatsClient&) = delete;
    StatsClient& operator=(const StatsClient&) = delete;

private:
    void call_print(std::ostream& os, sys_time_t now, int delta) { on_print_stats(os, now, delta); }
    void call_clear(sys_time_t now) { on_clear_stats(now); }

    StatsManager::StatCB<StatsClient> statsclient_cb;
    std::string stats_name;
    bool stats_enabled;
};

// Discards the manager's state (closing a report file) when no module is registered, so that a
// test starts from the defaults. Returns false, keeping everything, while modules remain.
// Takes vorn_global_lock_r. Library-internal.
bool cleanup_stats_manager();

}  // namespace KVR

#endif
