// Cost of one opto gate per host sample at 48 kHz, with the mean Newton iterations per
// solver step (detector and driver counted apart). Signals: silence, a steady 1 kHz tone
// that holds the gate open, a tone switched on and off every 250 ms so that the gate keeps
// opening and closing, and white noise of 30 mV peak, which keeps every junction moving (the
// most Newton iterations per sample of the four). Flush-to-zero is on, as in the block
// processor. `plans` counts the eliminations recorded afresh.
//
// opto_gate_critical_path adds the limit of the solver's arithmetic on this processor: the
// longest chain of dependent operations of one Newton iteration (junction stamps, the
// recorded elimination and back substitution, the step), priced with the latencies of add,
// multiply and divide measured here. Comparisons, branches and pivot checks count as free
// and the exponential as its arithmetic alone, so the limit is optimistic: no implementation
// of the same operations takes less. limit_serial_ns_per_sample is the detector's and the
// driver's chains one after the other (the driver reads the detector's output of the same
// sample); limit_overlapped_ns_per_sample the longer of the two alone, as if the detector's
// next sample ran entirely in the shadow of the driver.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "dsp/denormals.h"
#include "dsp/opto_gate.h"

namespace {

using namespace qor::dsp;

enum Signal : int64_t { silence, steady_tone, gating, noise };

std::vector<double> detector_signal(Signal signal, uint32_t frames) {
    constexpr double rate = 48000.0;
    std::vector<double> v(frames, 0.0);
    if (signal == silence) return v;
    if (signal == noise) {
        uint32_t state = 1;
        for (double& x : v) {
            state = state * 1664525u + 1013904223u;
            x = 0.03 * (double(state >> 8) / 8388608.0 - 1.0);
        }
        return v;
    }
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
BENCHMARK(opto_gate_per_sample)->ArgName("signal")->Arg(silence)->Arg(steady_tone)->Arg(gating)->Arg(noise);

// Nanoseconds per operation in a chain of dependent operations `op`, the least of a few runs.
template <class Op>
double chain_latency_ns(Op op) {
    constexpr int length = 1 << 16;
    double best = 1e9;
    for (int run = 0; run < 9; ++run) {
        double v = 1.0;
        benchmark::DoNotOptimize(v);
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < length; ++i) v = op(v);
        benchmark::DoNotOptimize(v);
        const auto end = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(end - begin).count() / length);
    }
    return best;
}

struct Latencies {
    double add, mul, div;  // ns
};

Latencies measure_latencies() {
    double c = 1e-300, k = 1.0000001, d = 0.9999999;  // opaque to the compiler
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(k);
    benchmark::DoNotOptimize(d);
    return {chain_latency_ns([&](double v) { return v + c; }), chain_latency_ns([&](double v) { return v * k; }),
            chain_latency_ns([&](double v) { return v / d; })};
}

// The critical path of one Newton iteration of a folded circuit through `plan`, in ns. The
// stamped entries are ready after v, v / Vt, the exponential (5 multiplies and 7 adds deep),
// the conductance and its addition; the other entries at once. Then every operation of the
// plan's elimination and back substitution (a multiply, then a subtraction) in dependency
// order, and the step x += alpha (y - x).
double iteration_path_ns(const qor::riesic::EliminationPlan& plan, const qor::riesic::PlannedElimination& plans,
                         uint32_t n, const Latencies& l) {
    const double exp_path = 5 * l.mul + 7 * l.add;
    const double stamped = l.add + l.mul + exp_path + l.mul + l.add;
    std::vector<double> ready(size_t(n) * n, 0.0), rhs(n, 0.0), y(n, 0.0), inverse(n, 0.0);
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j < n; ++j)
            if ((plans.stamp_pattern[i] >> j & 1) != 0) ready[i * n + j] = stamped;
        if (plans.stamp_pattern[i] != 0) rhs[i] = stamped + l.mul + l.add;
    }
    auto begin_of = [](const uint16_t* ends, uint32_t k) { return k == 0 ? 0u : uint32_t(ends[k - 1]); };
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t p = plan.pivot[k];
        inverse[k] = ready[p * n + k] + l.div;
        for (uint32_t q = begin_of(plan.targets_end, k); q < plan.targets_end[k]; ++q) {
            const uint32_t t = plan.targets[q];
            const double f = std::max(ready[t * n + k], inverse[k]) + l.mul;
            for (uint32_t c = begin_of(plan.columns_end, k); c < plan.columns_end[k]; ++c) {
                const uint32_t j = plan.columns[c];
                ready[t * n + j] = std::max(ready[t * n + j], std::max(f, ready[p * n + j]) + l.mul) + l.add;
            }
            rhs[t] = std::max(rhs[t], std::max(f, rhs[p]) + l.mul) + l.add;
        }
    }
    uint32_t q = 0;
    double solved = 0.0;
    for (uint32_t i = n; i-- > 0;) {
        const uint32_t p = plan.pivot[i];
        double sum = rhs[p];
        for (; q < plan.back_columns_end[i]; ++q) {
            const uint32_t j = plan.back_columns[q];
            sum = std::max(sum, std::max(ready[p * n + j], y[j]) + l.mul) + l.add;
        }
        y[i] = std::max(sum, inverse[i]) + l.mul;
        solved = std::max(solved, y[i]);
    }
    return solved + l.add + l.mul + l.add;
}

// The mean path over the plans the circuit keeps.
double kept_plans_path_ns(const qor::riesic::TransientCircuit& circuit, const Latencies& l) {
    const qor::riesic::PlannedElimination& plans = circuit.folded.plans;
    const uint32_t n = uint32_t(circuit.folded.junction_nodes.size());
    double sum = 0.0;
    int count = 0;
    for (const qor::riesic::EliminationPlan& plan : plans.plans_kept) {
        if (!plan.valid) continue;
        sum += iteration_path_ns(plan, plans, n, l);
        ++count;
    }
    return count == 0 ? 0.0 : sum / count;
}

void opto_gate_critical_path(benchmark::State& state) {
    const Signal signal = Signal(state.range(0));
    const std::vector<double> input = detector_signal(signal, 96000);
    OptoGate gate = new_opto_gate(48000.0, GateConfig{});
    const FlushToZeroScope flush_to_zero;
    for (double v : input) process(gate, v);  // the plans of a whole period recorded
    const uint64_t detector_before = gate.detector.iterations, driver_before = gate.driver.iterations;
    uint64_t steps = 0;
    size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(process(gate, input[at]));
        at = at + 1 == input.size() ? 0 : at + 1;
        ++steps;
    }
    const Latencies l = measure_latencies();
    const double detector_iterations = double(gate.detector.iterations - detector_before) / double(steps);
    const double driver_iterations = double(gate.driver.iterations - driver_before) / double(steps);
    const double detector_path = kept_plans_path_ns(gate.detector, l);
    const double driver_path = kept_plans_path_ns(gate.driver, l);
    state.counters["ns_per_sample"] =
        benchmark::Counter(double(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["add_ns"] = l.add;
    state.counters["mul_ns"] = l.mul;
    state.counters["div_ns"] = l.div;
    state.counters["limit_detector_iteration_ns"] = detector_path;
    state.counters["limit_driver_iteration_ns"] = driver_path;
    state.counters["limit_serial_ns_per_sample"] =
        detector_iterations * detector_path + driver_iterations * driver_path;
    state.counters["limit_overlapped_ns_per_sample"] =
        std::max(detector_iterations * detector_path, driver_iterations * driver_path);
}
BENCHMARK(opto_gate_critical_path)->ArgName("signal")->Arg(silence)->Arg(steady_tone)->Arg(gating)->Arg(noise);

}  // namespace

BENCHMARK_MAIN();
