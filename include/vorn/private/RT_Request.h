// Representation of a request and its wire body.
#ifndef VORN_PRIVATE_RT_REQUEST_H
#define VORN_PRIVATE_RT_REQUEST_H

#include "vorn/detail/RT_Request.h"

#include <cstdint>
#include <string>
#include <vector>

namespace KVR {

// Plain value; the connection keeps its own shared copy, read only by its thread once queued.
// No lock inside.
class VORN_API RT_RequestRep {
public:
    using ReqType = RT_Request::ReqType;
    using SymbolType = RT_Request::SymbolType;

    // Fixed part of each body: normal = tag, 2 type bytes, 4 short-text lengths; extended =
    // count, 2 type bytes, 3 short-text lengths and a long-text length (tags extra).
    static constexpr unsigned NORMAL_FIXED = 14;
    static constexpr unsigned EXT_FIXED = 16;

    bool isClr() const;
    bool bypass_filters() const { return m_bypass_filters; }
    // "SVC::KEY" sets both; otherwise only the key.
    void set_key(const char* k, size_t len);
    bool is_snapshot() const { return type == RT_Request::REQUEST_TYPE_SNAP; }
    bool is_extended_req() const { return key.find(',') != std::string::npos; }

    // The wire and key operations: the contracts of RT_Request's functions of the same names
    // (vorn/detail/RT_Request.h), which forward here.
    unsigned size() const;
    rt_errno serialize(void* dest, unsigned* written) const;
    rt_errno deserialize(const void* src, unsigned len);
    rt_errno deserialize_ext(const void* src, unsigned len, int version);
    rt_errno decode_key(std::vector<std::string>& symbols) const;
    rt_errno encode_key(const std::vector<std::string>& symbols);
    rt_errno split(const std::vector<std::string>& keys, std::vector<RT_Request>& out) const;

    // No free list exists: logs a warning and reports 0.
    static size_t rep_freelist_total_size(bool print);

    int32_t tag = -1;
    std::vector<int32_t> tags;
    ReqType type = RT_Request::REQUEST_TYPE_WATCH;
    SymbolType symbol_type = RT_Request::SYMBOL_TYPE_UNKNOWN;
    std::string service;
    std::string key;
    std::string options;
    std::string auth_token;
    RT_RequestRep* next = nullptr;  // unused: there is no free list
    bool m_bypass_filters = false;
};

namespace detail {

// Longest service, options, authentication token, and key of the normal form, in bytes (their
// length fields are 16 bits).
constexpr size_t MAX_REQUEST_TEXT = 0xFFFF;

// The name of the first of r's service, options and authentication token, then a key of
// key_len bytes, that is longer than MAX_REQUEST_TEXT ("service", "options", "auth token",
// "key"); null when all fit. Such a request cannot be written.
const char* oversized_request_text(const RT_RequestRep& r, size_t key_len);

}  // namespace detail

}  // namespace KVR

#endif
