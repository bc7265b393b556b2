// Growable byte buffer whose start moves forward as bytes are consumed from the front.
// Appending at the back and erasing at the front cost amortised constant time per byte: erase
// never copies; live bytes are moved back to the allocation start only when that makes room.
// Not locked: a buffer belongs to one thread at a time or to its owner's lock.
#ifndef VORN_DYNBUFFER_H
#define VORN_DYNBUFFER_H

#include "vorn/detail/vorn_config.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace KVR {

namespace detail {

// Size arithmetic shared by the byte buffers. Each allocation holds capacity + 1 bytes (the
// spare byte takes c_str's NUL), so a capacity must stay below SIZE_MAX; anything larger throws
// std::length_error before the buffer changes.
inline size_t checked_capacity(size_t cap) {
    if (cap >= SIZE_MAX) throw std::length_error("buffer size overflow");
    return cap;
}

inline size_t checked_size_add(size_t a, size_t b) {
    if (b > SIZE_MAX - a) throw std::length_error("buffer size overflow");
    return checked_capacity(a + b);
}

// Whether len bytes fit a room of room bytes. No allocation holds more than PTRDIFF_MAX bytes,
// so a longer len never fits: said where a copy is decided, it keeps the copy provably bounded
// for an unrepresentable len (which goes on to throw).
inline bool fits_room(size_t len, size_t room) {
    return len <= room && len <= static_cast<size_t>(PTRDIFF_MAX);
}

// max(2 * capacity, needed) without wrapping.
inline size_t grown_capacity(size_t capacity, size_t needed) {
    size_t doubled = capacity <= (SIZE_MAX - 1) / 2 ? 2 * capacity : SIZE_MAX - 1;
    return checked_capacity(doubled < needed ? needed : doubled);
}

// Adds data_written bytes to size when they fit the room up to limit. More is refused in both
// builds (the debug build aborts): nothing is committed and 0 is returned.
inline size_t commit_within(size_t& size, size_t limit, size_t data_written) {
    VORN_ASSERT(data_written <= limit - size);
    if (data_written > limit - size) return 0;
    size += data_written;
    return data_written;
}

}  // namespace detail

class VORN_API DynBuffer {
public:
    // Allocates initial_capacity + 1 bytes (the spare byte always holds c_str's NUL).
    // Throws std::bad_alloc, or std::length_error when the size cannot be represented.
    explicit DynBuffer(size_t initial_capacity = 0);
    DynBuffer(const DynBuffer& other);
    DynBuffer& operator=(const DynBuffer& other);
    ~DynBuffer();

    void swap(DynBuffer& other) noexcept;

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    size_t capacity() const { return static_cast<size_t>(m_data - m_buff) + m_avail; }

    unsigned char* data() { return m_data; }
    const unsigned char* data() const { return m_data; }
    unsigned char* begin() { return m_data; }
    const unsigned char* begin() const { return m_data; }
    unsigned char* end() { return m_data + m_size; }
    const unsigned char* end() const { return m_data + m_size; }
    // Byte i from the first live byte; no range check.
    unsigned char& operator[](size_t i) { return m_data[i]; }
    const unsigned char& operator[](size_t i) const { return m_data[i]; }

    // Empties the buffer and returns the data start to the allocation start.
    void clear() {
        m_avail += static_cast<size_t>(m_data - m_buff);
        m_data = m_buff;
        m_size = 0;
    }

    // Room for size_needed bytes from the first live byte (live bytes included): compacts when
    // the consumed front suffices, else grows to max(2 * capacity, size_needed). Throws
    // std::bad_alloc / std::length_error and leaves the buffer unchanged on failure.
    void reserve(size_t size_needed) {
        if (m_avail < size_needed) make_room(size_needed);
    }
    // reserve(sz), then size = sz; new bytes are uninitialised.
    void resize(size_t sz) {
        reserve(sz);
        m_size = sz;
    }

    // Replaces the contents with len bytes; data may point into this buffer.
    void assign(const void* data, size_t len);
    // Range form; a template so that assign(p, 0) is never ambiguous.
    template <typename T>
    void assign(const T* begin, const T* end) {
        assign(static_cast<const void*>(begin), static_cast<size_t>(end - begin) * sizeof(T));
    }

    // Appends len bytes and returns len; data may point into this buffer. Throws as reserve.
    size_t append(const void* data, size_t len) {
        if (detail::fits_room(len, m_avail - m_size)) {
            if (len != 0) std::memmove(m_data + m_size, data, len);
            m_size += len;
            return len;
        }
        return append_slow(data, len);
    }

    // Drops size bytes from the front without copying; size >= size() clears the buffer.
    void erase(size_t size) {
        VORN_ASSERT(size <= m_size);
        if (size >= m_size) {
            clear();
            return;
        }
        m_data += size;
        m_size -= size;
        m_avail -= size;
    }

    // Reserves size_needed bytes behind the live bytes and returns where to write them.
    // Throws as reserve.
    unsigned char* reserve_write(size_t size_needed);
    unsigned char* get_data_for_writing(size_t size_needed) { return reserve_write(size_needed); }

    // Adds data_written bytes, already written at the write position, to the size and returns
    // data_written. More than the room behind the live bytes is refused in both builds (the
    // debug build aborts): nothing is committed and 0 is returned.
    size_t commit_write(size_t data_written) {
        return detail::commit_within(m_size, m_avail, data_written);
    }

    // NUL-terminates the live bytes (in the spare byte when full) without growing.
    const char* c_str() const {
        m_data[m_size] = 0;
        return reinterpret_cast<const char*>(m_data);
    }
    char* c_str_nc() {
        m_data[m_size] = 0;
        return reinterpret_cast<char*>(m_data);
    }

private:
    void make_room(size_t size_needed);
    size_t append_slow(const void* data, size_t len);
    // Moves the live bytes (and extra bytes at extra_src) into a fresh allocation.
    void reallocate(size_t new_capacity, const void* extra_src, size_t extra_len);

    size_t m_avail;         // bytes from m_data to the end of the capacity
    size_t m_size;          // live bytes from m_data; m_size <= m_avail
    unsigned char* m_buff;  // allocation of capacity + 1 bytes
    unsigned char* m_data;  // first live byte, in [m_buff, m_buff + capacity]
};

}  // namespace KVR

#endif
