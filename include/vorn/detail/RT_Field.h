// Non-owning view of one field value, and the number readers behind it.
#ifndef VORN_DETAIL_RT_FIELD_H
#define VORN_DETAIL_RT_FIELD_H

#include "vorn/detail/vorn_config.h"

#include "vorn/detail/RT_Printers.h"
#include <cstddef>
#include <cstdint>
#include <string>

namespace KVR {

// Counted-text readers for field values. A null pointer (an absent field) reads as 0; otherwise
// the count alone bounds the scan (values are not terminated). Any thread, no lock.
VORN_API int32_t str_to_int(const char* p, size_t size);
VORN_API uint32_t str_to_uint(const char* p, size_t size);
VORN_API double str_to_double(const char* p, size_t size);
VORN_API int64_t str_to_int64(const char* p, size_t size);
VORN_API uint64_t str_to_uint64(const char* p, size_t size);

// A view into a message or record: valid until that owner is changed or destroyed. A null
// `ptr` means the field is absent; a present field may still be empty (size 0).
struct VORN_API RT_Field {
    const char* ptr = nullptr;
    int32_t size = 0;

    RT_Field() = default;
    RT_Field(const char* p, int32_t n) : ptr(p), size(n) {}

    // Copy of the viewed bytes; empty for an absent field.
    std::string to_string() const { return ptr ? std::string(ptr, len()) : std::string(); }
    int32_t to_int() const { return str_to_int(ptr, len()); }
    uint32_t to_uint() const { return str_to_uint(ptr, len()); }
    double to_double() const { return str_to_double(ptr, len()); }
    int64_t to_int64() const { return str_to_int64(ptr, len()); }
    uint64_t to_uint64() const { return str_to_uint64(ptr, len()); }

    // True when the field is present (even with an empty value).
    explicit operator bool() const { return ptr != nullptr; }
    // True when there is nothing to read: absent, or present with no bytes.
    bool empty() const { return ptr == nullptr || size <= 0; }

private:
    // A negative size can only come from a hand-made view; read it as empty.
    size_t len() const { return size > 0 ? static_cast<size_t>(size) : 0; }
};

}  // namespace KVR

#endif
