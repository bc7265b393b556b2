// Statistics manager: the registry of modules and the report writer.
#include "vorn/StatsManager.h"

#include "vorn/Logger.h"
#include "vorn/detail/Lock.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/fs.h"
#include "vorn/sys/mutex.h"
#include "vorn/sys/process.h"
#include "vorn/utils/ostream.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <list>
#include <memory>
#include <vector>

static const char VORN_SRC[] = "src/vorn_StatsManager";

namespace KVR {

namespace {

const char dashed_line[] = "----------------------------------------\n";
const int E_INVAL = SYS_ERROR_EINVAL;

struct SubEntry {
    uint32_t sid = StatsManager::NO_SUB_ID;
    std::string module;
    void* closure = nullptr;
    bool enabled = false;
    StatsManager::OnPrintStatsCB print_cb = nullptr;
    StatsManager::OnClearStatsCB clear_cb = nullptr;
};

typedef std::list<SubEntry> SubList;

struct StatsManagerImpl {
    StatsManagerImpl()
        : pid(static_cast<uint32_t>(sys_getpid())),
          last_time(sys_time(nullptr)),
          next_cb_it(subs.end()) {
        char buf[64];
        std::snprintf(buf, sizeof(buf), "?%iunknown%i?", static_cast<int>(pid),
                      static_cast<int32_t>(last_time));
        app_name = buf;
    }

    std::string app_name;
    std::string file_name;
    uint32_t pid;
    std::ostream* stat_file = &std::cout;
    std::unique_ptr<std::ofstream> file;
    bool file_opened = false;
    bool in_print_stats = false;
    sys_time_t last_time;
    SubList subs;
    std::vector<SubList::iterator> subs_by_id;  // end() marks a free id
    std::vector<int> free_ids;
    SubList::iterator next_cb_it;
    // A walk (report or clear) is running: the record must outlive it even if a callback
    // unsubscribes the last module.
    bool walking = false;
    // An unsubscribe or close during the walk found the record idle: discard it afterwards.
    bool discard_pending = false;
};

StatsManagerImpl* s_impl VORN_GUARDED_BY(vorn_global_lock_r) = nullptr;

StatsManagerImpl& getStatsManagerImpl() VORN_REQUIRES(vorn_global_lock_r) {
    if (s_impl == nullptr) s_impl = new StatsManagerImpl();
    return *s_impl;
}

// Discards an idle record (no module, no file); during a walk, once the walk has ended.
void discard_if_idle() VORN_REQUIRES(vorn_global_lock_r) {
    if (s_impl == nullptr || !s_impl->subs.empty() || s_impl->file_opened) return;
    if (s_impl->walking) {
        s_impl->discard_pending = true;
        return;
    }
    delete s_impl;
    s_impl = nullptr;
}

// After a walk: carries out a discard that a callback asked for.
void finish_walk(StatsManagerImpl& m) VORN_REQUIRES(vorn_global_lock_r) {
    if (m.discard_pending) {
        m.discard_pending = false;
        discard_if_idle();
    }
}

typedef ScopedLock<pthread_mutex_t> GlobalGuard;

// Runs fn(entry) on every enabled module in list order, tolerating callbacks that unsubscribe
// any module (their own included). Returns false when a walk is already running (a report or
// clear from inside a callback), which would lose the outer walk's position.
template <class Fn>
bool walk(StatsManagerImpl& m, Fn fn) {
    if (m.walking) return false;
    struct Reset {
        StatsManagerImpl& m;
        ~Reset() {
            m.next_cb_it = m.subs.end();
            m.walking = false;
        }
    } reset{m};
    m.walking = true;
    for (SubList::iterator it = m.subs.begin(); it != m.subs.end();) {
        if (!it->enabled) {
            ++it;
            continue;
        }
        m.next_cb_it = std::next(it);
        fn(*it);  // may erase *it: only next_cb_it is used afterwards
        it = m.next_cb_it;
        m.next_cb_it = m.subs.end();
    }
    return true;
}

// A report or clear asked for from inside a module callback would lose the running walk's
// place (and, for the file, its write position): refused. Caller holds vorn_global_lock_r.
bool nested_walk(const StatsManagerImpl& m, const char* op) VORN_REQUIRES(vorn_global_lock_r) {
    if (!m.walking) return false;
    VORN_LOG(VORN_LOG_ERROR, "StatsManager::" << op << "() called from a statistics callback");
    return true;
}

}  // namespace

int StatsManager::open(const std::string& file_name) {
    GlobalGuard guard(vorn_global_lock_r);
    StatsManagerImpl& m = getStatsManagerImpl();
    if (m.file_opened) {
        VORN_LOG(VORN_LOG_ERROR, "StatsManager stats file already opened");
        return E_INVAL;
    }
    if (file_name == "stdout") return 0;
    m.file_name = file_name.empty() ? "stat/" + m.app_name + ".stat" : file_name;
    std::unique_ptr<std::ofstream> f(new std::ofstream);
    const int err = sys_ofstream_open(f.get(), m.file_name.c_str(), std::ios::out | std::ios::trunc,
                                      SYS_ERROR_EACCESS);
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR, "StatsManager open failed for " << m.file_name);
        return err;
    }
    VORN_LOG_INFO("Stat File opened: " << m.file_name);
    m.file = std::move(f);
    m.stat_file = m.file.get();
    m.file_opened = true;
    return 0;
}

int StatsManager::close() {
    GlobalGuard guard(vorn_global_lock_r);
    StatsManagerImpl& m = getStatsManagerImpl();
    if (m.file_opened && m.in_print_stats) {
        VORN_LOG(VORN_LOG_ERROR, "StatsManager::close() currently printing stats");
        return E_INVAL;
    }
    if (m.file_opened) {
        m.stat_file = &std::cout;
        m.file.reset();
        m.file_opened = false;
    }
    discard_if_idle();
    return 0;
}

int StatsManager::set_application_name(const std::string& name) {
    GlobalGuard guard(vorn_global_lock_r);
    getStatsManagerImpl().app_name = name;
    return 0;
}

int StatsManager::print_stats(sys_time_t now) {
    GlobalGuard guard(vorn_global_lock_r);
    StatsManagerImpl& m = getStatsManagerImpl();
    if (nested_walk(m, "print_stats")) return E_INVAL;
    if (m.file_opened) {
        m.file->clear();
        m.file->seekp(0);
    }
    return print_stats(now, *m.stat_file);
}

// Writes one report; caller holds vorn_global_lock_r and has ruled out a nested walk. Kept apart
// from print_stats so that the in-print flag is down before finish_walk may free m.
static void write_report(StatsManagerImpl& m, sys_time_t now, std::ostream& os)
    VORN_REQUIRES(vorn_global_lock_r) {
    struct InPrint {
        bool& flag;
        ~InPrint() { flag = false; }
    } in_print{m.in_print_stats};
    m.in_print_stats = true;
    const int delta = static_cast<int32_t>(now - m.last_time);
    bool header = false;
    walk(m, [&](SubEntry& e) {
        if (!header) {
            os << m.app_name << ":" << m.pid << " Statistics - " << print_time(now)
               << "[Delta:" << delta << "]\n"
               << dashed_line;
            header = true;
        }
        os << "Module: " << e.module << "\n";
        e.print_cb(e.sid, os, now, delta, e.closure);
        os << dashed_line;
    });
    if (header) os << "   ----- Anything after this line is junk!! ----- " << std::endl;
    m.last_time = now;
}

int StatsManager::print_stats(sys_time_t now, std::ostream& os) {
    GlobalGuard guard(vorn_global_lock_r);
    StatsManagerImpl& m = getStatsManagerImpl();
    if (nested_walk(m, "print_stats")) return E_INVAL;
    write_report(m, now, os);
    finish_walk(m);  // a callback may have removed the last module
    return 0;
}

int StatsManager::clear_stats() {
    GlobalGuard guard(vorn_global_lock_r);
    StatsManagerImpl& m = getStatsManagerImpl();
    if (nested_walk(m, "clear_stats")) return E_INVAL;
    m.last_time = sys_time(nullptr);
    const sys_time_t now = m.last_time;
    walk(m, [&](SubEntry& e) { e.clear_cb(e.sid, now, e.closure); });
    finish_walk(m);
    return 0;
}

static int set_enabled(const std::string& module, bool on) {
    GlobalGuard guard(vorn_global_lock_r);
    StatsManagerImpl& m = getStatsManagerImpl();
    int rc = -1;
    for (SubEntry& e : m.subs)
        if (module == "ALL" || e.module == module) {
            e.enabled = on;
            rc = 0;
        }
    return rc;
}

int StatsManager::enable(const std::string& module) { return set_enabled(module, true); }

int StatsManager::disable(const std::string& module) { return set_enabled(module, false); }

void StatsManager::print_modules_to_log() {
    GlobalGuard guard(vorn_global_lock_r);
    for (const SubEntry& e : getStatsManagerImpl().subs)
        VORN_LOG_INFO("Stats Module:" << e.module << " Enabled: " << (e.enabled ? "1" : "0"));
}

std::string StatsManager::get_filename() {
    GlobalGuard guard(vorn_global_lock_r);
    StatsManagerImpl& m = getStatsManagerImpl();
    return m.file_opened ? m.file_name : std::string("stdout");
}

int StatsManager::subscribe(const std::string& module, OnPrintStatsCB print_cb,
                            OnClearStatsCB clear_cb, void* closure, unsigned int* sub_id,
                            bool enabled) {
    GlobalGuard guard(vorn_global_lock_r);
    StatsManagerImpl& m = getStatsManagerImpl();
    SubEntry e;
    e.module = module;
    e.closure = closure;
    e.enabled = enabled;
    e.print_cb = print_cb;
    e.clear_cb = clear_cb;
    SubList::iterator it = m.subs.insert(m.subs.end(), e);
    uint32_t id;
    if (!m.free_ids.empty()) {
        id = static_cast<uint32_t>(m.free_ids.back());
        m.free_ids.pop_back();
        VORN_ASSERT(m.subs_by_id[id] == m.subs.end());
        m.subs_by_id[id] = it;
    } else {
        id = static_cast<uint32_t>(m.subs_by_id.size());
        m.subs_by_id.push_back(it);
    }
    it->sid = id;
    if (sub_id) *sub_id = id;
    return 0;
}

int StatsManager::unsubscribe(unsigned int sub_id) {
    GlobalGuard guard(vorn_global_lock_r);
    StatsManagerImpl& m = getStatsManagerImpl();
    // A caller error: the debug build stops here, the release build refuses it.
    VORN_ASSERT(sub_id < m.subs_by_id.size());
    VORN_ASSERT(sub_id >= m.subs_by_id.size() || m.subs_by_id[sub_id] != m.subs.end());
    if (sub_id >= m.subs_by_id.size() || m.subs_by_id[sub_id] == m.subs.end()) return E_INVAL;
    SubList::iterator it = m.subs_by_id[sub_id];
    if (it == m.next_cb_it) ++m.next_cb_it;
    m.subs.erase(it);
    m.subs_by_id[sub_id] = m.subs.end();
    m.free_ids.push_back(static_cast<int>(sub_id));
    discard_if_idle();
    return 0;
}

void StatsManager::lock() VORN_NO_THREAD_SAFETY_ANALYSIS {
    VORN_MUTEX_CHECK(sys_mutex_lock(&vorn_global_lock_r), VORN_SRC);
}

void StatsManager::unlock() VORN_NO_THREAD_SAFETY_ANALYSIS {
    VORN_MUTEX_CHECK(sys_mutex_unlock(&vorn_global_lock_r), VORN_SRC);
}

bool cleanup_stats_manager() {
    GlobalGuard guard(vorn_global_lock_r);
    if (s_impl == nullptr) return true;
    if (!s_impl->subs.empty() || s_impl->walking) return false;
    delete s_impl;  // closes a report file
    s_impl = nullptr;
    return true;
}

// --- StatsClient ---------------------------------------------------------------------------------

StatsClient::StatsClient(const std::string& name, bool enabled)
    : statsclient_cb(this), stats_name(name), stats_enabled(enabled) {}

StatsClient::~StatsClient() { statsclient_cb.clear(); }

int StatsClient::stats_register() {
    return statsclient_cb.subscribe(stats_name, &StatsClient::call_print, &StatsClient::call_clear,
                                    stats_enabled);
}

void StatsClient::stats_unregister() { statsclient_cb.clear(); }

}  // namespace KVR
