// A scripted fake SOCKS proxy on 127.0.0.1 for client tests. It accepts one connection and
// plays its script: read a fixed number of bytes (recorded for comparison with hand-written
// golden bytes), send canned bytes, close, or stall; then, when the script says so, it acts as
// the destination and echoes everything back. It never decodes with the library's code.
#ifndef VORN_TEST_SUPPORT_SOCKS_FAKE_H
#define VORN_TEST_SUPPORT_SOCKS_FAKE_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn_test {

struct SocksStep {
    enum Kind { READ, SEND, CLOSE, STALL, ECHO };
    Kind kind;
    size_t count;       // READ: bytes to read
    std::string bytes;  // SEND: bytes to send
};

inline SocksStep socks_read(size_t n) { return {SocksStep::READ, n, ""}; }
inline SocksStep socks_send(const std::string& b) { return {SocksStep::SEND, 0, b}; }
inline SocksStep socks_close() { return {SocksStep::CLOSE, 0, ""}; }
inline SocksStep socks_stall() { return {SocksStep::STALL, 0, ""}; }
inline SocksStep socks_echo() { return {SocksStep::ECHO, 0, ""}; }

// "05 01 00" -> bytes; blanks ignored. Throws std::invalid_argument on a bad digit.
std::string hex_bytes(const std::string& hex);
// Bytes as "05 01 00" for failure messages.
std::string to_hex(const std::string& bytes);

class FakeSocksProxy {
public:
    explicit FakeSocksProxy(std::vector<SocksStep> script);  // throws std::runtime_error
    ~FakeSocksProxy();
    FakeSocksProxy(const FakeSocksProxy&) = delete;
    FakeSocksProxy& operator=(const FakeSocksProxy&) = delete;

    uint16_t port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    // Bytes read by the READ steps so far.
    std::string received() const;
    // True once a client connected.
    bool accepted() const { return m_accepted.load(); }
    // Waits (up to 5 s) until the script has finished or the peer went away; with an empty
    // script, just long enough for a pending connection to be accepted.
    void wait_done() const;

private:
    void run();
    bool read_n(int fd, size_t n);

    std::vector<SocksStep> m_script;
    int m_listen_fd;
    uint16_t m_port;
    std::atomic<bool> m_stop;
    std::atomic<bool> m_accepted;
    std::atomic<bool> m_done;
    mutable std::mutex m_mutex;
    std::string m_received;
    std::thread m_thread;
};

}  // namespace vorn_test

#endif
