// HTTP client costs: taking a reply head apart, and a whole GET over a kept-alive loopback
// connection on one reused client (the login path's shape, minus TLS).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vorn/HttpClient2.h"
#include "vorn/Logger.h"
#include "vorn/private/HttpClient2Impl.h"

static const char* const kHead[] = {"HTTP/1.1 200 OK\r\n",
                                    "Server: bench\r\n",
                                    "Date: Mon, 14 Dec 2026 06:00:00 GMT\r\n",
                                    "Content-Type: application/json\r\n",
                                    "Content-Length: 2\r\n",
                                    "Cache-Control: no-store\r\n",
                                    "Set-Cookie: a=1\r\n",
                                    "Set-Cookie: b=2\r\n",
                                    "Connection: keep-alive\r\n",
                                    "\r\n"};

static void BM_ReplyHeadParse(benchmark::State& state) {
    std::vector<std::string> lines(std::begin(kHead), std::end(kHead));
    KVR::HttpResponse2 rsp;
    for (auto _ : state) {
        rsp.clear();
        KVR::HttpClient2Impl::ResponseData rd(&rsp);
        for (std::string& l : lines) KVR::HttpClient2Impl::header_callback(&l[0], 1, l.size(), &rd);
        benchmark::DoNotOptimize(KVR::HttpClient2Impl::parse_header(rd.header_lines, &rsp));
    }
}
BENCHMARK(BM_ReplyHeadParse);

// Answers every request on 127.0.0.1 with a fixed keep-alive reply.
class FixedReplyServer {
public:
    FixedReplyServer() : m_stop(false) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(m_fd, 8);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
        m_port = ntohs(sa.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~FixedReplyServer() {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/b"; }

private:
    void run() {
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        std::vector<pollfd> fds{{m_fd, POLLIN, 0}};
        std::vector<std::string> bufs{""};
        while (!m_stop) {
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                if (i == 0) {
                    fds.push_back({accept(m_fd, nullptr, nullptr), POLLIN, 0});
                    bufs.emplace_back();
                    continue;
                }
                char b[4096];
                ssize_t n = recv(fds[i].fd, b, sizeof b, 0);
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    continue;
                }
                bufs[i].append(b, static_cast<size_t>(n));
                size_t end;
                while ((end = bufs[i].find("\r\n\r\n")) != std::string::npos) {
                    bufs[i].erase(0, end + 4);
                    send(fds[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
            }
        }
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].fd >= 0) close(fds[i].fd);
    }
    int m_fd;
    uint16_t m_port;
    std::atomic<bool> m_stop;
    std::thread m_thread;
};

static void BM_LoopbackGetReusedClient(benchmark::State& state) {
    KVR::Logger::log_level(KVR::VORN_LOG_NONE);
    FixedReplyServer server;
    KVR::HttpClient2 client;
    KVR::HttpResponse2 rsp;
    const std::string url = server.url();
    for (auto _ : state) {
        if (client.get(url, &rsp, 10) != 0) {
            state.SkipWithError("GET failed");
            break;
        }
    }
}
BENCHMARK(BM_LoopbackGetReusedClient)->UseRealTime();

BENCHMARK_MAIN();
