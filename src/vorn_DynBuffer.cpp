#include "vorn/DynBuffer.h"

#include "vorn/private/MessagePool.h"

#include <cstdint>
#include <new>
#include <utility>

namespace KVR {

using detail::checked_capacity;
using detail::checked_size_add;
using detail::grown_capacity;

namespace {
// Inside the reader's pool scope a message's value buffer comes from the pool; every buffer is
// freed through it, which tells the two kinds apart.
unsigned char* allocate_bytes(size_t n) {
    return static_cast<unsigned char*>(detail::pooled_alloc(detail::checked_size_add(n, 1)));
}
void free_bytes(unsigned char* p) { detail::pooled_free(p); }
}  // namespace

DynBuffer::DynBuffer(size_t initial_capacity)
    : m_avail(checked_capacity(initial_capacity)),
      m_size(0),
      m_buff(allocate_bytes(initial_capacity)),
      m_data(m_buff) {}

DynBuffer::DynBuffer(const DynBuffer& other)
    : m_avail(other.capacity()),
      m_size(other.m_size),
      m_buff(allocate_bytes(other.capacity())),
      m_data(m_buff) {
    if (m_size != 0) std::memcpy(m_buff, other.m_data, m_size);
}

DynBuffer& DynBuffer::operator=(const DynBuffer& other) {
    assign(other.m_data, other.m_size);
    return *this;
}

DynBuffer::~DynBuffer() { free_bytes(m_buff); }

void DynBuffer::swap(DynBuffer& other) noexcept {
    std::swap(m_avail, other.m_avail);
    std::swap(m_size, other.m_size);
    std::swap(m_buff, other.m_buff);
    std::swap(m_data, other.m_data);
}

void DynBuffer::reallocate(size_t new_capacity, const void* extra_src, size_t extra_len) {
    unsigned char* p = allocate_bytes(new_capacity);
    if (m_size != 0) std::memcpy(p, m_data, m_size);
    // Read before the old allocation goes: the source may lie inside it.
    if (extra_len != 0) std::memcpy(p + m_size, extra_src, extra_len);
    free_bytes(m_buff);
    m_buff = p;
    m_data = p;
    m_avail = new_capacity;
}

void DynBuffer::make_room(size_t size_needed) {
    size_t cap = capacity();
    if (cap < size_needed) {
        reallocate(grown_capacity(cap, size_needed), nullptr, 0);
        return;
    }
    // The consumed front suffices: slide the live bytes back to the allocation start.
    if (m_size != 0) std::memmove(m_buff, m_data, m_size);
    m_avail = cap;
    m_data = m_buff;
}

size_t DynBuffer::append_slow(const void* data, size_t len) {
    size_t needed = checked_size_add(m_size, len);
    const unsigned char* src = static_cast<const unsigned char*>(data);
    uintptr_t s = reinterpret_cast<uintptr_t>(src);
    uintptr_t b = reinterpret_cast<uintptr_t>(m_buff);
    bool inside = s < b + capacity() + 1 && b < s + len;
    if (!inside) {
        make_room(needed);
        std::memcpy(m_data + m_size, src, len);
    } else {
        // Compaction would move or overwrite the source; copy into a fresh allocation instead.
        size_t cap = capacity();
        reallocate(cap < needed ? grown_capacity(cap, needed) : cap, src, len);
    }
    m_size = needed;
    return len;
}

void DynBuffer::assign(const void* data, size_t len) {
    size_t cap = capacity();
    if (cap < len) {
        size_t new_cap = grown_capacity(cap, len);
        unsigned char* p = allocate_bytes(new_cap);
        std::memcpy(p, data, len);  // before the old allocation goes: data may lie inside it
        free_bytes(m_buff);
        m_buff = p;
        m_data = p;
        m_avail = new_cap;
    } else {
        m_avail = cap;
        m_data = m_buff;
        if (len != 0) std::memmove(m_buff, data, len);
    }
    m_size = len;
}

unsigned char* DynBuffer::reserve_write(size_t size_needed) {
    reserve(checked_size_add(m_size, size_needed));
    return m_data + m_size;
}

}  // namespace KVR
