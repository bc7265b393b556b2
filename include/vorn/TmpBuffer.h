// Byte buffer with N bytes of inline storage for short-lived work on the stack; it moves to the
// heap when outgrown and never moves back. Cannot be copied, assigned or created on the heap.
// Not locked: it belongs to the function that declares it.
#ifndef VORN_TMPBUFFER_H
#define VORN_TMPBUFFER_H

#include "vorn/DynBuffer.h"
#include "vorn/detail/vorn_config.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace KVR {

template <int INITIAL_CAPACITY>
class TmpBuffer {
    static_assert(INITIAL_CAPACITY > 0, "TmpBuffer needs inline storage");

public:
    TmpBuffer() : _data(_tmp_buff), _capacity(INITIAL_CAPACITY), _size(0) {}
    ~TmpBuffer() {
        if (_data != _tmp_buff) delete[] _data;
    }
    TmpBuffer(const TmpBuffer&) = delete;
    TmpBuffer& operator=(const TmpBuffer&) = delete;
    static void* operator new(size_t) = delete;
    static void* operator new[](size_t) = delete;

    size_t size() const { return _size; }
    size_t capacity() const { return _capacity; }
    bool empty() const { return _size == 0; }
    unsigned char* data() { return _data; }
    const unsigned char* data() const { return _data; }
    unsigned char* begin() { return _data; }
    unsigned char* end() { return _data + _size; }
    unsigned char& operator[](size_t i) { return _data[i]; }
    const unsigned char& operator[](size_t i) const { return _data[i]; }

    // Room for x bytes: grows to max(2 * capacity, x) on the heap. Throws std::bad_alloc or
    // std::length_error and leaves the buffer unchanged on failure.
    void reserve(size_t x) {
        if (_capacity < x) grow(x, nullptr, 0);
    }
    void resize(size_t sz) {
        reserve(sz);
        _size = sz;
    }
    // Keeps the storage in use (heap storage is not given back).
    void clear() { _size = 0; }

    // Appends and returns the count appended; data may point into this buffer.
    size_t append(const void* data, size_t len) {
        if (detail::fits_room(len, _capacity - _size)) {
            if (len != 0) std::memmove(_data + _size, data, len);
        } else {
            grow(detail::checked_size_add(_size, len), data, len);
        }
        _size += len;
        return len;
    }
    size_t append(unsigned char byte) { return append(&byte, 1); }

    // Replaces the contents; data may point into this buffer.
    void assign(const void* data, size_t len) {
        if (detail::fits_room(len, _capacity)) {
            if (len != 0) std::memmove(_data, data, len);
            _size = len;
            return;
        }
        const size_t held = _size;
        _size = 0;  // grow copies nothing of the old contents
        try {
            grow(len, data, len);
        } catch (...) {
            _size = held;  // unchanged on failure
            throw;
        }
        _size = len;
    }
    // Drops n bytes from the front (moves the rest); n >= size() clears.
    void erase(size_t n) {
        if (n >= _size) {
            _size = 0;
            return;
        }
        std::memmove(_data, _data + n, _size - n);
        _size -= n;
    }

    // Reserves size_needed bytes behind the held bytes and returns where to write them.
    unsigned char* reserve_write(size_t size_needed) {
        reserve(detail::checked_size_add(_size, size_needed));
        return _data + _size;
    }
    unsigned char* get_data_for_writing(size_t size_needed) { return reserve_write(size_needed); }

    // Adds data_written bytes written at the write position; returns data_written. More than
    // the room behind the held bytes is refused in both builds (debug aborts): returns 0.
    size_t commit_write(size_t data_written) {
        return detail::commit_within(_size, _capacity, data_written);
    }

    // NUL-terminates in place (the spare byte makes room even when full).
    const char* c_str() {
        _data[_size] = 0;
        return reinterpret_cast<const char*>(_data);
    }
    char* c_str_nc() {
        _data[_size] = 0;
        return reinterpret_cast<char*>(_data);
    }

private:
    // New heap storage of max(2 * capacity, x) holding the current bytes, then extra_len bytes
    // from extra (read before the old storage is released, so extra may lie inside it).
    void grow(size_t x, const void* extra, size_t extra_len) {
        size_t cap = detail::grown_capacity(_capacity, x);
        unsigned char* p = new unsigned char[cap + 1];
        if (_size != 0) std::memcpy(p, _data, _size);
        if (extra_len != 0) std::memcpy(p + _size, extra, extra_len);
        if (_data != _tmp_buff) delete[] _data;
        _data = p;
        _capacity = cap;
    }

    unsigned char* _data;  // _tmp_buff or a heap block of _capacity + 1 bytes
    unsigned char _tmp_buff[INITIAL_CAPACITY + 1];
    size_t _capacity;
    size_t _size;
};

}  // namespace KVR

#endif
