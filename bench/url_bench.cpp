// Base64 and URL helpers and the header model on login-sized inputs (tokens, keys, headers).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vorn/HttpHeader2.h"
#include "vorn/utils/url.h"

static std::string bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
    return s;
}

static void BM_Base64Encode(benchmark::State& state) {
    const std::string in = bytes(static_cast<size_t>(state.range(0)));
    std::vector<char> out(KVR::base64_encode_size(in.size(), true));
    for (auto _ : state)
        benchmark::DoNotOptimize(KVR::base64_encode(out.data(), in.data(), in.size(), true));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(4096);

static void BM_Base64Decode(benchmark::State& state) {
    const std::string in = bytes(static_cast<size_t>(state.range(0)));
    std::string enc(KVR::base64_encode_size(in.size(), true), '\0');
    KVR::base64_encode(&enc[0], in.data(), in.size(), true);
    std::vector<unsigned char> out(KVR::base64_decode_size(enc.size()));
    for (auto _ : state)
        benchmark::DoNotOptimize(KVR::base64_decode(out.data(), enc.data(), enc.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(enc.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(4096);

static void BM_EscapeUnescape(benchmark::State& state) {
    const std::string in = "user name/with spaces&symbols=\xC3\xA9\xE9 and more text here";
    for (auto _ : state) {
        std::string s = in;
        KVR::escape_url(s);
        benchmark::DoNotOptimize(KVR::unescape_url(s));
    }
}
BENCHMARK(BM_EscapeUnescape);

static void BM_SplitUrl(benchmark::State& state) {
    const char* url = "https://us%40er:p%3Ass@auth.example.com:443/api/v1/token?app=x&v=2#f";
    std::string protocol, host, user, pw, path, query, frag;
    for (auto _ : state) {
        KVR::split_url(url, &protocol, &host, &user, &pw, &path, &query, &frag);
        benchmark::DoNotOptimize(path.data());
    }
}
BENCHMARK(BM_SplitUrl);

static void BM_HeaderBuildSerialize(benchmark::State& state) {
    std::vector<char> out(4096);
    for (auto _ : state) {
        KVR::HttpHeader2 h;
        h.set("Host", "auth.example.com").set("Content-Type", "application/json");
        h.set("Accept", "*/*").set("X-Request-Id", 123456).append("Accept", "text/plain");
        size_t n = 0;
        h.serialize(out.data(), &n);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_HeaderBuildSerialize);

static void BM_HeaderParse(benchmark::State& state) {
    const std::string text =
        "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Type: application/json\r\n"
        "Content-Length: 512\r\nSet-Cookie: a=b; Expires=Tue, 02 Jan 2024 00:00:00 GMT\r\n"
        "X-Auth-Token: 0123456789abcdef0123456789abcdef\r\nConnection: close\r\n\r\n";
    for (auto _ : state) {
        KVR::HttpHeader2 h;
        size_t consumed = 0;
        benchmark::DoNotOptimize(h.deserialize(text.c_str(), &consumed));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_HeaderParse);

BENCHMARK_MAIN();
