// Cost of one opto gate per host sample at 48 kHz, with the mean Newton iterations per
// solver step (detector and driver counted apart). Signals: silence, a steady 1 kHz tone
// that holds the gate open, and a tone switched on and off every 250 ms so that the gate
// keeps opening and closing. Flush-to-zero is on, as in the block processor.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "dsp/denormals.h"
#include "dsp/opto_gate.h"

namespace {

using namespace qor::dsp;

enum Signal : int64_t { silence, steady_tone, gating };

std::vector<double> detector_signal(Signal signal, uint32_t frames) {
    constexpr double rate = 48000.0;
    std::vector<double> v(frames, 0.0);
    if (signal == silence) return v;
    for (uint32_t i = 0; i < frames; ++i) {
        const bool on = signal == steady_tone || (i / 12000) % 2 == 0;
        v[i] = on ? 0.1 * std::sin(2.0 * M_PI * 1000.0 * double(i) / rate) : 0.0;
    }
    return v;
}

void opto_gate_per_sample(benchmark::State& state) {
    const Signal signal = Signal(state.range(0));
    const std::vector<double> input = detector_signal(signal, 96000);  // two seconds, looped
    OptoGate gate = new_opto_gate(48000.0, GateConfig{});
    const uint64_t detector_before = gate.detector.iterations, driver_before = gate.driver.iterations;
    uint64_t steps = 0;
    size_t at = 0;
    const FlushToZeroScope flush_to_zero;  // as in the block processor
    for (auto _ : state) {
        benchmark::DoNotOptimize(process(gate, input[at]));
        at = at + 1 == input.size() ? 0 : at + 1;
        ++steps;
    }
    state.counters["ns_per_sample"] =
        benchmark::Counter(double(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["detector_iterations"] = double(gate.detector.iterations - detector_before) / double(steps);
    state.counters["driver_iterations"] = double(gate.driver.iterations - driver_before) / double(steps);
    state.counters["plans"] = double(gate.detector.plans + gate.driver.plans);
    state.counters["failures"] = double(gate.detector.failures + gate.driver.failures);
}
BENCHMARK(opto_gate_per_sample)->ArgName("signal")->Arg(silence)->Arg(steady_tone)->Arg(gating);

}  // namespace

BENCHMARK_MAIN();
