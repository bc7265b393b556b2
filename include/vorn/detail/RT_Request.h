// Subscription, snapshot, cancel, login and logout requests.
#ifndef VORN_DETAIL_RT_REQUEST_H
#define VORN_DETAIL_RT_REQUEST_H

#include "vorn/detail/rt_errno.h"
#include "vorn/detail/vorn_config.h"

#include "vorn/detail/RT_Printers.h"
#include <cstdint>
#include <string>
#include <vector>

namespace KVR {

class RT_RequestRep;  // defined in vorn/private/RT_Request.h

// A handle that owns its representation; copies are deep. One thread at a time, no lock inside.
// A key holding "," names several symbols and travels in the extended form with one tag each.
class VORN_API RT_Request {
public:
    // Fixed underlying type: a parsed body may carry any byte value here.
    enum ReqType : int {
        REQUEST_TYPE_WATCH = 1,
        REQUEST_TYPE_SNAP = 2,
        REQUEST_TYPE_CANCEL = 3,
        REQUEST_TYPE_LOGIN = 4,
        REQUEST_TYPE_LOGOUT = 5,
    };
    enum SymbolType : int {
        SYMBOL_TYPE_UNKNOWN = 0,
        SYMBOL_TYPE_NATIVE = 1,
        SYMBOL_TYPE_CUSIP = 2,
        SYMBOL_TYPE_ISIN = 3,
        SYMBOL_TYPE_SEDOL = 4,
    };

    RT_Request();
    RT_Request(const RT_Request& other);
    RT_Request& operator=(const RT_Request& other);
    // Watch (or snapshot) of `key` on `service`; the key's "SVC::" prefix, if any, overrides the
    // service. Null options or token are left empty; a null service or key reads as empty.
    RT_Request(const char* service, const char* key, bool snapshot_only = false,
               SymbolType symbol_type = SYMBOL_TYPE_UNKNOWN, const char* options = nullptr,
               const char* auth_token = nullptr);
    RT_Request(ReqType type, const char* service, const char* key, const char* options,
               const char* auth_token);
    // Parses a normal-form body; the deserialize result goes to `*result` when given.
    RT_Request(const void* bytes, unsigned len, int* result);
    ~RT_Request();

    void set_type(ReqType t);
    void set_symbol_type(SymbolType t);
    void set_tag(int32_t t);
    void set_service(const char* s);
    void set_service(const char* s, int len);
    // "SVC::KEY" sets the service to SVC and the key to KEY (split at the first "::").
    void set_key(const char* k);
    void set_key(const char* k, int len);
    void set_options(const char* s);
    void set_options(const char* s, int len);
    void set_auth(const char* s);
    void set_auth(const char* s, int len);

    // Terminated texts; their length through `len` when given.
    const char* get_service(int* len = nullptr) const;
    const char* get_key(int* len = nullptr) const;
    const char* get_options(int* len = nullptr) const;
    const char* get_auth(int* len = nullptr) const;
    int32_t get_tag() const;
    const std::vector<int32_t>& tags() const;
    ReqType get_type() const;
    SymbolType get_symbol_type() const;
    bool is_snapshot() const;
    bool is_extended_req() const;

    // Wire body (normal form, or extended when the key holds ","). size(): the bytes serialize
    // writes. serialize: RT_E_INVAL, nothing written and *written 0, for a null dest, a text
    // beyond its length field or an extended request without tags. deserialize (normal form)
    // and deserialize_ext: RT_E_INVAL for a null source, RT_E_PROTOCOL (logged) for a malformed
    // body, in which case fields read before the fault keep their new values; `version` is not
    // consulted. These and the key helpers below forward to RT_RequestRep's of the same names.
    unsigned size() const;
    rt_errno serialize(void* dest, unsigned* written) const;
    rt_errno deserialize(const void* src, unsigned len);
    rt_errno deserialize_ext(const void* src, unsigned len, int version);

    // Symbols of the key, trimmed, empty pieces dropped; RT_E_PROTOCOL for an empty key.
    rt_errno decode_key(std::vector<std::string>& symbols) const;
    // Key = symbols joined by ","; RT_E_PROTOCOL (key left empty) for an empty vector.
    rt_errno encode_key(const std::vector<std::string>& symbols);
    // One request per key with this one's type, service, options and token, and tags[i] as
    // its tag when present; always RT_NO_ERROR (an empty list gives none and a warning).
    rt_errno split(const std::vector<std::string>& keys, std::vector<RT_Request>& out) const;

    // Internal representation, for the connection and consumer code.
    RT_RequestRep& get_rep() { return *rep; }
    const RT_RequestRep& get_rep() const { return *rep; }

private:
    RT_RequestRep* rep;
};

}  // namespace KVR

#endif
