// Start-up of the outer module: the first init in a process with an empty cache (the copy is
// written, tested and loaded) and with a valid cache (tested and loaded), in milliseconds;
// each iteration is a fresh process, timed inside it. Then the plug-in's block processing
// (48 kHz, 512-sample stereo blocks, default settings, noise at -10 dBFS) in each
// processor-level build, loaded side by side in this one process.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <vector>

#include "loader/embedded_variants.h"
#include "loader/variant_loader.h"
#include "tools/host/clap_host.h"

namespace {

namespace fs = std::filesystem;
using namespace qor;

// Runs one first init in a child process with the given cache folder; its time in seconds,
// or a negative value when it failed.
double timed_first_init(const fs::path& cache) {
    int result[2];
    if (::pipe(result) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(result[0]);
        ::setenv("QOR_SIMD_CACHE", cache.c_str(), 1);
        ::unsetenv("QOR_SIMD_LOG");
        loader::VariantLoader l;
        l.variants = loader::embedded_variants();
        l.cpu = loader::native_cpu_probe();
        auto start = std::chrono::steady_clock::now();
        bool ok = loader::loader_init(l, QOR_OUTER_MODULE);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok) seconds = -1;
        ssize_t written = ::write(result[1], &seconds, sizeof seconds);
        ::_exit(written == sizeof seconds ? 0 : 1);
    }
    ::close(result[1]);
    double seconds = -1;
    if (pid < 0 || ::read(result[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
    ::close(result[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return seconds;
}

fs::path bench_folder() { return fs::temp_directory_path() / ("qor-loader-bench-" + std::to_string(::getpid())); }

void first_init(benchmark::State& state, bool cache_valid) {
    const fs::path cache = bench_folder() / (cache_valid ? "warm" : "cold");
    if (cache_valid) timed_first_init(cache);
    for (auto _ : state) {
        if (!cache_valid) {
            std::error_code ec;
            fs::remove_all(cache, ec);
        }
        double seconds = timed_first_init(cache);
        if (seconds < 0) {
            state.SkipWithError("init failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

void cold_init_cache_written(benchmark::State& state) { first_init(state, false); }
void warm_init_cache_valid(benchmark::State& state) { first_init(state, true); }
BENCHMARK(cold_init_cache_written)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(warm_init_cache_valid)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// One loaded build of the plug-in, processing blocks.
struct Processing {
    std::unique_ptr<host::LoadedPlugin> plugin;
    std::vector<float> source_l, source_r, left, right;
};

Processing& processing(const char* module) {
    static std::map<std::string, Processing> loaded;
    Processing& p = loaded[module];
    if (p.plugin) return p;
    auto plugin = host::load_plugin(module);
    if (!plugin.has_value()) return p;
    p.plugin = std::move(*plugin);
    constexpr uint32_t frames = 512;
    if (!host::activate(*p.plugin, 48000, 1, frames).has_value() || !host::start_processing(*p.plugin).has_value()) {
        p.plugin.reset();
        return p;
    }
    std::mt19937 random(1);
    const float peak = std::pow(10.f, -10.f / 20.f);
    std::uniform_real_distribution<float> value(-peak, peak);
    p.source_l.resize(frames), p.source_r.resize(frames), p.left.resize(frames), p.right.resize(frames);
    for (uint32_t i = 0; i < frames; ++i) p.source_l[i] = value(random), p.source_r[i] = value(random);
    return p;
}

void process_block_in_build(benchmark::State& state, const char* module) {
    Processing& p = processing(module);
    if (!p.plugin) {
        state.SkipWithError("cannot load the build");
        return;
    }
    const uint32_t frames = uint32_t(p.left.size());
    for (auto _ : state) {
        std::copy(p.source_l.begin(), p.source_l.end(), p.left.begin());
        std::copy(p.source_r.begin(), p.source_r.end(), p.right.begin());
        host::AudioBlock block;
        block.input = {p.left.data(), p.right.data()};
        block.output = {p.left.data(), p.right.data()};
        block.frames = frames;
        benchmark::DoNotOptimize(host::process_block(*p.plugin, block));
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_stereo_sample"] =
        benchmark::Counter(double(state.iterations()) * frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Run with --benchmark_enable_random_interleaving=true, so that the builds take turns and
// see the same state of the shared machine.
BENCHMARK_CAPTURE(process_block_in_build, v1, QOR_VARIANT_V1);
BENCHMARK_CAPTURE(process_block_in_build, v3, QOR_VARIANT_V3);
BENCHMARK_CAPTURE(process_block_in_build, v2, QOR_VARIANT_V2);
BENCHMARK_CAPTURE(process_block_in_build, v4, QOR_VARIANT_V4);

struct Cleanup {
    ~Cleanup() {
        std::error_code ec;
        fs::remove_all(bench_folder(), ec);
    }
} cleanup;

}  // namespace

BENCHMARK_MAIN();
