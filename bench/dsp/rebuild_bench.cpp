// Where the background build's time goes, and what one build of a set of circuits costs:
// the three circuits for a capsule change at 48 kHz with "2x" (circuit rate 96 kHz).
//
// The chamber's normalisation is measured once per capsule and rate and then taken from a
// cache, so "cold" runs use a rate never seen before on every iteration (a few millihertz
// apart), which is what every build cost before. `three_built_one_by_one_cold` is the
// procedure the build used before: each of the three circuits built at the host rate and
// then set to the circuit rate, measuring the normalisation each time. Compare it with
// `build_prebuilt_cold` (a capsule the session has not used at this rate yet) and
// `build_prebuilt_cached` in the same run.
#include <benchmark/benchmark.h>

#include "dsp/chamber.h"
#include "dsp/mic_circuit.h"
#include "dsp/rate_converter.h"
#include "dsp/rebuild.h"

namespace {

using namespace qor::dsp;

constexpr float host_rate = 48000.f;
constexpr float circuit_rate_hz = 96000.f;

// A host rate not used before in this process: 48 kHz plus a few millihertz.
float fresh_host_rate() {
    static uint32_t count = 0;
    return host_rate + 0.0078125f * float(++count % 100000);
}

void chamber_design_cold(benchmark::State& state) {
    ChamberFilter filter;
    for (auto _ : state) {
        design_chamber(filter, uint8_t(state.range(0)), 2.f * fresh_host_rate());
        benchmark::DoNotOptimize(filter.gain);
    }
}
BENCHMARK(chamber_design_cold)->Arg(5)->Arg(4);

void chamber_design_cached(benchmark::State& state) {
    ChamberFilter filter;
    for (auto _ : state) {
        design_chamber(filter, uint8_t(state.range(0)), circuit_rate_hz);
        benchmark::DoNotOptimize(filter.gain);
    }
}
BENCHMARK(chamber_design_cached)->Arg(5)->Arg(4);

void operating_point(benchmark::State& state) {
    MicCircuit circuit = build_mic_circuit(host_rate, make_mic_config(uint8_t(state.range(0)), 4, 0.5));
    set_rate(circuit, circuit_rate_hz);
    for (auto _ : state) {
        reset(circuit);
        benchmark::DoNotOptimize(circuit.output_scale);
    }
}
BENCHMARK(operating_point)->Arg(5)->Arg(2);

void three_built_one_by_one_cold(benchmark::State& state) {
    const MicCircuitConfig config = make_mic_config(uint8_t(state.range(0)), 4, 0.5);
    for (auto _ : state) {
        MicCircuit circuits[3];
        for (MicCircuit& c : circuits) {
            const float rate = fresh_host_rate();
            c = build_mic_circuit(rate, config);
            set_rate(c, 2.f * rate);
        }
        benchmark::DoNotOptimize(circuits[2].output_scale);
    }
}
BENCHMARK(three_built_one_by_one_cold)->Arg(5)->Arg(2)->Unit(benchmark::kMillisecond);

void build_prebuilt_cold(benchmark::State& state) {
    RebuildSlot slot;
    for (auto _ : state) {
        build_prebuilt({0.5f, fresh_host_rate(), uint8_t(state.range(0)), 4, 1}, slot);
        benchmark::DoNotOptimize(slot.box->left.output_scale);
    }
}
BENCHMARK(build_prebuilt_cold)->Arg(5)->Arg(2)->Unit(benchmark::kMillisecond);

void build_prebuilt_cached(benchmark::State& state) {
    RebuildSlot slot;
    const RebuildRequest request{0.5f, host_rate, uint8_t(state.range(0)), 4, 1};
    for (auto _ : state) {
        build_prebuilt(request, slot);
        benchmark::DoNotOptimize(slot.box->left.output_scale);
    }
}
BENCHMARK(build_prebuilt_cached)->Arg(5)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
