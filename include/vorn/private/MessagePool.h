// Storage for the messages the connection's reader queues: slabs of the library's own, so that a
// backlog's memory goes back to the OS as its messages are freed, without a walk of the heap.
#ifndef VORN_PRIVATE_MESSAGEPOOL_H
#define VORN_PRIVATE_MESSAGEPOOL_H

#include <cstddef>
#include <cstdint>
#include <new>

namespace KVR {

class RT_Message;

namespace detail {

// The pool: address space reserved CHUNK bytes at a time as needed (up to RESERVE in all; no
// memory until touched), cut into SLAB-byte slabs, each holding blocks of one size class (16-byte
// steps to 512, 64-byte steps to 4096, 512-byte steps to MAX_BLOCK). A block comes from the pool
// only while a MessagePoolScope is open on the allocating thread; every other allocation, one
// larger than MAX_BLOCK, and one the pool cannot hold comes from the heap (operator new). The pool
// cannot hold a block of a class when no slab of it has room and no new slab can be had (RESERVE
// reached, or the OS refused the address space or its pages): that class's blocks then come from
// the heap without the pool's lock until one of its blocks is freed or a slab empties, and after a
// refusal the OS is asked again once RETRY_US has passed (the clock read in one of 256 such
// blocks), not for each slab. Under valgrind (its preloaded objects in the process at the pool's
// first use) the pool steps aside and every block is the heap's, so that the tool sees each block
// as it sees any heap block. Any thread may free either kind through pooled_free, which tells them
// apart by address. A slab whose last block is freed gives
// its pages back to the OS at once (sys_discard_pages, a few microseconds per slab), except the
// last KEEP_EMPTY emptied, which stay for the next backlog: memory goes back at a cost in
// proportion to what was freed, whatever the size of the process heap. One pool serves the
// process and is never destroyed (static destructors may free blocks); its lock is a leaf, held
// for a constant time (a block taken or given back, at most one slab's pages discarded or one
// chunk reserved).
struct MessagePoolLimits {
    static constexpr size_t SLAB = 256u * 1024u;
    static constexpr size_t CHUNK = 64u * 1024u * 1024u;
    static constexpr size_t RESERVE = size_t(8) << 30;
    static constexpr size_t MAX_BLOCK = 32u * 1024u;
    static constexpr size_t KEEP_EMPTY = 4;
    static constexpr int64_t RETRY_US = 1000000;
};

// While one is open on a thread, pooled_alloc on that thread takes from the pool. Nests.
class MessagePoolScope {
public:
    MessagePoolScope();
    ~MessagePoolScope();
    MessagePoolScope(const MessagePoolScope&) = delete;
    MessagePoolScope& operator=(const MessagePoolScope&) = delete;
};

// n bytes, aligned to 16: from the pool inside a scope when it can, else from operator new
// (which throws std::bad_alloc when the heap is out). Any thread.
void* pooled_alloc(size_t n);
// Frees what pooled_alloc gave (null is ignored). Any thread; takes the pool's lock for a pooled
// block; allocates nothing. A pooled block freed twice, or a pointer into the pool that is not
// the start of a live block, ends the process (a line on standard error, then abort), as the C
// library does for its heap.
void pooled_free(void* p) noexcept;
// Whether p lies in the pool's reservation. Any thread, no lock.
bool pool_owns(const void* p) noexcept;

// A standard allocator over pooled_alloc, for the lists that carry queued messages. All compare
// equal, so lists splice freely.
template <class T>
struct PooledAllocator {
    using value_type = T;
    PooledAllocator() noexcept = default;
    template <class U>
    PooledAllocator(const PooledAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(pooled_alloc(n * sizeof(T)));
    }
    void deallocate(T* p, size_t) noexcept { pooled_free(p); }
    template <class U>
    bool operator==(const PooledAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const PooledAllocator<U>&) const noexcept {
        return false;
    }
};

// For the connection thread once a trim has freed a backlog's messages, holding no lock of the
// library: when the heap has served blocks the pool could not (refused, full or stepped aside)
// since the last call, gives the heap's free memory back
// to the OS (sys_trim_heap: a walk of the allocator's arenas, under the allocator's own locks
// only, for a time that grows with the heap). True when it did. Any thread may call it; it takes
// no lock of the library.
bool release_heap_memory() noexcept;

// Destroys a message made by new_received_message or by new: the only way a queue entry deletes
// its message.
void delete_message(RT_Message* m) noexcept;
struct MessageDeleter {
    void operator()(RT_Message* m) const noexcept { delete_message(m); }
};

// What the pool holds now and has done (for tests and benchmarks). Any thread; takes the lock.
struct MessagePoolStats {
    bool reserved;         // address space was reserved (false: every block is the heap's)
    size_t chunks;         // chunks reserved
    size_t slabs_in_use;   // slabs holding at least one block
    size_t slabs_kept;     // empty slabs whose pages were kept
    size_t slabs_touched;  // slabs ever used (the high-water mark)
    size_t live_blocks;    // blocks allocated and not freed
    size_t live_bytes;     // their sizes (by class)
    uint64_t allocations;  // blocks ever taken from the pool
    uint64_t discards;     // slabs whose pages went back to the OS
    uint64_t heap_blocks;  // blocks up to MAX_BLOCK the heap served inside a scope
};
MessagePoolStats message_pool_stats();

// Internal replacement points, for tests: never settings. Set before the pool's first use in the
// process.
struct MessagePoolSeams {
    // When not 0 and below RESERVE, the most bytes of slabs instead (a multiple of SLAB).
    size_t reserve_bytes;
    // When set, called instead of the reservation of a chunk (CHUNK bytes, aligned to CHUNK);
    // null means refused.
    void* (*reserve)(size_t bytes);
    // When set, the clock of the reservation's retry (microseconds) instead of clock_type.
    int64_t (*now_us)();
};
MessagePoolSeams& message_pool_seams();

}  // namespace detail
}  // namespace KVR

#endif
