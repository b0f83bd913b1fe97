// The opto gate: its circuit split, controls, operating point, opening and closing.
#include "dsp/opto_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "dsp/gate_circuit.h"
#include "spice_result.h"

namespace qor::dsp {
namespace {

using riesic::voltage;

constexpr double rate = 48000.0;

double tone(uint32_t i, double amplitude, double sample_rate = rate) {
    return amplitude * std::sin(2.0 * M_PI * 1000.0 * double(i) / sample_rate);
}

// White noise of 30 mV peak, which keeps every junction of the gate moving.
double white_noise(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return 0.03 * (double(state >> 8) / 8388608.0 - 1.0);
}

// Gain after `frames` samples of a 1 kHz tone; the lamp current is read at the end.
double run_tone(OptoGate& g, uint32_t frames, double amplitude, double sample_rate = rate) {
    double gain = g.gain;
    for (uint32_t i = 0; i < frames; ++i) gain = process(g, tone(i, amplitude, sample_rate));
    return gain;
}

TEST(GateCircuit, SplitsAtTheOutputTransformer) {
    EXPECT_EQ(gate_netlist().size(), 48u);
    const auto detector = detector_netlist();
    const auto driver = driver_netlist();
    ASSERT_EQ(detector.size(), 22u + 1u);
    ASSERT_EQ(driver.size(), 25u + 1u);
    const auto* load = std::get_if<riesic::Resistor>(&detector.back());
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(load->a, 12u);
    EXPECT_NEAR(load->r, 79488.96, 0.01);
    const auto* input = std::get_if<riesic::Source>(&driver.back());
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->node, 1u);
    EXPECT_TRUE(input->use_input);
    EXPECT_EQ(input->r, 0.001);
    // The lamp is the driver's node 16, behind its 93.26 ohm source to -15 V.
    const auto* lamp = std::get_if<riesic::Source>(&driver[driver.size() - 2]);
    ASSERT_NE(lamp, nullptr);
    EXPECT_EQ(lamp->node, driver_lamp);
    EXPECT_EQ(lamp->v_dc, -15.0);
}

// Both circuits at their operating point for the default settings against ngspice runs of
// the same circuits (tests/dsp/spice/detector.cir and driver.cir), within 1 uV. The one
// exception is the base between the switch's two transistors, both off there: only leakage
// of about 1e-11 A holds it, and the solver's relative tolerance (0.001 of a step) leaves it
// some 1e-5 V short of where that leakage puts it.
TEST(GateCircuit, OperatingPointsMatchTheSpiceDecks) {
    const OptoGate g = new_opto_gate(rate, GateConfig{});
    struct Case {
        const char* result;
        const riesic::TransientCircuit* circuit;
        riesic::Node leakage_node;
    };
    for (const Case& k : {Case{"detector.txt", &g.detector, 0}, Case{"driver.txt", &g.driver, 7}}) {
        const auto stored = testing::read_spice_result(k.result);
        ASSERT_EQ(stored.size(), 1u) << k.result;
        ASSERT_EQ(stored[0].volts.size(), k.circuit->n) << k.result;
        for (riesic::Node node = 1; node <= k.circuit->n; ++node)
            EXPECT_NEAR(voltage(*k.circuit, node), stored[0].volts[node - 1], node == k.leakage_node ? 5e-5 : 1e-6)
                << k.result << " node " << node;
    }
}

TEST(OptoGate, ControlsFollowTheSettings) {
    struct Case {
        GateConfig config;
        double lower, upper, weighting, r_step;
    };
    auto config = [](uint64_t finite, double step, double threshold, uint8_t weighted) {
        GateConfig c;
        c.finite = finite;
        c.step = step;
        c.threshold = threshold;
        c.weighted = weighted;
        return c;
    };
    const double l40 = 10000.0 * std::pow(10.0, -0.5);
    const Case cases[] = {
        {config(1, 20.0, -40.0, 0), l40, 10000.0 - l40, 0.001, 90000.0},
        {config(0, 20.1, -40.0, 1), l40, 10000.0 - l40, 1e12, 9.99e6},    // above 20: 60 dB
        {config(1, 0.0, -50.0, 0), 10000.0, 0.001, 0.001, 0.001},         // never attenuates
        {config(1, -3.0, -70.0, 0), 10000.0, 0.001, 0.001, 0.001},        // both clamped
        {config(1, 6.0, -10.0, 0), 100.0, 9900.0, 0.001, (std::pow(10.0, 0.3) - 1.0) * 10000.0},
        {config(1, 35.0, 5.0, 1), 100.0, 9900.0, 1e12, 90000.0},          // clamped to 20 dB
    };
    for (const Case& k : cases) {
        const GateControls c = gate_controls(k.config);
        EXPECT_NEAR(c.lower, k.lower, 1e-9 * k.lower) << k.config.threshold;
        EXPECT_NEAR(c.upper, k.upper, 1e-9 * k.upper) << k.config.threshold;
        EXPECT_EQ(c.weighting, k.weighting);
        EXPECT_NEAR(c.r_step, k.r_step, 1e-6 * k.r_step) << k.config.step;
        EXPECT_EQ(c.input, 1.0);
        EXPECT_EQ(c.timing_1, 1000.0);
        EXPECT_EQ(c.timing_2, 0.001);
    }
    // Divider: dark cell at 20 dB about -20 dB; full light 0.990.
    EXPECT_NEAR(divider_gain(90000.0, 1e9), 0.1, 1e-4);
    EXPECT_NEAR(divider_gain(90000.0, 100.0), 10000.0 / (100.0 * 90000.0 / 90100.0 + 10000.0), 1e-15);
    EXPECT_NEAR(divider_gain(90000.0, 100.0), 0.990, 1e-3);
}

TEST(OptoGate, OperatingPointBiasesTheDetectorAsAnAmplifierWithTheLampDark) {
    const OptoGate g = new_opto_gate(rate, GateConfig{});
    EXPECT_EQ(g.detector.failures + g.driver.failures, 0u);
    // Each of the three detector transistors: base-emitter forward, base-collector reverse.
    struct Transistor {
        bool npn;
        riesic::Node c, b, e;
    };
    for (const Transistor& t : {Transistor{false, 5, 4, 6}, Transistor{true, 9, 5, 8}, Transistor{false, 11, 9, 10}}) {
        const double p = t.npn ? 1.0 : -1.0;
        const double v_be = p * (voltage(g.detector, t.b) - voltage(g.detector, t.e));
        const double v_bc = p * (voltage(g.detector, t.b) - voltage(g.detector, t.c));
        EXPECT_GT(v_be, 0.05) << t.b;
        EXPECT_LT(v_be, 0.4) << t.b;
        EXPECT_LT(v_bc, -1.0) << t.b;
    }
    EXPECT_NEAR(voltage(g.detector, 12), 0.0, 1e-6);  // behind its coupling capacitor
    EXPECT_NEAR(voltage(g.driver, 4), -14.57, 0.01);  // centre tap below -15 V's 100 ohm
    EXPECT_LT(g.lamp_current, 1e-6);
    EXPECT_LT(g.cell, 1e-12);
    EXPECT_EQ(g.filament, g.cell);
    EXPECT_EQ(g.gain, 1.0);
}

TEST(OptoGate, ToneOpensAndSilenceClosesToTheDepth) {
    OptoGate g = new_opto_gate(rate, GateConfig{});
    EXPECT_NEAR(process(g, 0.0), 0.1, 1e-3);  // dark cell, 20 dB depth
    const double open = run_tone(g, 4800, 0.1);
    EXPECT_GT(g.lamp_current, 0.02);
    EXPECT_LT(g.lamp_current, 0.09);
    EXPECT_GT(open, 0.97);
    EXPECT_LT(open, 1.0);
    double gain = open;
    for (uint32_t i = 0; i < 48000; ++i) gain = process(g, 0.0);
    EXPECT_NEAR(gain, 0.1, 1e-3);
    EXPECT_LT(g.lamp_current, 1e-5);
    EXPECT_EQ(g.detector.failures + g.driver.failures, 0u);
}

// The lamp's light, the filament and the photocell sample by sample against their
// published laws, at two rates, through a burst of tone (lamp lit, light rising) and the
// silence after it (falling): light min(I / 55 mA, 1)^3.4, the filament's 21.47 ms lag, the
// cell's 37.66 ms rise and 21.47 ms fall, r_cell = 1 / (cell / 100 + 1e-9) ohms, and the
// 10 kilohm divider with the 20 dB step's 90 kilohms.
TEST(OptoGate, LampAndCellFollowTheirTimeConstantsAtEitherRate) {
    for (double sample_rate : {44100.0, 96000.0}) {
        OptoGate g = new_opto_gate(sample_rate, GateConfig{});
        const double h = 1.0 / sample_rate;
        const double filament_coef = 1.0 - std::exp(-h / 0.02147);
        const double rise_coef = 1.0 - std::exp(-h / 0.03766), fall_coef = 1.0 - std::exp(-h / 0.02147);
        double filament = g.filament, cell = g.cell, peak_light = 0.0;
        bool rose = false, fell = false;
        const uint32_t burst = uint32_t(0.1 * sample_rate), total = uint32_t(0.3 * sample_rate);
        for (uint32_t i = 0; i < total; ++i) {
            const double gain = process(g, i < burst ? tone(i, 0.1, sample_rate) : 0.0);
            const double light = std::pow(std::min(g.lamp_current / 0.055, 1.0), 3.4);
            peak_light = std::max(peak_light, light);
            filament += filament_coef * (light - filament);
            const bool rising = filament > cell;
            (rising ? rose : fell) = true;
            cell += (rising ? rise_coef : fall_coef) * (filament - cell);
            const double r_cell = 1.0 / (cell / 100.0 + 1e-9);
            ASSERT_NEAR(g.filament, filament, 1e-12) << sample_rate << " " << i;
            ASSERT_NEAR(g.cell, cell, 1e-12) << sample_rate << " " << i;
            ASSERT_NEAR(g.r_cell, r_cell, 1e-9 * r_cell) << sample_rate << " " << i;
            ASSERT_NEAR(gain, 10000.0 / (90000.0 * r_cell / (90000.0 + r_cell) + 10000.0), 1e-12) << i;
        }
        EXPECT_GT(peak_light, 0.1) << sample_rate;
        EXPECT_TRUE(rose && fell) << sample_rate;
    }
}

TEST(OptoGate, StepZeroNeverAttenuates) {
    GateConfig config;
    config.step = 0.0;
    OptoGate g = new_opto_gate(rate, config);
    for (uint32_t i = 0; i < 9600; ++i) ASSERT_GT(process(g, i < 4800 ? 0.0 : tone(i, 0.1)), 1.0 - 1e-6) << i;
}

TEST(OptoGate, HigherThresholdNeedsALouderSignal) {
    GateConfig low, high;
    low.threshold = -50.0;   // "thresh" -40
    high.threshold = -20.0;  // "thresh" -10
    double opened_low = 0, opened_high = 0;
    for (double amplitude : {0.003, 0.01, 0.03, 0.1, 0.3, 1.0, 3.0}) {
        OptoGate a = new_opto_gate(rate, low), b = new_opto_gate(rate, high);
        if (opened_low == 0 && run_tone(a, 9600, amplitude) > 0.5) opened_low = amplitude;
        if (opened_high == 0 && run_tone(b, 9600, amplitude) > 0.5) opened_high = amplitude;
    }
    ASSERT_GT(opened_low, 0.0);
    ASSERT_GT(opened_high, 0.0);
    EXPECT_GE(opened_high / opened_low, 10.0);  // 30 dB apart; the steps are 10 dB
}

TEST(OptoGate, SetConfigKeepsTheStateAndResetRepeatsTheStart) {
    OptoGate g = new_opto_gate(rate, GateConfig{});
    run_tone(g, 4800, 0.1);
    const double lamp = g.lamp_current, cell = g.cell;
    GateConfig weighted;
    weighted.weighted = 1;
    const auto detector_controls = g.detector.control;
    set_config(g, weighted);
    EXPECT_EQ(g.lamp_current, lamp);
    EXPECT_EQ(g.cell, cell);
    for (uint32_t k = 0; k < 8; ++k)
        if (k != 1) {
            EXPECT_EQ(g.detector.control[k], detector_controls[k]) << k;
        }
    EXPECT_EQ(g.detector.control[1], 1e12);

    reset(g, GateConfig{});
    OptoGate fresh = new_opto_gate(rate, GateConfig{});
    EXPECT_EQ(g.gain, 1.0);
    EXPECT_EQ(g.lamp_current, fresh.lamp_current);
    for (uint32_t i = 0; i < 6000; ++i) {
        const double v = i > 1000 && i < 3000 ? tone(i, 0.1) : 0.0;
        ASSERT_EQ(process(g, v), process(fresh, v)) << i;
    }
}

// A new "step" reaches the closed gate over 30 ms, evenly in dB, instead of in one sample;
// a change of threshold or weighting alone leaves the depth where it is.
TEST(OptoGate, NewDepthGlidesOverThirtyMilliseconds) {
    auto with_step = [](double step) {
        GateConfig c;
        c.finite = step <= 20.0 ? 1 : 0;
        c.step = step;
        return c;
    };
    struct Case { double from, to, from_db, to_db; };
    const Case cases[] = {{20, 0, 20, 0}, {0, 20, 0, 20}, {20, 22, 20, 60}, {22, 7.5, 60, 7.5}, {3, 3.5, 3, 3.5}};
    const uint32_t ramp = 1440;  // 30 ms
    for (const Case& c : cases) {
        OptoGate g = new_opto_gate(rate, with_step(c.from));
        double before = 1.0;
        for (uint32_t i = 0; i < 2400; ++i) before = process(g, 0.0);  // closed, dark cell
        set_config(g, with_step(c.to));
        double previous_db = -20.0 * std::log10(before);
        for (uint32_t i = 1; i <= ramp + 10; ++i) {
            const double gain = process(g, 0.0);
            const double expected_db = i >= ramp ? c.to_db : c.from_db + (c.to_db - c.from_db) * double(i) / ramp;
            ASSERT_NEAR(g.depth_db, expected_db, 1e-9) << c.from << " -> " << c.to << " at " << i;
            ASSERT_EQ(gain, divider_gain(depth_resistance(g.depth_db), g.r_cell)) << i;
            const double closed_db = -20.0 * std::log10(gain);
            ASSERT_LE(std::fabs(closed_db - previous_db), std::fabs(c.to_db - c.from_db) / ramp + 1e-3) << i;
            previous_db = closed_db;
        }
        EXPECT_EQ(g.r_step, gate_controls(with_step(c.to)).r_step);
        GateConfig other = with_step(c.to);
        other.threshold = -20.0;
        other.weighted = 1;
        set_config(g, other);
        process(g, 0.0);
        EXPECT_EQ(g.depth_db, c.to_db);
    }
}

TEST(OptoGate, NonFiniteInputAndOddRatesLeaveItWorking) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    OptoGate g = new_opto_gate(rate, GateConfig{});
    run_tone(g, 2400, 0.1);
    for (double bad : {nan, inf, -inf, 1e300}) {
        const double gain = process(g, bad);
        EXPECT_TRUE(std::isfinite(gain));
        EXPECT_GE(gain, 0.0);
        EXPECT_LE(gain, 1.0);
    }
    for (uint32_t i = 0; i < 48000; ++i) ASSERT_TRUE(std::isfinite(process(g, 0.0)));
    EXPECT_NEAR(g.gain, 0.1, 1e-3);
    EXPECT_GT(run_tone(g, 9600, 0.1), 0.95);

    for (double odd : {0.0, -48000.0, nan, 8000.0, 22050.0, 192000.0}) {
        OptoGate h = new_opto_gate(odd, GateConfig{});
        const double r = std::isfinite(odd) && odd > 0 ? odd : 48000.0;
        const double open = run_tone(h, uint32_t(r * 0.1), 0.1, r);
        EXPECT_GT(open, 0.9) << odd;
        double gain = open;
        for (uint32_t i = 0; i < uint32_t(r); ++i) gain = process(h, 0.0);
        EXPECT_NEAR(gain, 0.1, 2e-3) << odd;
    }
}

// Attack and release with the default settings: the time from the tone's start until the
// gain reaches 90 % of the way up, and from its end until it is 90 % of the way down.
TEST(OptoGate, AttackAndReleaseTimes) {
    OptoGate g = new_opto_gate(rate, GateConfig{});
    for (uint32_t i = 0; i < 4800; ++i) process(g, 0.0);
    const double closed = g.gain;
    uint32_t attack = 0;
    for (uint32_t i = 0; i < 24000; ++i) {
        const double gain = process(g, tone(i, 0.1));
        if (attack == 0 && gain > closed + 0.9 * (0.99 - closed)) attack = i;
    }
    const double open = g.gain;
    uint32_t release = 0;
    for (uint32_t i = 0; i < 96000; ++i) {
        const double gain = process(g, 0.0);
        if (release == 0 && gain < open - 0.9 * (open - closed)) release = i;
    }
    RecordProperty("attack_ms", std::to_string(attack / 48.0));
    RecordProperty("release_ms", std::to_string(release / 48.0));
    std::printf("attack %.1f ms, release %.1f ms\n", attack / 48.0, release / 48.0);
    EXPECT_GT(attack, 48u);     // lamp and cell lag: more than 1 ms
    EXPECT_LT(attack, 4800u);   // well under 100 ms
    EXPECT_GT(release, 2400u);  // the timing network holds the lamp
    EXPECT_LT(release, 48000u);
}

// The recorded eliminations against the plain dense one they stand for, on both of the
// gate's circuits through opening and closing (the driver's pivots change between several
// orders there): same node voltages, iterations and gain sample by sample.
TEST(OptoGate, PlannedEliminationMatchesTheReferenceWhileGating) {
    for (double sample_rate : {48000.0, 96000.0}) {
        OptoGate planned = new_opto_gate(sample_rate, GateConfig{});
        OptoGate reference = new_opto_gate(sample_rate, GateConfig{});
        planned.detector.elimination = planned.driver.elimination = riesic::Elimination::planned;
        reference.detector.elimination = reference.driver.elimination = riesic::Elimination::reference;
        reset(planned, GateConfig{});
        reset(reference, GateConfig{});
        for (uint32_t i = 0; i < 24000; ++i) {
            const double v = (i / 6000) % 2 == 0 ? tone(i, 0.2, sample_rate) : 0.0;
            ASSERT_NEAR(process(planned, v), process(reference, v), 1e-12) << i;
            for (auto [a, b] : {std::pair{&planned.detector, &reference.detector},
                                std::pair{&planned.driver, &reference.driver}}) {
                for (riesic::Node k = 1; k <= a->n; ++k)
                    ASSERT_NEAR(voltage(*a, k), voltage(*b, k), 1e-12 * (1.0 + std::fabs(voltage(*b, k))))
                        << sample_rate << " at " << i << " node " << k << " of " << a->n;
                ASSERT_EQ(a->iterations, b->iterations) << sample_rate << " at " << i;
            }
        }
        EXPECT_GT(planned.driver.plans, 16u) << sample_rate;  // many pivot orders met
        EXPECT_EQ(reference.driver.plans + reference.detector.plans, 0u) << sample_rate;
    }
}

// The time-step systems folded onto the nodes the junctions touch (the default) against the
// plain dense elimination of the whole systems, on both circuits at two rates, through
// opening, closing and a change of threshold and weighting (a new fold): the same iterations
// sample by sample, node voltages within the rounding the systems' conductance spread allows
// (0.001 ohm next to 270 kilohm), the gain within 1e-9.
TEST(OptoGate, FoldedSolveMatchesTheReferenceWhileGating) {
    for (double sample_rate : {48000.0, 96000.0}) {
        OptoGate folded = new_opto_gate(sample_rate, GateConfig{});
        OptoGate reference = new_opto_gate(sample_rate, GateConfig{});
        reference.detector.elimination = reference.driver.elimination = riesic::Elimination::reference;
        reset(reference, GateConfig{});
        EXPECT_EQ(folded.detector.folded.junction_nodes.size(), 7u);
        EXPECT_EQ(folded.driver.folded.junction_nodes.size(), 13u);
        GateConfig changed;
        changed.threshold = -30.0;
        changed.weighted = 1;
        for (uint32_t i = 0; i < 30000; ++i) {
            if (i == 15000) {
                set_config(folded, changed);
                set_config(reference, changed);
            }
            const double v = (i / 6000) % 2 == 0 ? tone(i, 0.2, sample_rate) : 0.0;
            ASSERT_NEAR(process(folded, v), process(reference, v), 1e-9) << sample_rate << " at " << i;
            for (auto [a, b] : {std::pair{&folded.detector, &reference.detector},
                                std::pair{&folded.driver, &reference.driver}}) {
                for (riesic::Node k = 1; k <= a->n; ++k)
                    ASSERT_NEAR(voltage(*a, k), voltage(*b, k), 1e-6 * (1.0 + std::fabs(voltage(*b, k))))
                        << sample_rate << " at " << i << " node " << k << " of " << a->n;
                ASSERT_EQ(a->iterations, b->iterations) << sample_rate << " at " << i;
                ASSERT_EQ(a->failures, b->failures) << sample_rate << " at " << i;
            }
        }
        EXPECT_GT(folded.detector.rebuilds, 1u);  // the change folded anew
    }
}

// The gate's detector padded beyond 64 unknowns is solved by the dense elimination; it must
// follow the sparse one through opening and closing.
TEST(OptoGate, DetectorSolvedDenseMatchesTheSparseSolve) {
    OptoGate g = new_opto_gate(rate, GateConfig{});
    g.detector.elimination = g.driver.elimination = riesic::Elimination::planned;
    reset(g, GateConfig{});
    auto padded = detector_netlist();
    for (riesic::Node k = 13; k <= 70; ++k) padded.push_back(riesic::Resistor{k, 0, 1000.0});
    riesic::TransientCircuit dense = riesic::new_transient_circuit(padded, 71, rate);
    dense.control = g.detector.control;
    riesic::dc_init(dense);
    for (uint32_t i = 0; i < 20000; ++i) {
        const double v = (i / 5000) % 2 == 0 ? tone(i, 0.2) : 0.0;
        process(g, v);
        riesic::step(dense, v);
        for (riesic::Node k = 1; k <= 12; ++k)
            ASSERT_NEAR(voltage(g.detector, k), voltage(dense, k), 1e-12 * (1.0 + std::fabs(voltage(dense, k)))) << i;
    }
}

// The driver's pivots alternate between the halves of its centre-tapped winding at several
// columns, so its solves switch between many kept plans mid-elimination and carry on live
// from the column where a new order starts; padded and solved dense it must still agree.
TEST(OptoGate, DriverSolvedDenseMatchesTheSparseSolveThroughItsPivotOrders) {
    OptoGate g = new_opto_gate(rate, GateConfig{});
    g.detector.elimination = g.driver.elimination = riesic::Elimination::planned;
    reset(g, GateConfig{});
    auto padded = driver_netlist();
    for (riesic::Node k = 17; k <= 70; ++k) padded.push_back(riesic::Resistor{k, 0, 1000.0});
    riesic::TransientCircuit dense = riesic::new_transient_circuit(padded, 71, rate);
    dense.control = g.driver.control;
    riesic::dc_init(dense);
    for (uint32_t i = 0; i < 20000; ++i) {
        const double v = (i / 5000) % 2 == 0 ? tone(i, 0.2) : 0.0;
        process(g, v);
        riesic::step(dense, voltage(g.detector, detector_output));
        for (riesic::Node k = 1; k <= 16; ++k)
            ASSERT_NEAR(voltage(g.driver, k), voltage(dense, k), 1e-12 * (1.0 + std::fabs(voltage(dense, k)))) << i;
    }
    EXPECT_EQ(g.driver.iterations, dense.iterations);
    EXPECT_GT(g.driver.plans, 16u);  // many pivot orders met
}

// Noise keeps every junction moving, so the driver's solves change pivot orders all the
// time, mid-elimination too. Each order is recorded once and then found among the kept
// plans, also after another order's prefix took its place in the lookup.
TEST(OptoGate, NoiseRecordsEachPivotOrderOnce) {
    OptoGate g = new_opto_gate(rate, GateConfig{});
    uint32_t state = 1;
    for (uint32_t i = 0; i < 24000; ++i) process(g, white_noise(state));
    EXPECT_GT(g.driver.plans, 16u);   // many orders met
    EXPECT_LT(g.driver.plans, 200u);  // a few dozen; recorded again each time, thousands
}

// The eliminations the circuits use most are compiled ahead (dsp/gate_plan_programs.h). They
// give the replay's results bit for bit, and they must still be the ones the circuits use:
// after a change to a circuit, run tools/gate-programs again.
TEST(OptoGate, CompiledPlansMatchTheReplayAndCoverTheSolves) {
    OptoGate compiled = new_opto_gate(rate, GateConfig{});
    OptoGate replayed = new_opto_gate(rate, GateConfig{});
    riesic::set_plan_kernels(replayed.detector.folded.plans, {});
    riesic::set_plan_kernels(replayed.driver.folded.plans, {});
    const uint64_t detector_start = compiled.detector.iterations, driver_start = compiled.driver.iterations;
    uint32_t state = 1;
    for (uint32_t i = 0; i < 24000; ++i) {
        const double v = i < 12000 ? tone(i, 0.1) : white_noise(state);
        ASSERT_EQ(process(compiled, v), process(replayed, v)) << i;
        for (riesic::Node k = 1; k <= 16; ++k) ASSERT_EQ(voltage(compiled.driver, k), voltage(replayed.driver, k)) << i;
        for (riesic::Node k = 1; k <= 12; ++k)
            ASSERT_EQ(voltage(compiled.detector, k), voltage(replayed.detector, k)) << i;
    }
    EXPECT_EQ(compiled.detector.iterations, replayed.detector.iterations);
    EXPECT_EQ(compiled.driver.iterations, replayed.driver.iterations);
    EXPECT_EQ(replayed.detector.folded.plans.kernel_solves + replayed.driver.folded.plans.kernel_solves, 0u);
    const double detector_share = double(compiled.detector.folded.plans.kernel_solves) /
                                  double(compiled.detector.iterations - detector_start);
    const double driver_share =
        double(compiled.driver.folded.plans.kernel_solves) / double(compiled.driver.iterations - driver_start);
    // The driver changes pivot orders between iterations more often; a solve that begins on
    // a compiled plan whose pivots no longer hold continues by the replay and counts as not
    // compiled (0.99 and 0.71 when the programs were written).
    EXPECT_GT(detector_share, 0.9);
    EXPECT_GT(driver_share, 0.5);
}

}  // namespace
}  // namespace qor::dsp
