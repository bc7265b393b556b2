// The pool of the reader's message storage (see MessagePool.h).
#include "vorn/private/MessagePool.h"

#include "vorn/detail/Lock.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/sys/memory.h"

#include <atomic>
#include <cstring>
#include <vector>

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

// Size classes: 16-byte steps to 512, 64-byte steps to 4096, 512-byte steps to MAX_BLOCK, so a
// block wastes at most an eighth above 512 bytes.
constexpr size_t CLASS_COUNT = 32 + 56 + 56;
static_assert(512 + 56 * 64 == 4096 && 4096 + 56 * 512 == Limits::MAX_BLOCK, "class table");

size_t class_of(size_t n) {
    if (n <= 16) return 0;
    if (n <= 512) return (n + 15) / 16 - 1;
    if (n <= 4096) return 32 + (n - 512 + 63) / 64 - 1;
    return 88 + (n - 4096 + 511) / 512 - 1;
}

size_t class_size(size_t c) {
    if (c < 32) return (c + 1) * 16;
    if (c < 88) return 512 + (c - 31) * 64;
    return 4096 + (c - 87) * 512;
}

constexpr uint32_t NONE = UINT32_MAX;

struct Slab {
    uint32_t block = 0;      // block size; 0 while the slab is empty
    uint32_t live = 0;       // blocks handed out
    uint32_t bump = 0;       // offset of the first block never handed out
    uint32_t free_head = 0;  // offset + 1 of the first freed block (its link), 0 when none
    uint32_t prev = NONE;    // neighbours in its class's list of slabs with room
    uint32_t next = NONE;
    bool listed = false;  // in that list
};

// The pool's chunks by address: for each CHUNK-sized cell of the user address space, the number
// of the chunk there plus one, 0 for none. Set under the pool's lock before any block of the chunk
// is handed out (a thread freeing a pooled block got it through a lock that orders it after that)
// and never cleared. Relaxed: a reader that sees 0 holds no block of that chunk.
constexpr unsigned CELL_SHIFT = 26;
static_assert(size_t(1) << CELL_SHIFT == Limits::CHUNK, "a cell is a chunk");
constexpr size_t CELLS = size_t(1) << (47 - CELL_SHIFT);
constexpr size_t SLABS_PER_CHUNK = Limits::CHUNK / Limits::SLAB;
constexpr size_t MAX_CHUNKS = Limits::RESERVE / Limits::CHUNK;
static_assert(MAX_CHUNKS < 255, "chunk numbers fit a byte");
std::atomic<uint8_t> g_chunk_of[CELLS];

thread_local unsigned t_scope_depth = 0;

class Pool {
public:
    // A block of class c, or null when the reservation is full or was refused.
    void* take(size_t c) {
        ScopedLock<Lock> lk(m_lock);
        uint32_t s = m_with_room[c];
        if (s == NONE) {
            s = fresh_slab(c);
            if (s == NONE) return nullptr;
        }
        Slab& sl = m_slabs[s];
        unsigned char* slab = slab_at(s);
        unsigned char* p;
        if (sl.free_head != 0) {
            p = slab + (sl.free_head - 1);
            VORN_POOL_UNPOISON(p, sl.block);
            uint32_t next;
            std::memcpy(&next, p, sizeof next);
            sl.free_head = next;
        } else {
            p = slab + sl.bump;
            VORN_POOL_UNPOISON(p, sl.block);
            sl.bump += sl.block;
        }
        ++sl.live;
        ++m_live_blocks;
        m_live_bytes += sl.block;
        ++m_allocations;
        if (sl.free_head == 0 && size_t(sl.bump) + sl.block > Limits::SLAB) unlist(s, c);
        return p;
    }

    // A block of a chunk that pool_owns has found (chunk_no is that chunk's number).
    void give(void* ptr, unsigned chunk_no) {
        ScopedLock<Lock> lk(m_lock);
        const size_t off =
            static_cast<size_t>(static_cast<unsigned char*>(ptr) - m_chunks[chunk_no]);
        const uint32_t s = static_cast<uint32_t>(chunk_no * SLABS_PER_CHUNK + off / Limits::SLAB);
        const uint32_t in_slab = static_cast<uint32_t>(off % Limits::SLAB);
        Slab& sl = m_slabs[s];
        VORN_ASSERT(sl.live > 0 && in_slab % 16 == 0);
        std::memcpy(ptr, &sl.free_head, sizeof sl.free_head);
        VORN_POOL_POISON(ptr, sl.block);
        sl.free_head = in_slab + 1;
        --sl.live;
        --m_live_blocks;
        m_live_bytes -= sl.block;
        const size_t c = class_of(sl.block);
        if (sl.live == 0) {
            if (sl.listed) unlist(s, c);
            empty_slab(s);
        } else if (!sl.listed) {
            relist(s, c);
        }
    }

    MessagePoolStats stats() {
        ScopedLock<Lock> lk(m_lock);
        MessagePoolStats st{};
        st.reserved = m_chunk_count != 0;
        st.chunks = m_chunk_count;
        st.slabs_kept = m_kept.size();
        st.slabs_touched = m_slabs.size();
        for (const Slab& sl : m_slabs)
            if (sl.live > 0) ++st.slabs_in_use;
        st.live_blocks = m_live_blocks;
        st.live_bytes = m_live_bytes;
        st.allocations = m_allocations;
        st.discards = m_discards;
        return st;
    }

private:
    unsigned char* slab_at(uint32_t s) VORN_REQUIRES(m_lock) {
        return m_chunks[s / SLABS_PER_CHUNK] + size_t(s % SLABS_PER_CHUNK) * Limits::SLAB;
    }

    // An empty slab for class c, put in its list: a kept one, a discarded one, or the next of the
    // reservation. NONE when none is left.
    uint32_t fresh_slab(size_t c) VORN_REQUIRES(m_lock) {
        uint32_t s;
        if (!m_kept.empty()) {
            s = m_kept.back();
            m_kept.pop_back();
        } else if (!m_discarded.empty()) {
            s = m_discarded.back();
            m_discarded.pop_back();
        } else {
            s = static_cast<uint32_t>(m_slabs.size());
            if (s >= max_slabs()) return NONE;
            if (s == m_chunk_count * SLABS_PER_CHUNK && !add_chunk()) return NONE;
            unsigned char* slab = slab_at(s);
            if (!sys_commit_pages(slab, Limits::SLAB)) return NONE;
            VORN_POOL_POISON(slab, Limits::SLAB);
            m_slabs.emplace_back();
        }
        Slab& sl = m_slabs[s];
        sl = Slab();
        sl.block = static_cast<uint32_t>(class_size(c));
        relist(s, c);
        return s;
    }

    void empty_slab(uint32_t s) VORN_REQUIRES(m_lock) {
        Slab& sl = m_slabs[s];
        sl.block = 0;
        sl.bump = 0;
        sl.free_head = 0;
        m_kept.push_back(s);
        if (m_kept.size() <= Limits::KEEP_EMPTY) return;
        // The oldest kept slab goes: its pages are the ones least likely to be in a cache.
        const uint32_t gone = m_kept.front();
        m_kept.erase(m_kept.begin());
        sys_discard_pages(slab_at(gone), Limits::SLAB);
        m_discarded.push_back(gone);
        ++m_discards;
    }

    void relist(uint32_t s, size_t c) VORN_REQUIRES(m_lock) {
        Slab& sl = m_slabs[s];
        sl.prev = NONE;
        sl.next = m_with_room[c];
        if (sl.next != NONE) m_slabs[sl.next].prev = s;
        m_with_room[c] = s;
        sl.listed = true;
    }

    void unlist(uint32_t s, size_t c) VORN_REQUIRES(m_lock) {
        Slab& sl = m_slabs[s];
        if (sl.prev != NONE)
            m_slabs[sl.prev].next = sl.next;
        else
            m_with_room[c] = sl.next;
        if (sl.next != NONE) m_slabs[sl.next].prev = sl.prev;
        sl.prev = sl.next = NONE;
        sl.listed = false;
    }

    size_t max_slabs() const {
        const size_t limit = message_pool_seams().reserve_bytes;
        return (limit != 0 && limit < Limits::RESERVE ? limit : Limits::RESERVE) / Limits::SLAB;
    }

    // Reserves the next chunk, aligned to its size so that its cell names it; false when refused
    // (then later slabs come from the heap until the next attempt).
    bool add_chunk() VORN_REQUIRES(m_lock) {
        if (m_refused) return false;
        const MessagePoolSeams& seams = message_pool_seams();
        unsigned char* chunk;
        if (seams.reserve != nullptr) {
            chunk = static_cast<unsigned char*>(seams.reserve(Limits::CHUNK));
        } else {
            // Twice the size, then the unaligned ends go back.
            auto* p = static_cast<unsigned char*>(sys_reserve_pages(2 * Limits::CHUNK));
            chunk = p;
            if (p != nullptr) {
                const uintptr_t a = reinterpret_cast<uintptr_t>(p);
                const size_t head =
                    (Limits::CHUNK - (a & (Limits::CHUNK - 1))) & (Limits::CHUNK - 1);
                chunk = p + head;
                if (head != 0) sys_release_pages(p, head);
                sys_release_pages(chunk + Limits::CHUNK, Limits::CHUNK - head);
            }
        }
        const uintptr_t a = reinterpret_cast<uintptr_t>(chunk);
        if (chunk == nullptr || (a & (Limits::CHUNK - 1)) != 0 || (a >> CELL_SHIFT) >= CELLS) {
            // Refused, or beyond the cells: the pool stays as it is.
            m_refused = true;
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

    Lock m_lock;
    std::vector<Slab> m_slabs VORN_GUARDED_BY(m_lock);
    uint32_t m_with_room[CLASS_COUNT] VORN_GUARDED_BY(m_lock) = {};
    std::vector<uint32_t> m_kept VORN_GUARDED_BY(m_lock);       // empty, pages kept, oldest first
    std::vector<uint32_t> m_discarded VORN_GUARDED_BY(m_lock);  // empty, pages given back
    size_t m_live_blocks VORN_GUARDED_BY(m_lock) = 0;
    size_t m_live_bytes VORN_GUARDED_BY(m_lock) = 0;
    uint64_t m_allocations VORN_GUARDED_BY(m_lock) = 0;
    uint64_t m_discards VORN_GUARDED_BY(m_lock) = 0;
    unsigned char* m_chunks[MAX_CHUNKS] VORN_GUARDED_BY(m_lock) = {};  // by number
    size_t m_chunk_count VORN_GUARDED_BY(m_lock) = 0;
    bool m_refused VORN_GUARDED_BY(m_lock) = false;

public:
    Pool() {
        for (uint32_t& h : m_with_room) h = NONE;
    }
};

// Never destroyed: blocks may be freed by any static destructor.
Pool& pool() {
    alignas(Pool) static unsigned char storage[sizeof(Pool)];
    static Pool* const p = new (storage) Pool();
    return *p;
}

}  // namespace

MessagePoolScope::MessagePoolScope() { ++t_scope_depth; }
MessagePoolScope::~MessagePoolScope() { --t_scope_depth; }

void* pooled_alloc(size_t n) {
    if (t_scope_depth != 0 && n <= Limits::MAX_BLOCK) {
        void* p = pool().take(class_of(n));
        if (p != nullptr) return p;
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

void delete_message(RT_Message* m) noexcept {
    if (m == nullptr) return;
    m->~RT_Message();
    pooled_free(m);
}

MessagePoolStats message_pool_stats() { return pool().stats(); }

MessagePoolSeams& message_pool_seams() {
    static MessagePoolSeams seams{0, nullptr};
    return seams;
}

}  // namespace detail
}  // namespace KVR
