// HTTP/1.x text: parse and serialise throughput (bytes/s) and heap allocations per message for
// a typical API request and response, with the body framed by length and by chunks.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "vorn/HttpRequest2.h"
#include "vorn/HttpResponse2.h"

// Counts every allocation of this program so that allocations per message can be reported.
static std::atomic<long long> g_allocs{0};

void* operator new(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

const std::string kRequest =
    "POST /api/v1/orders?account=123 HTTP/1.1\r\n"
    "Host: api.example.com\r\n"
    "User-Agent: bench/1.0\r\n"
    "Accept: application/json\r\n"
    "Content-Type: application/json\r\n"
    "Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789\r\n"
    "Content-Length: 64\r\n\r\n" +
    std::string(64, 'x');

std::string response_with_length() {
    return "HTTP/1.1 200 OK\r\n"
           "Server: nginx\r\n"
           "Date: Mon, 14 Dec 2026 06:00:00 GMT\r\n"
           "Content-Type: application/json\r\n"
           "Cache-Control: no-store\r\n"
           "Connection: keep-alive\r\n"
           "Content-Length: 1024\r\n\r\n" +
           std::string(1024, 'y');
}

std::string response_chunked() {
    std::string s =
        "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 4; ++i) s += "100\r\n" + std::string(256, 'z') + "\r\n";
    return s + "0\r\n\r\n";
}

void report(benchmark::State& state, size_t bytes, long long allocs) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.counters["allocs/msg"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

void BM_ParseRequest(benchmark::State& state) {
    KVR::HttpRequest2 r;
    const long long before = g_allocs.load();
    for (auto _ : state) {
        r.clear();
        size_t used = 0;
        benchmark::DoNotOptimize(r.deserialize(kRequest.data(), kRequest.size(), &used));
    }
    report(state, kRequest.size(), g_allocs.load() - before);
}
BENCHMARK(BM_ParseRequest);

void BM_ParseResponse(benchmark::State& state, const std::string& text) {
    KVR::HttpResponse2 r;
    const long long before = g_allocs.load();
    for (auto _ : state) {
        r.clear();
        size_t used = 0;
        benchmark::DoNotOptimize(r.deserialize(text.data(), text.size(), &used, true));
    }
    report(state, text.size(), g_allocs.load() - before);
}
BENCHMARK_CAPTURE(BM_ParseResponse, length, response_with_length());
BENCHMARK_CAPTURE(BM_ParseResponse, chunked, response_chunked());

void BM_SerializeRequest(benchmark::State& state) {
    KVR::HttpRequest2 r;
    size_t used = 0;
    r.deserialize(kRequest.data(), kRequest.size(), &used);
    std::vector<char> out(r.approx_serialize_size());
    size_t n = 0;
    const long long before = g_allocs.load();
    for (auto _ : state) benchmark::DoNotOptimize(r.serialize(out.data(), &n, false));
    report(state, n, g_allocs.load() - before);
}
BENCHMARK(BM_SerializeRequest);

void BM_SerializeResponse(benchmark::State& state) {
    KVR::HttpResponse2 r;
    const std::string text = response_with_length();
    size_t used = 0;
    r.clear();
    r.deserialize(text.data(), text.size(), &used, true);
    std::vector<char> out(r.approx_serialize_size());
    size_t n = 0;
    const long long before = g_allocs.load();
    for (auto _ : state) benchmark::DoNotOptimize(r.serialize(out.data(), &n));
    report(state, n, g_allocs.load() - before);
}
BENCHMARK(BM_SerializeResponse);

}  // namespace
BENCHMARK_MAIN();
