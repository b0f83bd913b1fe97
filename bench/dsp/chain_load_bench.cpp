// What the block processor costs a host: per stereo sample by configuration, the per-block
// thread CPU time at low latency, how many instances two cores carry, and the worst block
// while the configuration changes. All at 48 kHz; thread CPU time, so time spent
// descheduled on a loaded machine does not count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <time.h>
#include <vector>

#include "tests/dsp/chain_rig.h"

namespace {

using namespace qor::dsp;
using qor::dsp::testing::ChainRig;
using qor::dsp::testing::Stereo;

constexpr float rate = 48000.f;

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Levels at or below this stand for digital silence (every sample +0).
constexpr float silence_dbfs = -1000.f;

// Peak level in dBFS of uniform noise.
Stereo noise_at(float dbfs, uint32_t frames, uint32_t start) {
    if (dbfs <= silence_dbfs) return {std::vector<float>(frames, 0.f), std::vector<float>(frames, 0.f)};
    return qor::dsp::testing::noise(frames, std::pow(10.f, dbfs / 20.f), start);
}

// A gate threshold well under the input keeps the gate open.
ChainSettings open_gate(int32_t os, bool link) {
    ChainSettings s;
    s.os = os;
    s.link = link;
    s.thresh = -60.f;
    return s;
}

struct BlockTimes {
    std::vector<double> seconds;
    double quantile(double q) {
        std::sort(seconds.begin(), seconds.end());
        const size_t at = std::min(seconds.size() - 1, size_t(q * double(seconds.size())));
        return seconds[at];
    }
};

void report(benchmark::State& state, BlockTimes& times, double block_seconds) {
    state.counters["median_us"] = 1e6 * times.quantile(0.5);
    state.counters["p999_us"] = 1e6 * times.quantile(0.999);
    state.counters["max_us"] = 1e6 * times.quantile(1.0);
    state.counters["p999_of_block"] = times.quantile(0.999) / block_seconds;
}

// Per stereo sample, 512-sample blocks. Arguments: peak level dBFS, os (0 off, 1 2x,
// 2 4x), linked (1) or not (0). Also the Newton iterations per host sample of the left
// microphone channel and of each gate circuit (the right gate's only when unlinked), which
// with the limits per iteration of opto_gate_critical_path price the arithmetic's limit.
void chain_per_sample(benchmark::State& state) {
    constexpr uint32_t frames = 512;
    ChainSettings settings;
    settings.os = int32_t(state.range(1));
    settings.link = state.range(2) != 0;
    ChainRig rig(rate, settings);
    const Stereo source = noise_at(float(state.range(0)), frames, 1);
    std::vector<float> left(frames), right(frames);
    const SignalChain& chain = *rig.chain;
    const auto newton_counts = [&chain] {
        return std::array<uint64_t, 5>{chain.circuit_l.preamp.workspace.iterations, chain.gate_1.detector.iterations,
                                       chain.gate_1.driver.iterations, chain.gate_2.detector.iterations,
                                       chain.gate_2.driver.iterations};
    };
    const std::array<uint64_t, 5> before = newton_counts();
    for (auto _ : state) {
        std::copy(source.left.begin(), source.left.end(), left.begin());
        std::copy(source.right.begin(), source.right.end(), right.begin());
        rig.run(left.data(), right.data(), frames);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_stereo_sample"] =
        benchmark::Counter(double(state.iterations()) * frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    const std::array<uint64_t, 5> after = newton_counts();
    const double samples = double(state.iterations()) * frames;
    const char* const names[5] = {"mic_l_iterations", "detector_iterations", "driver_iterations",
                                  "detector_r_iterations", "driver_r_iterations"};
    for (size_t k = 0; k < (settings.link ? 3u : 5u); ++k) state.counters[names[k]] = double(after[k] - before[k]) / samples;
}
BENCHMARK(chain_per_sample)
    ->ArgNames({"dbfs", "os", "link"})
    ->Args({-40, 1, 1})->Args({-10, 1, 1})
    ->Args({-40, 0, 1})->Args({-10, 0, 1})
    ->Args({-40, 2, 1})->Args({-10, 2, 1})
    ->Args({-40, 1, 0})->Args({-10, 1, 0})
    ->Args({-200, 1, 1})  // noise at 1e-10 of full scale
    ->Args({-1000, 1, 1})->Args({-1000, 0, 1})->Args({-1000, 2, 1})->Args({-1000, 1, 0});  // digital silence

// 64-sample blocks (1333 us), gate open, five seconds of noise at -20 dBFS. Argument: os.
void low_latency_blocks(benchmark::State& state) {
    constexpr uint32_t frames = 64;
    constexpr uint32_t blocks = 3750;
    ChainRig rig(rate, open_gate(int32_t(state.range(0)), true));
    const Stereo source = noise_at(-20.f, frames * blocks, 2);
    Stereo io = source;
    BlockTimes times;
    times.seconds.reserve(blocks);
    for (auto _ : state) {
        io = source;
        times.seconds.clear();
        for (uint32_t b = 0; b < blocks; ++b) {
            const double start = thread_seconds();
            rig.run(io.left.data() + b * frames, io.right.data() + b * frames, frames);
            times.seconds.push_back(thread_seconds() - start);
        }
        benchmark::DoNotOptimize(io.left.data());
    }
    report(state, times, frames / rate);
}
BENCHMARK(low_latency_blocks)->ArgName("os")->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

// N instances on two worker threads, each instance on its own noise, 128-sample blocks,
// one second of audio as fast as the threads go. load: thread CPU of both workers over
// two cores' worth of audio time; n_at_70pct: the instance count that load scales to.
void many_instances(benchmark::State& state) {
    constexpr uint32_t frames = 128;
    constexpr uint32_t blocks = 375;
    const int count = int(state.range(0));
    std::vector<std::unique_ptr<ChainRig>> rigs;
    std::vector<Stereo> inputs;
    for (int i = 0; i < count; ++i) {
        rigs.push_back(std::make_unique<ChainRig>(rate, ChainSettings{}));
        inputs.push_back(noise_at(-20.f, frames * blocks, uint32_t(10 + i)));
    }
    double load = 0.0;
    for (auto _ : state) {
        std::atomic<double> cpu{0.0};
        auto worker = [&](int first) {
            std::vector<float> left(frames), right(frames);
            const double start = thread_seconds();
            for (uint32_t b = 0; b < blocks; ++b) {
                for (int i = first; i < count; i += 2) {
                    std::copy_n(inputs[i].left.data() + b * frames, frames, left.data());
                    std::copy_n(inputs[i].right.data() + b * frames, frames, right.data());
                    rigs[i]->run(left.data(), right.data(), frames);
                }
            }
            double expected = cpu.load();
            while (!cpu.compare_exchange_weak(expected, expected + thread_seconds() - start)) {}
        };
        std::thread a(worker, 0), b(worker, 1);
        a.join();
        b.join();
        load = cpu.load() / (2.0 * blocks * frames / rate);
    }
    state.counters["load"] = load;
    state.counters["n_at_70pct"] = std::floor(0.7 * count / load);
}
BENCHMARK(many_instances)->ArgName("n")->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Plays the host's background thread: builds every posted request.
struct Builder {
    std::shared_ptr<RebuildSlot> slot;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<RebuildRequest> queue;
    bool stop = false;
    std::thread thread{[this] { loop(); }};

    explicit Builder(std::shared_ptr<RebuildSlot> s) : slot(std::move(s)) {}
    ~Builder() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        wake.notify_all();
        thread.join();
    }
    void post(const RebuildRequest& r) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(r);
        }
        wake.notify_all();
    }
    void loop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stop || !queue.empty(); });
            if (stop) return;
            const RebuildRequest r = queue.front();
            queue.pop_front();
            lock.unlock();
            build_prebuilt(r, *slot);
            lock.lock();
        }
    }
};

// Real-time mode, 128-sample blocks paced at real time for four seconds, capsule, feed
// and oversampling changing every 200 ms; the rebuilds run on a background thread.
void worst_block_reconfiguring(benchmark::State& state) {
    constexpr uint32_t frames = 128;
    constexpr uint32_t blocks = 1500;
    constexpr uint32_t change_every = 75;  // 200 ms
    ChainRig rig(rate, ChainSettings{}, true);
    Builder builder(rig.slot);
    const Stereo source = noise_at(-20.f, frames * blocks, 3);
    Stereo io = source;
    BlockTimes times;
    times.seconds.reserve(blocks);
    for (auto _ : state) {
        io = source;
        times.seconds.clear();
        auto deadline = std::chrono::steady_clock::now();
        for (uint32_t b = 0; b < blocks; ++b) {
            if (b % change_every == 0 && b > 0) {
                const uint32_t change = b / change_every;
                rig.settings.caps = int32_t(change * 3 % 10);
                rig.settings.feed = int32_t(change * 5 % 7);
                rig.settings.os = int32_t(change % 3);
            }
            const double start = thread_seconds();
            rig.run(io.left.data() + b * frames, io.right.data() + b * frames, frames);
            const std::optional<RebuildRequest> request = take_request(*rig.chain);
            times.seconds.push_back(thread_seconds() - start);
            if (request) builder.post(*request);
            deadline += std::chrono::microseconds(2667);
            std::this_thread::sleep_until(deadline);
        }
        benchmark::DoNotOptimize(io.left.data());
    }
    report(state, times, frames / rate);
}
BENCHMARK(worst_block_reconfiguring)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
