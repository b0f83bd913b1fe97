// The feed and preamp circuit against an independent simulation of the same circuit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <variant>
#include <vector>

#include "dsp/mic_circuit.h"
#include "dsp/preamp.h"
#include "spice_result.h"

namespace qor::dsp {
namespace {

// With the carbon element held at a fixed resistance the settled circuit sits at its DC
// operating point; tests/dsp/spice/preamp.cir is the same circuit for ngspice, run for a
// table of feeds, element resistances and trims.
TEST(Preamp, OperatingPointMatchesTheSpiceDeck) {
    const auto cases = testing::read_spice_result("preamp.txt");
    ASSERT_GE(cases.size(), 8u);
    for (const testing::SpiceCase& k : cases) {
        ASSERT_EQ(k.label.size(), 3u);
        ASSERT_EQ(k.volts.size(), preamp_nodes);
        const uint8_t feed = uint8_t(k.label[0]);
        const double ohms = k.label[1], trim = k.label[2];
        PreampCircuit p = make_preamp();
        p.feed = feed_supply(feed);
        p.trim = trim;
        settle(p, element_drive(ohms));
        for (uint32_t node = 1; node <= preamp_nodes; ++node)
            EXPECT_NEAR(node_voltage(p, node), k.volts[node - 1], 1e-6)
                << "node " << node << ", feed " << int(feed) << ", " << ohms << " ohms, trim " << trim;
    }
}

// Small signal, where the capacitors count: the element's resistance swung by 0.01 ohm at a
// few frequencies, the supply node's and the collector's swing per volt of I0 dR against an
// ngspice AC analysis of the same circuit (tests/dsp/spice/preamp_ac.cir), at 192 kHz.
TEST(Preamp, SmallSignalResponseMatchesTheSpiceDeck) {
    const auto cases = testing::read_spice_result("preamp_ac.txt");
    ASSERT_GE(cases.size(), 4u);
    const double rate = 192000.0, h = 1.0 / rate, rest_ohms = 111.0, swing_ohms = 0.01;
    for (const testing::SpiceCase& k : cases) {
        ASSERT_EQ(k.label.size(), 1u);
        ASSERT_EQ(k.volts.size(), 4u);
        const double freq = k.label[0];
        // Supply node (where the 100 uF decoupling shows) and collector.
        const std::complex<double> want[2] = {std::polar(k.volts[0], k.volts[1]), std::polar(k.volts[2], k.volts[3])};
        PreampCircuit p = make_preamp();
        p.feed = feed_supply(4);
        p.trim = 0.5;
        settle(p, element_drive(rest_ohms));
        const double rest[2] = {node_voltage(p, 1), node_voltage(p, 4)};
        const double i0 = node_voltage(p, 2) / rest_ohms;
        const uint32_t period = uint32_t(std::lround(rate / freq));
        const uint32_t start = uint32_t(0.5 * rate) / period * period;  // transients gone
        const uint32_t end = start + 2 * period;
        std::complex<double> sum[2] = {0.0, 0.0};
        for (uint32_t n = 0; n < end; ++n) {
            const double phase = 2.0 * M_PI * double(n % period) / double(period);
            ASSERT_TRUE(solve(p, element_drive(rest_ohms + swing_ohms * std::sin(phase)), h, 0)) << freq << " " << n;
            if (n < start) continue;
            const std::complex<double> reference(std::sin(phase), std::cos(phase));
            sum[0] += (node_voltage(p, 1) - rest[0]) * reference;
            sum[1] += (node_voltage(p, 4) - rest[1]) * reference;
        }
        // Backward Euler's capacitor admittance is off by about w h / 2 relative, which shows
        // where a capacitor sets a node (the decoupled supply at 1 kHz).
        const double tolerance = std::max(0.003, 2.0 * M_PI * freq * h);
        for (int node = 0; node < 2; ++node) {
            const std::complex<double> got = sum[node] * (2.0 / double(end - start)) / (i0 * swing_ohms);
            EXPECT_LT(std::abs(got - want[node]), tolerance * std::abs(want[node]))
                << freq << " Hz, node " << (node == 0 ? 1 : 4) << ": " << got << " against " << want[node];
        }
    }
}

// The preamp's solve on its reduced network against the plain reference on the element
// list, as the circuit runs: each sample's netlist solved again from the sample's start
// with the reference's two attempts must land on the same node voltages and take as many
// iterations. Element and external drive (push-pull capsule) with a loud swing that drives
// the transistor hard, silence, and a trim change part way.
TEST(Preamp, ReducedSolveMatchesTheReferenceWhileRunning) {
    const double h = 1.0 / 96000.0;
    for (const PreampDrive::Kind kind : {PreampDrive::element, PreampDrive::external}) {
        PreampCircuit p = make_preamp();
        p.h = h;
        const auto drive_at = [kind](uint32_t i) {
            const double swing = i % 8000 < 5000 ? std::sin(6.2831853 * 700.0 * double(i) / 96000.0) : 0.0;
            return kind == PreampDrive::element ? element_drive(110.0 * std::pow(4.0, swing))
                                                : external_drive(6.0 * swing, 230.0);
        };
        settle(p, drive_at(0));
        PreampCircuit plain = p;
        plain.workspace.reference = true;
        mna::NodalWorkspace reference = mna::make_workspace(preamp_nodes);
        std::vector<double> x(preamp_nodes);
        uint32_t compared = 0;
        const uint32_t samples = 24000;
        for (uint32_t i = 0; i < samples; ++i) {
            if (i == 12000) p.trim = plain.trim = 0.15;
            const PreampDrive drive = drive_at(i);
            // The netlist of this sample, written from the state before the solve.
            plain.x = p.x;
            plain.u_supply = p.u_supply, plain.u_coupling = p.u_coupling, plain.u_rail = p.u_rail;
            build_netlist(plain, drive, h);
            const uint64_t before = p.workspace.iterations;
            const bool converged = solve(p, drive, h, preamp_max_depth);  // one step, no halving
            x.assign(plain.x.begin(), plain.x.end());
            const uint64_t reference_before = reference.iterations;
            mna::NewtonOutcome outcome = mna::newton_reference(plain.circuit, x, 1.0, preamp_max_iterations,
                                                               mna::first_step_limit, reference);
            if (outcome.kind == mna::NewtonOutcome::not_converged) {
                x.assign(plain.x.begin(), plain.x.end());
                outcome = mna::newton_reference(plain.circuit, x, 1.0, mna::retry_iterations,
                                                mna::retry_step_limit, reference);
            }
            ASSERT_EQ(converged, outcome.kind == mna::NewtonOutcome::converged) << int(kind) << " at " << i;
            if (!converged) continue;
            ASSERT_EQ(p.workspace.iterations - before, reference.iterations - reference_before) << int(kind) << " at " << i;
            for (uint32_t k = 0; k < preamp_nodes; ++k)
                ASSERT_NEAR(p.x[k], x[k], 1e-9 * (1.0 + std::fabs(x[k]))) << int(kind) << " node " << k + 1 << " at " << i;
            ++compared;
        }
        EXPECT_GT(compared, samples * 9 / 10) << int(kind);
    }
}

}  // namespace
}  // namespace qor::dsp
