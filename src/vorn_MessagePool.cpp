// The pool of the reader's message storage (see MessagePool.h).
#include "vorn/private/MessagePool.h"

#include "vorn/detail/Lock.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ForkLocks.h"
#include "vorn/sys/memory.h"
#include "vorn/sys/mutex.h"
#include "vorn/sys/time.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define VORN_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_POOL_ASAN 1
#endif
#endif
#if defined(VORN_POOL_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define VORN_POOL_POISON(p, n)   ASAN_POISON_MEMORY_REGION((p), (n))
#define VORN_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define VORN_POOL_POISON(p, n)   ((void)(p), (void)(n))
#define VORN_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace KVR {
namespace detail {

namespace {

using Limits = MessagePoolLimits;

// The size classes, in one table: 16-byte steps to 512, 64-byte steps to 4096, 512-byte steps to
// MAX_BLOCK, so that a block wastes at most an eighth above 512 bytes. Every size is a multiple of
// 16, so the class of n is looked up by (n + 15) / 16.
struct ClassStep {
    size_t step;
    size_t up_to;
};
constexpr ClassStep CLASS_STEPS[] = {{16, 512}, {64, 4096}, {512, Limits::MAX_BLOCK}};

constexpr size_t count_classes() {
    size_t n = 0;
    size_t size = 0;
    for (const ClassStep& st : CLASS_STEPS)
        for (; size < st.up_to; size += st.step) ++n;
    return n;
}
constexpr size_t CLASS_COUNT = count_classes();
static_assert(CLASS_COUNT <= 255, "a class fits a byte");

struct ClassTable {
    uint32_t size[CLASS_COUNT];                         // by class
    uint64_t divides[CLASS_COUNT];                      // see starts_block
    uint8_t of_sixteenths[Limits::MAX_BLOCK / 16 + 1];  // class by (n + 15) / 16
};

constexpr ClassTable make_class_table() {
    ClassTable t{};
    size_t c = 0;
    size_t size = 0;
    for (const ClassStep& st : CLASS_STEPS)
        while (size < st.up_to) {
            size += st.step;
            t.size[c] = static_cast<uint32_t>(size);
            t.divides[c++] = UINT64_MAX / size + 1;
        }
    c = 0;
    for (size_t i = 0; i <= Limits::MAX_BLOCK / 16; ++i) {
        while (t.size[c] < i * 16) ++c;
        t.of_sixteenths[i] = static_cast<uint8_t>(c);
    }
    return t;
}
constexpr ClassTable CLASSES = make_class_table();
static_assert(CLASSES.size[0] == 16 && CLASSES.size[CLASS_COUNT - 1] == Limits::MAX_BLOCK,
              "the classes span the pool's blocks");

// n at most MAX_BLOCK.
inline size_t class_of(size_t n) { return CLASSES.of_sixteenths[(n + 15) / 16]; }

// Whether an offset in a slab of class c is a multiple of the class's size: a multiplication, not
// a division, on every free (exact for every 32-bit offset).
inline bool starts_block(uint32_t offset, size_t c) {
    return uint64_t(offset) * CLASSES.divides[c] <= CLASSES.divides[c] - 1;
}

// The pool's chunks by address: for each CHUNK-sized cell of the user address space, the number
// of the chunk there plus one, 0 for none. Set under the pool's lock before any block of the chunk
// is handed out (a thread freeing a pooled block got it through a lock that orders it after that)
// and never cleared. Relaxed: a reader that sees 0 holds no block of that chunk.
constexpr unsigned CELL_SHIFT = 26;
static_assert(size_t(1) << CELL_SHIFT == Limits::CHUNK, "a cell is a chunk");
constexpr size_t CELLS = size_t(1) << (47 - CELL_SHIFT);
constexpr size_t SLABS_PER_CHUNK = Limits::CHUNK / Limits::SLAB;
constexpr size_t MAX_CHUNKS = Limits::RESERVE / Limits::CHUNK;
constexpr size_t MAX_SLABS = Limits::RESERVE / Limits::SLAB;
static_assert(MAX_CHUNKS < 255, "chunk numbers fit a byte");
std::atomic<uint8_t> g_chunk_of[CELLS];

constexpr uint32_t NO_SLAB = UINT32_MAX;

// A slab's record. All zero is a slab never used. Links are slab numbers plus one, 0 for none.
struct Slab {
    uint32_t block;      // block size; 0 while the slab is empty
    uint32_t live;       // blocks handed out
    uint32_t bump;       // offset of the first block never handed out
    uint32_t free_head;  // offset + 1 of the first freed block, 0 when none
    uint32_t prev;       // neighbours in the one list the slab is on, if any
    uint32_t next;
    uint8_t cls;   // its class while it holds blocks
    uint8_t list;  // which list it is on (SlabList::Kind)
};
// Every record the reservation can hold, in static storage: nothing on the free path allocates.
Slab g_slabs[MAX_SLABS];

// A list of slabs linked through their records: the slabs of a class with room, the emptied
// slabs whose pages are kept (oldest first), and those whose pages went back.
struct SlabList {
    enum Kind : uint8_t { NONE = 0, ROOM, KEPT, DISCARDED };
    uint32_t head = 0;
    uint32_t tail = 0;
    uint32_t count = 0;

    void push_front(Slab* slabs, uint32_t s, Kind kind) {
        Slab& sl = slabs[s];
        sl.prev = 0;
        sl.next = head;
        if (head != 0)
            slabs[head - 1].prev = s + 1;
        else
            tail = s + 1;
        head = s + 1;
        sl.list = kind;
        ++count;
    }
    void push_back(Slab* slabs, uint32_t s, Kind kind) {
        if (tail == 0) {
            push_front(slabs, s, kind);
            return;
        }
        Slab& sl = slabs[s];
        sl.next = 0;
        sl.prev = tail;
        slabs[tail - 1].next = s + 1;
        tail = s + 1;
        sl.list = kind;
        ++count;
    }
    void erase(Slab* slabs, uint32_t s) {
        Slab& sl = slabs[s];
        if (sl.prev != 0)
            slabs[sl.prev - 1].next = sl.next;
        else
            head = sl.next;
        if (sl.next != 0)
            slabs[sl.next - 1].prev = sl.prev;
        else
            tail = sl.prev;
        sl.prev = sl.next = 0;
        sl.list = NONE;
        --count;
    }
    // The first or last slab, taken off the list; NO_SLAB when empty.
    uint32_t pop_front(Slab* slabs) { return take(slabs, head); }
    uint32_t pop_back(Slab* slabs) { return take(slabs, tail); }

private:
    uint32_t take(Slab* slabs, uint32_t end) {
        if (end == 0) return NO_SLAB;
        erase(slabs, end - 1);
        return end - 1;
    }
};

// A freed block holds its free-list link (offset + 1 of the next, 0 for none) at 0 and the
// pool's key at KEY_AT: a block freed again finds the key and is looked for in its slab's list.
constexpr size_t KEY_AT = 8;
static_assert(KEY_AT + sizeof(uint64_t) <= 16, "the smallest block holds link and key");

// Reads of a freed block's link and key, which ASan has poisoned.
#if defined(VORN_POOL_ASAN)
#define VORN_POOL_NO_ASAN __attribute__((no_sanitize("address")))
#else
#define VORN_POOL_NO_ASAN
#endif
VORN_POOL_NO_ASAN uint32_t read_link(const unsigned char* block) {
    uint32_t v;
    std::memcpy(&v, block, sizeof v);
    return v;
}
VORN_POOL_NO_ASAN uint64_t read_key(const unsigned char* block) {
    uint64_t v;
    std::memcpy(&v, block + KEY_AT, sizeof v);
    return v;
}

thread_local unsigned t_scope_depth = 0;
// Blocks the heap served inside a scope that the pool could not hold (any thread).
std::atomic<uint64_t> g_heap_blocks{0};
// Their count at the last release_heap_memory.
std::atomic<uint64_t> g_heap_blocks_released{0};

// While the pool cannot hold a block of a class it closes that class's gate: its allocations go
// to the heap without the pool's lock, and one in LOOK_EVERY of the heap's blocks looks at the
// clock for the reservation's retry.
constexpr uint64_t LOOK_EVERY = 256;
constexpr size_t GATE_WORDS = (CLASS_COUNT + 63) / 64;
constexpr int64_t NEVER = INT64_MAX;

int64_t now_us() {
    const MessagePoolSeams& seams = message_pool_seams();
    if (seams.now_us != nullptr) return seams.now_us();
    return static_cast<int64_t>(clock_type::current().value());
}

// Ends the process for a free the pool cannot take; the line says which and where.
[[noreturn]] void bad_free(bool twice, const void* p, size_t block) {
    char line[200];
    if (twice)
        std::snprintf(line, sizeof line,
                      "vorn message pool: double free of %p (block of %zu bytes)", p, block);
    else
        std::snprintf(line, sizeof line,
                      "vorn message pool: invalid free of %p: not a live block's start (slab of "
                      "%zu-byte blocks; 0: empty)",
                      p, block);
    sys_panic(line);
}

class Pool {
public:
    // A block of class c, or null when the pool cannot hold one now. While the class's gate is
    // closed, null without the lock, except on a look at the retry (see LOOK_EVERY) once it is due.
    void* take(size_t c) {
        const uint64_t bit = uint64_t(1) << (c % 64);
        std::atomic<uint64_t>& gate = m_closed[c / 64];
        const bool retry = (gate.load(std::memory_order_relaxed) & bit) != 0;
        if (retry && (g_heap_blocks.load(std::memory_order_relaxed) % LOOK_EVERY != 0 ||
                      now_us() < m_retry_at.load(std::memory_order_relaxed)))
            return nullptr;
        ScopedLock<Lock> lk(m_lock);
        SlabList& room = m_with_room[c];
        const uint32_t s = room.head != 0 ? room.head - 1 : fresh_slab(c, retry);
        if (s == NO_SLAB) {
            m_retry_at.store(m_refused ? m_refused_at + Limits::RETRY_US : NEVER,
                             std::memory_order_relaxed);
            gate.fetch_or(bit, std::memory_order_relaxed);
            return nullptr;
        }
        if (retry) gate.fetch_and(~bit, std::memory_order_relaxed);
        Slab& sl = m_slabs[s];
        unsigned char* p;
        if (sl.free_head != 0) {
            p = slab_at(s) + (sl.free_head - 1);
            sl.free_head = read_link(p);
        } else {
            p = slab_at(s) + sl.bump;
            sl.bump += sl.block;
        }
        VORN_POOL_UNPOISON(p, sl.block);
        // A kept slab holds the keys of its blocks' earlier lives: a live block holds none.
        std::memset(p + KEY_AT, 0, sizeof(uint64_t));
        ++sl.live;
        ++m_live_blocks;
        m_live_bytes += sl.block;
        ++m_allocations;
        if (sl.free_head == 0 && size_t(sl.bump) + sl.block > Limits::SLAB) room.erase(m_slabs, s);
        return p;
    }

    // A pointer into a chunk that pool_owns has found (chunk_no is that chunk's number); ends the
    // process when it is not a live block's start or was freed already.
    void give(void* ptr, unsigned chunk_no) {
        ScopedLock<Lock> lk(m_lock);
        auto* p = static_cast<unsigned char*>(ptr);
        const size_t off = static_cast<size_t>(p - m_chunks[chunk_no]);
        const uint32_t s = static_cast<uint32_t>(chunk_no * SLABS_PER_CHUNK + off / Limits::SLAB);
        const uint32_t in_slab = static_cast<uint32_t>(off % Limits::SLAB);
        Slab& sl = m_slabs[s];
        // An empty slab's bump is 0: no pointer into it passes.
        if (in_slab >= sl.bump || !starts_block(in_slab, sl.cls)) bad_free(false, p, sl.block);
        if (read_key(p) == m_key && on_free_list(s, in_slab)) bad_free(true, p, sl.block);
        std::memcpy(p, &sl.free_head, sizeof sl.free_head);
        std::memcpy(p + KEY_AT, &m_key, sizeof m_key);
        VORN_POOL_POISON(p, sl.block);
        sl.free_head = in_slab + 1;
        --sl.live;
        --m_live_blocks;
        m_live_bytes -= sl.block;
        if (sl.live == 0) {
            if (sl.list == SlabList::ROOM) m_with_room[sl.cls].erase(m_slabs, s);
            empty_slab(s);
            open_gates();  // an empty slab serves any class
        } else if (sl.list != SlabList::ROOM) {
            m_with_room[sl.cls].push_front(m_slabs, s, SlabList::ROOM);
            const uint64_t bit = uint64_t(1) << (sl.cls % 64);
            if ((m_closed[sl.cls / 64].load(std::memory_order_relaxed) & bit) != 0)
                m_closed[sl.cls / 64].fetch_and(~bit, std::memory_order_relaxed);
        }
    }

    MessagePoolStats stats() {
        ScopedLock<Lock> lk(m_lock);
        MessagePoolStats st{};
        st.reserved = m_chunk_count != 0;
        st.chunks = m_chunk_count;
        st.slabs_kept = m_kept.count;
        st.slabs_touched = m_slab_count;
        for (uint32_t s = 0; s < m_slab_count; ++s)
            if (m_slabs[s].live > 0) ++st.slabs_in_use;
        st.live_blocks = m_live_blocks;
        st.live_bytes = m_live_bytes;
        st.allocations = m_allocations;
        st.discards = m_discards;
        st.heap_blocks = g_heap_blocks.load(std::memory_order_relaxed);
        return st;
    }

    Pool() : m_slabs(g_slabs), m_key(0x9e3779b97f4a7c15u ^ reinterpret_cast<uintptr_t>(this)) {
        // Under valgrind every gate stays closed: the tool sees each block as a heap block.
        if (sys_under_valgrind()) {
            m_retry_at.store(NEVER, std::memory_order_relaxed);
            for (std::atomic<uint64_t>& g : m_closed) g.store(~uint64_t(0));
        }
    }

private:
    unsigned char* slab_at(uint32_t s) VORN_REQUIRES(m_lock) {
        return m_chunks[s / SLABS_PER_CHUNK] + size_t(s % SLABS_PER_CHUNK) * Limits::SLAB;
    }

    // Whether the block at in_slab is on slab s's free list: a walk of at most the slab's blocks,
    // made only for a block that holds the key.
    bool on_free_list(uint32_t s, uint32_t in_slab) VORN_REQUIRES(m_lock) {
        const unsigned char* slab = slab_at(s);
        for (uint32_t f = m_slabs[s].free_head; f != 0; f = read_link(slab + (f - 1)))
            if (f - 1 == in_slab) return true;
        return false;
    }

    // An empty slab for class c, put in its list: a kept one, a discarded one, or the next of the
    // reservation (a chunk reserved first when it starts one). After the OS refused either, it is
    // asked again only when retry, so not for every slab. NO_SLAB when none.
    uint32_t fresh_slab(size_t c, bool retry) VORN_REQUIRES(m_lock) {
        uint32_t s = m_kept.pop_back(m_slabs);
        if (s == NO_SLAB) s = m_discarded.pop_front(m_slabs);
        if (s == NO_SLAB) {
            s = m_slab_count;
            if (s >= max_slabs() || (m_refused && !retry)) return NO_SLAB;
            if ((s == m_chunk_count * SLABS_PER_CHUNK && !add_chunk()) ||
                !sys_commit_pages(slab_at(s), Limits::SLAB)) {
                m_refused = true;
                m_refused_at = now_us();
                return NO_SLAB;
            }
            m_refused = false;
            VORN_POOL_POISON(slab_at(s), Limits::SLAB);
            ++m_slab_count;
        }
        Slab& sl = m_slabs[s];
        sl.block = CLASSES.size[c];
        sl.cls = static_cast<uint8_t>(c);
        sl.live = sl.bump = sl.free_head = 0;
        m_with_room[c].push_front(m_slabs, s, SlabList::ROOM);
        return s;
    }

    void empty_slab(uint32_t s) VORN_REQUIRES(m_lock) {
        Slab& sl = m_slabs[s];
        sl.block = 0;
        sl.bump = 0;
        sl.free_head = 0;
        m_kept.push_back(m_slabs, s, SlabList::KEPT);
        if (m_kept.count <= Limits::KEEP_EMPTY) return;
        // The oldest kept slab goes: its pages are the ones least likely to be in a cache.
        const uint32_t gone = m_kept.pop_front(m_slabs);
        sys_discard_pages(slab_at(gone), Limits::SLAB);
        m_discarded.push_front(m_slabs, gone, SlabList::DISCARDED);
        ++m_discards;
    }

    size_t max_slabs() const {
        const size_t limit = message_pool_seams().reserve_bytes;
        return (limit != 0 && limit < Limits::RESERVE ? limit : Limits::RESERVE) / Limits::SLAB;
    }

    void open_gates() {
        for (std::atomic<uint64_t>& g : m_closed)
            if (g.load(std::memory_order_relaxed) != 0) g.store(0, std::memory_order_relaxed);
    }

    // Reserves the next chunk, aligned to its size so that its cell names it; false when refused.
    bool add_chunk() VORN_REQUIRES(m_lock) {
        const MessagePoolSeams& seams = message_pool_seams();
        auto* chunk = static_cast<unsigned char*>(
            seams.reserve != nullptr ? seams.reserve(Limits::CHUNK)
                                     : sys_reserve_aligned_pages(Limits::CHUNK, Limits::CHUNK));
        const uintptr_t a = reinterpret_cast<uintptr_t>(chunk);
        if (chunk == nullptr || (a & (Limits::CHUNK - 1)) != 0 || (a >> CELL_SHIFT) >= CELLS) {
            // Refused, or beyond the cells: the pool stays as it is.
            if (chunk != nullptr && seams.reserve == nullptr)
                sys_release_pages(chunk, Limits::CHUNK);
            return false;
        }
#if defined(VORN_POOL_ASAN)
        // Pooled blocks hold heap pointers (a message's long key): the leak checker looks there.
        __lsan_register_root_region(chunk, Limits::CHUNK);
#endif
        m_chunks[m_chunk_count++] = chunk;
        g_chunk_of[a >> CELL_SHIFT].store(static_cast<uint8_t>(m_chunk_count),
                                          std::memory_order_release);
        return true;
    }

    ForkSafeLock m_lock{ForkRank::LEAF, "message pool"};
    Slab* const m_slabs VORN_PT_GUARDED_BY(m_lock);
    SlabList m_with_room[CLASS_COUNT] VORN_GUARDED_BY(m_lock);
    SlabList m_kept VORN_GUARDED_BY(m_lock);       // empty, pages kept, oldest first
    SlabList m_discarded VORN_GUARDED_BY(m_lock);  // empty, pages given back
    uint32_t m_slab_count VORN_GUARDED_BY(m_lock) = 0;
    size_t m_live_blocks VORN_GUARDED_BY(m_lock) = 0;
    size_t m_live_bytes VORN_GUARDED_BY(m_lock) = 0;
    uint64_t m_allocations VORN_GUARDED_BY(m_lock) = 0;
    uint64_t m_discards VORN_GUARDED_BY(m_lock) = 0;
    unsigned char* m_chunks[MAX_CHUNKS] VORN_GUARDED_BY(m_lock) = {};  // by number
    size_t m_chunk_count VORN_GUARDED_BY(m_lock) = 0;
    bool m_refused VORN_GUARDED_BY(m_lock) = false;
    int64_t m_refused_at VORN_GUARDED_BY(m_lock) = 0;
    const uint64_t m_key;
    // The gates by class, a bit each (see LOOK_EVERY): closed under the lock when no block of the
    // class could be had, opened under it when room comes back or a chunk is reserved; read
    // without it.
    std::atomic<uint64_t> m_closed[GATE_WORDS] = {};
    std::atomic<int64_t> m_retry_at{0};  // when a closed gate looks again (NEVER: only on room)
};

// Never destroyed: blocks may be freed, and taken, by any static destructor.
Pool& pool() {
    alignas(Pool) static unsigned char storage[sizeof(Pool)];
    static Pool* const p = new (storage) Pool();
    return *p;
}
// Made at load: a fork while another thread is inside the first call's construction would leave
// the child waiting on its guard for ever.
[[maybe_unused]] const bool s_pool_made = (pool(), true);

}  // namespace

MessagePoolScope::MessagePoolScope() { ++t_scope_depth; }
MessagePoolScope::~MessagePoolScope() { --t_scope_depth; }

void* pooled_alloc(size_t n) {
    if (t_scope_depth != 0 && n <= Limits::MAX_BLOCK) {
        void* p = pool().take(class_of(n));
        if (p != nullptr) return p;
        g_heap_blocks.fetch_add(1, std::memory_order_relaxed);
    }
    return ::operator new(n != 0 ? n : 1);
}

namespace {
// The number of p's chunk plus one; 0 when p is not the pool's.
unsigned chunk_of(const void* p) noexcept {
    const uintptr_t cell = reinterpret_cast<uintptr_t>(p) >> CELL_SHIFT;
    return cell < CELLS ? g_chunk_of[cell].load(std::memory_order_relaxed) : 0;
}
}  // namespace

bool pool_owns(const void* p) noexcept { return chunk_of(p) != 0; }

void pooled_free(void* p) noexcept {
    if (p == nullptr) return;
    const unsigned c = chunk_of(p);
    if (c != 0)
        pool().give(p, c - 1);
    else
        ::operator delete(p);
}

bool release_heap_memory() noexcept {
    const uint64_t served = g_heap_blocks.load(std::memory_order_relaxed);
    if (g_heap_blocks_released.exchange(served, std::memory_order_relaxed) == served) return false;
    sys_trim_heap();
    return true;
}

void delete_message(RT_Message* m) noexcept {
    if (m == nullptr) return;
    m->~RT_Message();
    pooled_free(m);
}

MessagePoolStats message_pool_stats() { return pool().stats(); }

MessagePoolSeams& message_pool_seams() {
    static MessagePoolSeams seams{0, nullptr, nullptr};
    return seams;
}

}  // namespace detail
}  // namespace KVR
