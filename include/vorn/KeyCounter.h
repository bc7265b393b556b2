// One-time-password key and counter, as the key service hands them to the application.
#ifndef VORN_KEYCOUNTER_H
#define VORN_KEYCOUNTER_H

#include "vorn/detail/vorn_config.h"

#include <ostream>

namespace KVR {

// A pair of texts: the key (hex) and the counter (decimal). Not shared between threads.
// A moved-from object holds no pair: only destruction and assignment are valid on it.
class VORN_API KeyCounter {
public:
    struct Impl;

    KeyCounter();
    KeyCounter(const char* key, const char* counter);
    KeyCounter(const KeyCounter& other);
    KeyCounter(KeyCounter&& other) noexcept;
    KeyCounter& operator=(const KeyCounter& other);
    KeyCounter& operator=(KeyCounter&& other) noexcept;
    ~KeyCounter();

    // Valid while this object lives unchanged.
    const char* get_key() const;
    const char* get_counter() const;

private:
    Impl* impl;
};

// "Key: <key>" end of line "Counter: <counter>" end of line.
VORN_API std::ostream& operator<<(std::ostream& os, const KeyCounter& kc);

}  // namespace KVR

#endif
