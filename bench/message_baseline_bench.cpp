// The message's parse and field-by-field build beside a minimal codec of the same wire format,
// with the ratios printed after the run (library speed / minimal speed; the goal is >= 0.8).
//
// The minimal codec does only what the format demands: bounds checks on every length, the slot
// walk that proves the value block holds exactly the declared fields, and its own copy of the
// key, the texts whose flags are set, the ids and the values. It has no lookup index, no clock
// and no API around it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorn/detail/RT_Message.h"
#include "vorn/private/RT_Message.h"

namespace {

// ---- minimal codec ----------------------------------------------------------------------------

struct MiniMessage {
    int32_t tag = 0;
    uint8_t flags = 0;
    int16_t error = 0;
    std::string key, err_desc, stale, perms;
    unsigned n = 0;
    uint16_t fids[254];
    uint16_t offs[255];
    std::vector<unsigned char> values;
};

constexpr uint8_t kError = 128, kStale = 16, kPerms = 8;

inline unsigned be16(const unsigned char* p) { return unsigned(p[0]) << 8 | p[1]; }

// Parses a body of exactly len bytes into m (its own copy); false for a malformed body.
bool mini_decode(const unsigned char* p, size_t len, MiniMessage& m) {
    size_t pos = 6;
    if (len < pos) return false;
    auto text = [&](std::string& out) {
        if (len - pos < 2) return false;
        const size_t l = be16(p + pos);
        if (len - pos - 2 < l) return false;
        out.assign(reinterpret_cast<const char*>(p + pos + 2), l);
        pos += 2 + l;
        return true;
    };
    const uint8_t flags = p[4];
    if (!text(m.key)) return false;
    if (flags & kError) {
        if (len - pos < 2) return false;
        m.error = static_cast<int16_t>(be16(p + pos));
        pos += 2;
        if (!text(m.err_desc)) return false;
    }
    if ((flags & kStale) && !text(m.stale)) return false;
    if ((flags & kPerms) && !text(m.perms)) return false;
    if (len - pos < 3) return false;
    const size_t data_len = be16(p + pos);
    const size_t n = p[pos + 2];
    pos += 3;
    if (n > 254 || data_len < 1 + 2 * n || len - pos != data_len - 1) return false;
    std::memcpy(m.fids, p + pos, 2 * n);
    pos += 2 * n;
    const size_t vlen = data_len - 1 - 2 * n;
    const unsigned char* v = p + pos;
    size_t q = 0, j = 0;
    while (q < vlen) {
        if (j == n) return false;
        m.offs[j++] = static_cast<uint16_t>(q);
        q += 1 + size_t(v[q]);
    }
    if (q != vlen || j != n) return false;
    m.offs[n] = static_cast<uint16_t>(vlen);
    m.values.assign(v, v + vlen);
    m.tag = static_cast<int32_t>(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
                                 p[3]);
    m.flags = flags;
    m.n = static_cast<unsigned>(n);
    return true;
}

// Field-by-field builder with the same checks as the message's append (id and length range,
// null value, field limit), writing into a buffer it owns.
struct MiniEncoder {
    unsigned n = 0;
    uint16_t fids[254];
    std::vector<unsigned char> values;
    size_t used = 0;

    MiniEncoder() : values(64 * 1024) {}
    void clear() {
        n = 0;
        used = 0;
    }
    inline int append(int fid, const char* value, int len) {
        if (unsigned(fid) > 65535u || unsigned(len) > 255u || (value == nullptr && len != 0))
            return -1;
        if (n >= 254) return -2;
        fids[n++] = static_cast<uint16_t>(fid);
        unsigned char* w = values.data() + used;
        w[0] = static_cast<unsigned char>(len);
        // The best short copy at hand, so that the baseline is not slowed by its memcpy.
        KVR::detail::copy_short(w + 1, value, static_cast<size_t>(len));
        used += 1 + static_cast<size_t>(len);
        return 0;
    }
};

// ---- inputs ----------------------------------------------------------------------------------

struct Field {
    int fid;
    std::string value;
};

std::vector<Field> fields_of(int count) {
    static const char* const samples[] = {"NYS",    "12:30:45", "142.35", "-0.27",        "USD",
                                          "142.30", "4815162",  "N",      "US4592001014", "0.19"};
    std::vector<Field> out;
    for (int i = 0; i < count; ++i) out.push_back({3 + i * 7, samples[i % 10]});
    return out;
}

std::vector<unsigned char> body_of(int count) {
    KVR::RT_Message m;
    m.set_tag(17);
    m.set_key("IBM.N");
    for (const Field& f : fields_of(count))
        m.append(f.fid, f.value.data(), static_cast<int>(f.value.size()));
    std::vector<unsigned char> b(m.size());
    unsigned n = 0;
    m.serialize(b.data(), &n);
    return b;
}

// ---- benchmarks ------------------------------------------------------------------------------

// Parse into a reused message with the arrival stamp taken once per socket read, as the
// connection does.
void BM_ParseLibrary(benchmark::State& state) {
    const std::vector<unsigned char> body = body_of(static_cast<int>(state.range(0)));
    KVR::RT_Message m;
    const uint64_t stamp = KVR::RT_Message::arrival_stamp();
    for (auto _ : state)
        benchmark::DoNotOptimize(m.deserialize(body.data(), unsigned(body.size()), stamp));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_ParseLibrary)->Arg(20)->Arg(200);

// The same with a clock read per message.
void BM_ParseLibraryClockPerMessage(benchmark::State& state) {
    const std::vector<unsigned char> body = body_of(static_cast<int>(state.range(0)));
    KVR::RT_Message m;
    for (auto _ : state)
        benchmark::DoNotOptimize(m.deserialize(body.data(), unsigned(body.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_ParseLibraryClockPerMessage)->Arg(20)->Arg(200);

void BM_ParseMinimal(benchmark::State& state) {
    const std::vector<unsigned char> body = body_of(static_cast<int>(state.range(0)));
    MiniMessage m;
    for (auto _ : state) benchmark::DoNotOptimize(mini_decode(body.data(), body.size(), m));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_ParseMinimal)->Arg(20)->Arg(200);

// Builds a message of N fields (items = fields).
void BM_AppendLibrary(benchmark::State& state) {
    const std::vector<Field> fields = fields_of(static_cast<int>(state.range(0)));
    KVR::RT_Message m;
    for (auto _ : state) {
        m.clear();
        for (const Field& f : fields)
            benchmark::DoNotOptimize(m.append(f.fid, f.value.data(), int(f.value.size())));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(fields.size()));
}
BENCHMARK(BM_AppendLibrary)->Arg(20)->Arg(200);

void BM_AppendMinimal(benchmark::State& state) {
    const std::vector<Field> fields = fields_of(static_cast<int>(state.range(0)));
    MiniEncoder m;
    for (auto _ : state) {
        m.clear();
        for (const Field& f : fields)
            benchmark::DoNotOptimize(m.append(f.fid, f.value.data(), int(f.value.size())));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(fields.size()));
}
BENCHMARK(BM_AppendMinimal)->Arg(20)->Arg(200);

// Console output as usual, and each run's CPU time per iteration kept for the ratios (CPU
// time: steadier than wall time on a shared machine).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // The median of the repetitions when there are several, else the one run.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                times[r.run_name.str()] = r.GetAdjustedCPUTime();
            else if (r.run_type == Run::RT_Iteration && r.iterations > 0 &&
                     times.find(r.run_name.str()) == times.end())
                times[r.run_name.str()] = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

void print_ratio(const RatioReporter& rep, const char* what, const std::string& lib,
                 const std::string& mini) {
    const auto l = rep.times.find(lib);
    const auto m = rep.times.find(mini);
    if (l == rep.times.end() || m == rep.times.end() || l->second <= 0) return;
    std::printf("%-34s %.2fx of the minimal codec (%.1f ns vs %.1f ns)\n", what,
                m->second / l->second, l->second, m->second);
}

}  // namespace

int main(int argc, char** argv) {
    // Five repetitions, medians shown, unless the command line says otherwise.
    std::vector<char*> args(argv, argv + argc);
    bool reps_given = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) reps_given = true;
    static char reps[] = "--benchmark_repetitions=5";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    if (!reps_given) {
        args.push_back(reps);
        args.push_back(aggregates);
    }
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\nSpeed ratios (library / minimal; goal >= 0.8):\n");
    for (const char* n : {"20", "200"}) {
        const std::string s(n);
        print_ratio(rep, ("parse, " + s + " fields").c_str(), "BM_ParseLibrary/" + s,
                    "BM_ParseMinimal/" + s);
        print_ratio(rep, ("parse, clock per message, " + s + " fields").c_str(),
                    "BM_ParseLibraryClockPerMessage/" + s, "BM_ParseMinimal/" + s);
        print_ratio(rep, ("append, " + s + " fields").c_str(), "BM_AppendLibrary/" + s,
                    "BM_AppendMinimal/" + s);
    }
    benchmark::Shutdown();
    return 0;
}
