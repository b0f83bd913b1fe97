// Cost of the block processor per stereo sample: 48 kHz, 512-sample blocks, default
// settings. The argument is the peak input level in dBFS: -10 drives the soft limit and
// the output clip on most samples, -40 leaves both linear.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "dsp/signal_chain.h"

namespace {

using namespace qor;
using namespace qor::dsp;

void process_default_block(benchmark::State& state) {
    constexpr float rate = 48000.f;
    constexpr uint32_t frames = 512;
    const ChainSettings settings{};  // thresh -30, step 20, flat, linked, caps 5, feed 4, trim 0.5, os 1
    LinearSmoother micgain, mix, input, ref, output;
    for (auto [smoother, value] : {std::pair{&micgain, 15.f}, {&mix, 1.f}, {&input, 6.f}, {&ref, 0.f}, {&output, -12.f}}) {
        set_ramp_time(*smoother, rate, 0.03);
        jump_to(*smoother, value);
    }
    const ChainSmoothers smoothers{&micgain, &mix, &input, &ref, &output};
    MeterBlock meter;
    auto chain = activate_chain(rate, settings, std::make_shared<RebuildSlot>());

    std::mt19937 random(1);
    const float peak = std::pow(10.f, float(state.range(0)) / 20.f);
    std::uniform_real_distribution<float> value(-peak, peak);
    std::vector<float> source_l(frames), source_r(frames), left(frames), right(frames);
    for (uint32_t i = 0; i < frames; ++i) source_l[i] = value(random), source_r[i] = value(random);

    for (auto _ : state) {
        std::copy(source_l.begin(), source_l.end(), left.begin());  // a few ns per block
        std::copy(source_r.begin(), source_r.end(), right.begin());
        process(*chain, settings, smoothers, {left.data(), right.data(), frames, nullptr, nullptr, 0, 0}, meter);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
    state.counters["ns_per_stereo_sample"] =
        benchmark::Counter(double(state.iterations()) * frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(process_default_block)->Arg(-10)->Arg(-40);

}  // namespace

BENCHMARK_MAIN();
