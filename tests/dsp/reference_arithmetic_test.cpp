// The block processor with its fast solver paths against the same chain solved plainly
// (every Newton iteration stamped and eliminated densely, the gate's systems by the dense
// elimination) over a corpus of capsule, feed, oversampling, rate and level: the output
// stays within 1e-6 of full scale and the solvers take the same iterations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "tests/dsp/chain_rig.h"

namespace qor::dsp {
namespace {

// The flags sit inside the circuit and gate objects themselves, so they hold only while those
// objects stay in place. The test therefore leaves the settings alone after this call, since a
// capsule, feed or oversampling change would swap in newly built circuits.
void solve_plainly(SignalChain& c) {
    for (MicCircuit* circuit : {&c.circuit_l, &c.circuit_r, &c.circuit_idle}) circuit->preamp.workspace.reference = true;
    for (OptoGate* gate : {&c.gate_1, &c.gate_2})
        gate->detector.elimination = gate->driver.elimination = riesic::Elimination::reference;
}

// The idle circuit is summed too, so a difference in how often it is stepped shows up as well as
// one in the two audible channels.
uint64_t newton_iterations(const SignalChain& c) {
    return c.circuit_l.preamp.workspace.iterations + c.circuit_r.preamp.workspace.iterations +
           c.circuit_idle.preamp.workspace.iterations;
}

uint64_t gate_iterations(const SignalChain& c) {
    return c.gate_1.detector.iterations + c.gate_1.driver.iterations + c.gate_2.detector.iterations +
           c.gate_2.driver.iterations;
}

// Widening the first term makes the whole left-to-right sum run in 64 bits.
uint64_t failures(const SignalChain& c) {
    return uint64_t(c.circuit_l.preamp.failures_total) + c.circuit_r.preamp.failures_total +
           c.circuit_idle.preamp.failures_total + c.gate_1.detector.failures + c.gate_1.driver.failures +
           c.gate_2.detector.failures + c.gate_2.driver.failures;
}

// Ten capsules, three oversampling options, two rates and two levels make 120 pairs of chains,
// each run for four blocks.
TEST(ReferenceArithmetic, FastPathsStayWithinAMillionthOfFullScale) {
    constexpr uint32_t frames = 1024, block = 256;
    for (int32_t caps = 0; caps < 10; ++caps) {
        for (int32_t os : {0, 1, 2}) {
            for (float rate : {44100.f, 96000.f}) {
                for (float dbfs : {-40.f, -10.f}) {
                    ChainSettings settings;
                    settings.caps = caps;
                    // Capsules 0 to 9 give feeds 0, 3, 6, 2, 5, 1, 4, 0, 3, 6, so feeds 0, 3 and 6
                    // each meet two capsules.
                    settings.feed = caps * 3 % 7;  // every feed, with several capsules
                    settings.os = os;
                    settings.link = caps % 2 == 0;
                    testing::ChainRig fast(rate, settings), plain(rate, settings);
                    solve_plainly(*plain.chain);
                    testing::Stereo in = testing::noise(frames, std::pow(10.f, dbfs / 20.f), uint32_t(caps + 1));
                    // Silence starts at sample 682, inside the third block, and lasts 342 samples.
                    for (uint32_t i = frames * 2 / 3; i < frames; ++i) in.left[i] = in.right[i] = 0.f;  // release
                    // The counters are cumulative, so they are read before the run and only the
                    // differences are compared.
                    const uint64_t newton_before = newton_iterations(*fast.chain);
                    const uint64_t gate_before = gate_iterations(*fast.chain);
                    const uint64_t plain_newton_before = newton_iterations(*plain.chain);
                    const uint64_t plain_gate_before = gate_iterations(*plain.chain);
                    const testing::Stereo a = fast.run_all(in, block);
                    const testing::Stereo b = plain.run_all(in, block);
                    float largest = 0.f;
                    for (uint32_t i = 0; i < frames; ++i)
                        largest = std::max({largest, std::fabs(a.left[i] - b.left[i]), std::fabs(a.right[i] - b.right[i])});
                    const std::string where = "caps " + std::to_string(caps) + " os " + std::to_string(os) + " rate " +
                                              std::to_string(int(rate)) + " level " + std::to_string(int(dbfs));
                    // The bound is absolute, the same at both input levels.
                    EXPECT_LE(largest, 1e-6f) << where;
                    // Equal counts are a separate demand from close output: a solver could land
                    // within the bound after a different number of steps.
                    EXPECT_EQ(newton_iterations(*fast.chain) - newton_before,
                              newton_iterations(*plain.chain) - plain_newton_before) << where;
                    EXPECT_EQ(gate_iterations(*fast.chain) - gate_before,
                              gate_iterations(*plain.chain) - plain_gate_before) << where;
                    // Failures are compared as totals since construction, not as differences over
                    // the run.
                    EXPECT_EQ(failures(*fast.chain), failures(*plain.chain)) << where;
                }
            }
        }
    }
}

}  // namespace
}  // namespace qor::dsp
