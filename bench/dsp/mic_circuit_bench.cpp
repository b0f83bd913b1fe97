// Cost of one microphone channel per circuit sample for the default capsule and feed
// ("4 FE 560 01", "60 V / 40 mA", trim 0.5), driven by a 1 kHz sine at -20 dBFS. The
// argument is the circuit rate in Hz; newton_iterations is the mean number of Newton
// iterations per sample. The pair cases step a left and a right channel (the tone and its
// quarter-period shift) one after the other or side by side (process_pair, as the block
// processor does); their ns_per_sample is per pair of samples.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

#include "dsp/mic_circuit.h"

namespace {

using namespace qor::dsp;

void process_default_channel(benchmark::State& state) {
    const float rate = float(state.range(0));
    MicCircuit circuit = build_mic_circuit(rate, make_mic_config(5, 4, 0.5));
    set_rate(circuit, rate);
    const uint32_t period = uint32_t(rate / 1000.f);  // whole periods of the tone
    std::vector<float> tone(period * 10);
    for (uint32_t i = 0; i < tone.size(); ++i) tone[i] = 0.1f * std::sin(6.2831853f * 1000.f * float(i) / rate);

    const uint64_t iterations_before = circuit.preamp.workspace.iterations;
    for (auto _ : state) {
        float sum = 0.f;
        for (const float x : tone) sum += process(circuit, x);
        benchmark::DoNotOptimize(sum);
    }
    const double samples = double(state.iterations()) * double(tone.size());
    state.SetItemsProcessed(int64_t(samples));
    state.counters["ns_per_sample"] =
        benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["newton_iterations"] = double(circuit.preamp.workspace.iterations - iterations_before) / samples;
    state.counters["solve_failures"] = double(circuit.preamp.failures_total);
}
BENCHMARK(process_default_channel)->Arg(48000)->Arg(96000)->Arg(192000);

// range(1): 0 each channel on its own, 1 side by side.
void process_channel_pair(benchmark::State& state) {
    const float rate = float(state.range(0));
    const bool side_by_side = state.range(1) != 0;
    MicCircuit left = build_mic_circuit(rate, make_mic_config(5, 4, 0.5));
    set_rate(left, rate);
    MicCircuit right = left;
    const uint32_t period = uint32_t(rate / 1000.f);
    std::vector<float> tone(period * 10);
    for (uint32_t i = 0; i < tone.size(); ++i) tone[i] = 0.1f * std::sin(6.2831853f * 1000.f * float(i) / rate);

    for (auto _ : state) {
        float sum = 0.f;
        for (uint32_t i = 0; i < tone.size(); ++i) {
            const float x_l = tone[i], x_r = tone[(i + period / 4) % tone.size()];
            if (side_by_side) {
                const std::array<float, 2> y = process_pair(left, right, x_l, x_r);
                sum += y[0] + y[1];
            } else {
                sum += process(left, x_l) + process(right, x_r);
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    const double samples = double(state.iterations()) * double(tone.size());
    state.counters["ns_per_sample"] =
        benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(process_channel_pair)->ArgsProduct({{96000, 192000}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
