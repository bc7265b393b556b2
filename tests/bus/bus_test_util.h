// Helpers of the control bus tests: datagrams built by hand and a transport that records what the
// bus sends instead of putting it on a socket.
#ifndef VORN_TESTS_BUS_TEST_UTIL_H
#define VORN_TESTS_BUS_TEST_UTIL_H

#include "vorn/private/PostOfficeImpl.h"
#include "vorn/sys/networking.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace bus_test {

// Six length-prefixed fields, independent of the library's encoder.
inline std::string wire(const std::vector<std::string>& fields) {
    std::string out;
    for (const std::string& f : fields) {
        out.push_back(static_cast<char>(f.size() >> 8));
        out.push_back(static_cast<char>(f.size() & 0xFF));
        out += f;
    }
    return out;
}

// The six fields of a datagram, or an empty vector when it is malformed.
inline std::vector<std::string> unwire(const std::string& d) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        if (d.size() - pos < 2) return {};
        size_t len =
            (static_cast<unsigned char>(d[pos]) << 8) | static_cast<unsigned char>(d[pos + 1]);
        pos += 2;
        if (d.size() - pos < len) return {};
        out.push_back(d.substr(pos, len));
        pos += len;
    }
    if (pos != d.size()) return {};
    return out;
}

struct Sent {
    std::string dest_app, dest_pid, src_app, src_pid, subject, body;
};

// Records every datagram the bus sends while installed.
class Recorder {
public:
    Recorder() {
        instance() = this;
        KVR::detail::post_office_seams().send = &Recorder::send;
    }
    ~Recorder() {
        KVR::detail::post_office_seams().send = nullptr;
        instance() = nullptr;
    }
    std::vector<Sent> take() {
        std::lock_guard<std::mutex> g(m_mx);
        std::vector<Sent> out;
        out.swap(m_sent);
        return out;
    }
    // Waits up to two seconds for at least n datagrams.
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> g(m_mx);
        return m_cv.wait_for(g, std::chrono::seconds(2), [&] { return m_sent.size() >= n; });
    }

private:
    static Recorder*& instance() {
        static Recorder* r = nullptr;
        return r;
    }
    static int send(const void* data, int size) {
        std::vector<std::string> f = unwire(std::string(static_cast<const char*>(data), size));
        EXPECT_EQ(6u, f.size());
        if (f.size() != 6) return -1;
        Recorder* r = instance();
        std::lock_guard<std::mutex> g(r->m_mx);
        r->m_sent.push_back(Sent{f[0], f[1], f[2], f[3], f[4], f[5]});
        r->m_cv.notify_all();
        return 0;
    }
    std::mutex m_mx;
    std::condition_variable m_cv;
    std::vector<Sent> m_sent;
};

inline std::string my_pid() { return std::to_string(getpid()); }

// Feeds a datagram to the bus as if received from 127.0.0.1.
inline void receive(const std::string& to_pid, const std::string& to_app,
                    const std::string& subject, const std::string& body,
                    const std::string& from_pid = "77", const std::string& from_app = "asker") {
    std::string d = wire({to_app, to_pid, from_app, from_pid, subject, body});
    ASSERT_TRUE(KVR::detail::post_office_receive(d.data(), static_cast<int>(d.size()),
                                                 KVR::SYS_LOCALHOST, 5555));
}

}  // namespace bus_test

#endif
