// The key and counter pair handed to the application by the key service.
#include "vorn/KeyCounter.h"

#include <openssl/crypto.h>

#include <string>

namespace KVR {

struct KeyCounter::Impl {
    std::string m_key;
    std::string m_counter;

    Impl() = default;
    Impl(const char* k, const char* c)
        : m_key(k != nullptr ? k : ""), m_counter(c != nullptr ? c : "") {}
    Impl(const Impl&) = default;
    // The key is a credential: its bytes do not outlive the pair.
    ~Impl() {
        if (!m_key.empty()) OPENSSL_cleanse(&m_key[0], m_key.size());
    }
};

KeyCounter::KeyCounter() : impl(new Impl) {}

KeyCounter::KeyCounter(const char* key, const char* counter) : impl(new Impl(key, counter)) {}

KeyCounter::KeyCounter(const KeyCounter& other)
    : impl(other.impl != nullptr ? new Impl(*other.impl) : nullptr) {}

KeyCounter::KeyCounter(KeyCounter&& other) noexcept : impl(other.impl) { other.impl = nullptr; }

KeyCounter& KeyCounter::operator=(const KeyCounter& other) {
    if (this == &other) return *this;
    Impl* copy = other.impl != nullptr ? new Impl(*other.impl) : nullptr;
    delete impl;
    impl = copy;
    return *this;
}

KeyCounter& KeyCounter::operator=(KeyCounter&& other) noexcept {
    if (this == &other) return *this;
    delete impl;
    impl = other.impl;
    other.impl = nullptr;
    return *this;
}

KeyCounter::~KeyCounter() { delete impl; }

// A moved-from object answers with empty texts rather than crashing.
const char* KeyCounter::get_key() const { return impl != nullptr ? impl->m_key.c_str() : ""; }

const char* KeyCounter::get_counter() const {
    return impl != nullptr ? impl->m_counter.c_str() : "";
}

std::ostream& operator<<(std::ostream& os, const KeyCounter& kc) {
    return os << "Key: " << kc.get_key() << std::endl
              << "Counter: " << kc.get_counter() << std::endl;
}

}  // namespace KVR
