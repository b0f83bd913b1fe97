// Cost of a rate converter per host sample for each code, around the identity circuit, so
// that only the half-band stages, the held values and the pad are measured. Blocks of 512
// host samples; the pad is that of the 192 kHz row (181 samples).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "dsp/rate_converter.h"

namespace {

using namespace qor::dsp;

void convert_block(benchmark::State& state) {
    constexpr uint32_t frames = 512;
    RateConverter converter = new_rate_converter(RateCode(state.range(0)));
    set_latency_max(converter, 181);
    std::mt19937 random(1);
    std::uniform_real_distribution<float> value(-1.f, 1.f);
    std::vector<float> in(frames), out(frames);
    for (float& v : in) v = value(random);
    const auto identity = [](float s) { return s; };

    for (auto _ : state) {
        for (uint32_t i = 0; i < frames; ++i) out[i] = process(converter, in[i], identity);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
    state.counters["ns_per_host_sample"] =
        benchmark::Counter(double(state.iterations()) * frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// 0 quarter, 1 half, 2 unity, 3 double, 4 quadruple rate.
BENCHMARK(convert_block)->ArgName("code")->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
