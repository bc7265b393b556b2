// The registry of process-wide locks and the fork handlers over it (see ForkLocks.h).
#include "vorn/private/ForkLocks.h"

#include "vorn/sys/process.h"
#include "vorn/sys/threading.h"

#include <atomic>
#include <cstdio>
#include <cstring>

static const char VORN_SRC[] = "src/vorn_ForkLocks";

namespace KVR {
namespace detail {

namespace {

// A slot's fields are written before its mutex pointer is published and read only after it is.
// Removal clears the pointer and frees the slot once no fork is under way, so a slot never
// changes hands while a fork reads it.
struct Entry {
    std::atomic<bool> claimed{false};
    std::atomic<sys_mutex_t*> mx{nullptr};
    const char* name = nullptr;
    ForkChildHook child = nullptr;
    void* arg = nullptr;
    ForkRank rank = ForkRank::LEAF;
    bool recursive = false;
};

Entry s_entries[FORK_LOCK_CAPACITY];
std::atomic<bool> s_installed{false};

// ThreadSanitizer keeps a lock's owner across a fork and through its re-initialisation, and would
// report the child's first use of a lock the prepare step took: its builds (tests only) fork
// without the handlers.
#if defined(__SANITIZE_THREAD__)
constexpr bool HANDLERS = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool HANDLERS = false;
#else
constexpr bool HANDLERS = true;
#endif
#else
constexpr bool HANDLERS = true;
#endif
// Set while a fork runs its handlers, from the start of the prepare step: a removal waits for it
// to clear, since the fork may hold the lock removed.
std::atomic<bool> s_in_fork{false};

// One fork at a time through the handlers; guards what follows.
sys_mutex_t s_fork_mx = VORN_SYS_MUTEX_INITIALIZER;

// A registered lock as the running fork sees it: depth is how often the forking thread held it
// before the fork; taken, whether the prepare step took it.
struct Held {
    sys_mutex_t* mx;
    const Entry* e;
    int depth;
    bool taken;
};
Held s_held[FORK_LOCK_CAPACITY];
int s_held_count = 0;

// The published entries into out, in the order fork takes them: by rank, then by slot. Returns
// how many. Insertion sort: a few dozen entries at most.
int collect(Held* out) {
    int count = 0;
    for (int i = 0; i < FORK_LOCK_CAPACITY; ++i) {
        sys_mutex_t* mx = s_entries[i].mx.load();
        if (mx == nullptr) continue;
        const Held h{mx, &s_entries[i], 0, false};
        int j = count++;
        for (; j > 0 && out[j - 1].e->rank > h.e->rank; --j) out[j] = out[j - 1];
        out[j] = h;
    }
    return count;
}

[[noreturn]] void refuse(const Entry& held, const Entry& busy) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "fork() refused: the forking thread holds the library's %s lock while another "
                  "thread holds its %s lock, which is taken before it",
                  held.name, busy.name);
    sys_panic(text);
}

void lock(sys_mutex_t* mx) { VORN_MUTEX_CHECK(sys_mutex_lock(mx), VORN_SRC); }
void unlock(sys_mutex_t* mx) { VORN_MUTEX_CHECK(sys_mutex_unlock(mx), VORN_SRC); }

// Takes every lock in s_held that the forking thread does not hold already. Those ranked before
// the highest it holds would be taken against the order: only when free, else fork is refused.
void take_all() VORN_NO_THREAD_SAFETY_ANALYSIS {
    const Entry* top = nullptr;
    for (int i = 0; i < s_held_count; ++i) {
        Held& h = s_held[i];
        h.depth = sys_mutex_caller_depth(h.mx);
        if (h.depth > 0 && (top == nullptr || h.e->rank > top->rank)) top = h.e;
    }
    for (int i = 0; i < s_held_count; ++i) {
        Held& h = s_held[i];
        if (h.depth > 0) continue;
        if (top != nullptr && h.e->rank < top->rank) {
            if (sys_mutex_trylock(h.mx) != 0) refuse(*top, *h.e);
        } else {
            lock(h.mx);
        }
        h.taken = true;
    }
}

void prepare() VORN_NO_THREAD_SAFETY_ANALYSIS {
    lock(&s_fork_mx);
    s_in_fork.store(true);
    s_held_count = collect(s_held);
    take_all();
}

void parent() VORN_NO_THREAD_SAFETY_ANALYSIS {
    for (int i = s_held_count - 1; i >= 0; --i)
        if (s_held[i].taken) unlock(s_held[i].mx);
    s_in_fork.store(false);
    unlock(&s_fork_mx);
}

// The child's only thread: every registered lock made new, those the forking thread held taken
// again as often as it held them; then the hooks. A lock registered after the prepare step looked
// (made on first use by another thread as this one forked) is made new as well, since its
// thread may have taken it before the copy.
void child() VORN_NO_THREAD_SAFETY_ANALYSIS {
    Held now[FORK_LOCK_CAPACITY];
    const int n = collect(now);
    for (int i = 0; i < n; ++i) sys_mutex_init(now[i].mx, now[i].e->recursive);
    for (int i = 0; i < s_held_count; ++i)
        for (int d = 0; d < s_held[i].depth; ++d) lock(s_held[i].mx);
    s_in_fork.store(false);
    sys_mutex_init(&s_fork_mx, 0);
    for (int i = 0; i < n; ++i)
        if (now[i].e->child != nullptr) now[i].e->child(now[i].e->arg);
}

}  // namespace

int fork_lock_add(sys_mutex_t* mx, bool recursive, ForkRank rank, const char* name,
                  ForkChildHook child_hook, void* arg) {
    VORN_ASSERT(mx != nullptr && name != nullptr);
    if (HANDLERS && !s_installed.exchange(true) && sys_atfork(&prepare, &parent, &child) != 0)
        s_installed.store(false);
    int slot = 0;
    for (bool expected = false; slot < FORK_LOCK_CAPACITY; ++slot, expected = false)
        if (s_entries[slot].claimed.compare_exchange_strong(expected, true)) break;
    VORN_ASSERT(slot < FORK_LOCK_CAPACITY);
    if (slot >= FORK_LOCK_CAPACITY) return -1;
    Entry& e = s_entries[slot];
    e.name = name;
    e.child = child_hook;
    e.arg = arg;
    e.rank = rank;
    e.recursive = recursive;
    e.mx.store(mx);
    return slot;
}

void fork_lock_remove(int slot) {
    if (slot < 0 || slot >= FORK_LOCK_CAPACITY) return;
    s_entries[slot].mx.store(nullptr);
    // A fork that saw the pointer before it was cleared may hold the lock: the caller destroys it
    // once this returns. (Either that fork's flag is seen here or the cleared pointer there.)
    while (s_in_fork.load()) sys_thread_sleep(1);
    s_entries[slot].claimed.store(false);
}

std::vector<ForkLockInfo> fork_locks() {
    Held held[FORK_LOCK_CAPACITY];
    // As a fork would: no slot changes hands meanwhile.
    lock(&s_fork_mx);
    s_in_fork.store(true);
    const int n = collect(held);
    s_in_fork.store(false);
    unlock(&s_fork_mx);
    std::vector<ForkLockInfo> out;
    for (int i = 0; i < n; ++i)
        out.push_back(
            ForkLockInfo{held[i].e->name, held[i].mx, held[i].e->recursive, held[i].e->rank});
    return out;
}

sys_mutex_t* fork_lock_find(const char* name) {
    for (const ForkLockInfo& info : fork_locks())
        if (std::strcmp(info.name, name) == 0) return info.mx;
    return nullptr;
}

}  // namespace detail
}  // namespace KVR
