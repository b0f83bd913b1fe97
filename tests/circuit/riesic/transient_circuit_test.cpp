#include "circuit/riesic/transient_circuit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace qor::riesic {
#ifdef _WIN32
// The C runtime's own environment, which getenv reads ("" removes the name).
static int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
static int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

namespace {

constexpr double rate = 48000.0;

// Source of 1 kilohm driven by the input into node 1; 1 uF and 2 kilohm from node 1 to ground.
std::vector<TransientElement> rc_circuit() {
    return {Source{1, 1000.0, true, 0.0}, Capacitor{1, 0, 1e-6}, Resistor{1, 0, 2000.0}};
}

TEST(TransientCircuit, StartsEmptyAndVoltageOfGroundIsZero) {
    const auto elements = rc_circuit();
    TransientCircuit c = new_transient_circuit(elements, 2, rate);
    EXPECT_EQ(c.n, 1u);
    EXPECT_DOUBLE_EQ(c.h, 1.0 / rate);
    EXPECT_EQ(c.matrix_mode, MatrixMode::invalid);
    EXPECT_EQ(c.cap_current.size(), 1u);
    for (double k : c.control) EXPECT_EQ(k, 1.0);
    c.x[0] = 3.0;
    EXPECT_EQ(voltage(c, 0), 0.0);
    EXPECT_EQ(voltage(c, 1), 3.0);
}

// A linear circuit: the first iteration lands on the exact trapezoidal solution, the second
// sees no change; only an input step smaller than the tolerance converges at once.
TEST(TransientCircuit, LinearCircuitConvergesBySecondIterationOfEverySolve) {
    const auto elements = rc_circuit();
    TransientCircuit c = new_transient_circuit(elements, 2, rate);
    ASSERT_TRUE(dc_init(c));
    EXPECT_EQ(c.iterations, 40u);  // x stays at 0: every source step converges at once
    const double g = 2.0 * 1e-6 * rate, gs = 1.0 / 1000.0, gl = 1.0 / 2000.0;
    double v = 0.0, i_cap = 0.0;
    uint32_t once = 0;
    for (int k = 0; k < 600; ++k) {
        const double input = k < 300 ? std::sin(0.05 * k) * 20.0 : 3.0;
        const uint64_t before = c.iterations;
        ASSERT_TRUE(step(c, input));
        const double v_new = (input * gs + g * v + i_cap) / (g + gs + gl);
        const bool below_tolerance = std::fabs(v_new - v) / (std::fabs(v) + 1.0) < c.tolerance;
        i_cap = g * (v_new - v) - i_cap;
        v = v_new;
        ASSERT_NEAR(voltage(c, 1), v, 1e-7 * (1.0 + std::fabs(v))) << k;
        ASSERT_NEAR(c.cap_current[0], i_cap, 1e-7 * (1.0 + std::fabs(i_cap))) << k;
        ASSERT_EQ(c.iterations - before, below_tolerance ? 1u : 2u) << k;
        once += below_tolerance;
    }
    EXPECT_GT(once, 0u);  // the settled tail
    EXPECT_LT(once, 200u);
}

TEST(TransientCircuit, StaticMatrixIsRebuiltOnlyForANewModeOrControl) {
    const std::vector<TransientElement> elements = {Source{1, 1000.0, true, 0.0}, ControlledResistor{1, 0, 3},
                                                    Capacitor{1, 0, 1e-6}};
    TransientCircuit c = new_transient_circuit(elements, 2, rate);
    c.control[3] = 500.0;
    dc_init(c);
    EXPECT_EQ(c.rebuilds, 1u);  // once for all 40 source steps
    EXPECT_EQ(c.matrix_mode, MatrixMode::operating_point);
    step(c, 1.0);
    EXPECT_EQ(c.rebuilds, 2u);  // transient mode
    step(c, 1.0);
    c.control[3] = 500.0;  // same value
    step(c, 1.0);
    EXPECT_EQ(c.rebuilds, 2u);
    c.control[3] = std::nextafter(500.0, 1e9);  // any change
    step(c, 1.0);
    EXPECT_EQ(c.rebuilds, 3u);
    EXPECT_EQ(c.cached_control[3], c.control[3]);
    c.control[6] = 2.0;  // a control no element uses still counts
    step(c, 1.0);
    EXPECT_EQ(c.rebuilds, 4u);
}

TEST(TransientCircuit, ControlAtZeroOrBelowActsAsOneMilliohm) {
    // 1 V behind 1 kilohm into a controlled resistor to ground; a controlled source of the
    // same control into a 1 kilohm load.
    const std::vector<TransientElement> elements = {Source{1, 1000.0, false, 1.0}, ControlledResistor{1, 0, 0},
                                                    ControlledSource{2, 0, false, 1.0}, Resistor{2, 0, 1000.0}};
    for (double control : {0.0, -5.0, 0.001, -std::numeric_limits<double>::infinity()}) {
        TransientCircuit c = new_transient_circuit(elements, 3, rate);
        c.tolerance = 1e-12;
        c.control[0] = control;
        ASSERT_TRUE(dc_init(c));
        EXPECT_NEAR(voltage(c, 1), 0.001 / 1000.001, 1e-12) << control;
        EXPECT_NEAR(voltage(c, 2), 1000.0 / 1000.001, 1e-9) << control;
    }
}

TEST(TransientCircuit, OperatingPointStepsDcSourcesAndHoldsTheInputAtZero) {
    // 100 V into 1 kilohm and 1 kilohm: stepped in 2.5 V parts no step meets the 5 V cap, so
    // every one of the 40 solves lands at once and confirms in its second iteration.
    const std::vector<TransientElement> elements = {Source{1, 1000.0, false, 100.0}, Resistor{1, 0, 1000.0},
                                                    Source{2, 1000.0, true, 7.0}, Resistor{2, 0, 1000.0},
                                                    Capacitor{1, 2, 1e-6}};
    TransientCircuit c = new_transient_circuit(elements, 3, rate);
    ASSERT_TRUE(dc_init(c));
    EXPECT_EQ(c.iterations, 80u);
    EXPECT_NEAR(voltage(c, 1), 50.0, 1e-7);  // gmin on the diagonal
    EXPECT_EQ(voltage(c, 2), 0.0);  // use_input: the input is 0, v_dc is not used
    EXPECT_EQ(c.x_prev, c.x);
    EXPECT_EQ(c.cap_current[0], 0.0);
    // Without stepping the cap would have cut the first move to 5 V.
    c.x[0] = 0.0;
    c.cap_current[0] = 1.0;
    dc_init(c);
    EXPECT_EQ(c.cap_current[0], 0.0);
}

TEST(TransientCircuit, ForwardJunctionStepsAreLimitedAndReverseOnesOnlyByTheCap) {
    struct Case {
        const char* name;
        std::vector<TransientElement> elements;
        Node anode, cathode;  // junction voltage V_anode - V_cathode
        double threshold, allowance;
    };
    const double v_crit = bjt_vt * std::log(1e-6 / 1e-14);
    const Case cases[] = {
        {"diode", {Source{1, 1.0, true, 0.0}, Diode{1, 2, 0.001, 0.6, 0.05}, Resistor{2, 0, 1000.0}}, 1, 2,
         0.6 - 5 * 0.05, 3 * 0.05},
        // Base fed through 100 kilohm so that the transistor stays out of saturation.
        {"npn", {Source{1, 100e3, true, 0.0}, Bjt{true, 2, 1, 0, 1e-14, 100.0, 5.0}, Source{2, 1000.0, false, 5.0}}, 1, 0,
         v_crit, 0.07707},
        // A PNP with its emitter driven: v_be = V_E - V_B.
        {"pnp", {Source{1, 100e3, true, 0.0}, Bjt{false, 2, 0, 1, 1e-14, 100.0, 5.0}, Source{2, 1000.0, false, -5.0}}, 1, 0,
         v_crit, 0.07707},
    };
    for (const Case& k : cases) {
        TransientCircuit c = new_transient_circuit(k.elements, 3, rate);
        ASSERT_TRUE(dc_init(c)) << k.name;
        auto junction = [&] { return voltage(c, k.anode) - voltage(c, k.cathode); };
        const double v_old = junction();
        // A tolerance so loose that each step stops after its first iteration.
        c.tolerance = 1e300;
        step(c, 3.0);
        EXPECT_NEAR(junction() - v_old, std::max(k.threshold - v_old, 0.0) + k.allowance, 1e-9) << k.name;
        step(c, 3.0);  // from above the threshold: only the allowance
        const double v_above = junction();
        step(c, 3.0);
        EXPECT_LE(junction() - v_above, k.allowance + 1e-12) << k.name;

        // Settle forward, then drive the diode hard in reverse: only the 5 V cap holds the
        // largest node. (A transistor's other junction may go forward on such a step.)
        if (k.cathode == 0) continue;
        c.tolerance = 1e-9;
        for (int i = 0; i < 50; ++i) step(c, 3.0);
        const std::vector<double> before = c.x;
        c.tolerance = 1e300;
        step(c, -40.0);
        double largest = 0.0;
        for (uint32_t i = 0; i < c.n; ++i) largest = std::max(largest, std::fabs(c.x[i] - before[i]));
        EXPECT_NEAR(largest, 5.0, 1e-9) << k.name;
    }
}

TEST(TransientCircuit, JunctionsFollowTheirEquations) {
    // Diode from 2 V behind 1 kilohm: the resistor current equals the diode equation.
    {
        const std::vector<TransientElement> elements = {Source{1, 1000.0, false, 2.0}, Diode{1, 0, 1e-4, 0.165, 0.0347}};
        TransientCircuit c = new_transient_circuit(elements, 2, rate);
        c.tolerance = 1e-13;
        ASSERT_TRUE(dc_init(c));
        const double v = voltage(c, 1);
        const double u = (v - 0.165) / 0.0347;
        const double i_diode = 1e-4 * (u < 8 ? std::exp(u) : std::exp(8.0) * (u - 7.0));
        EXPECT_NEAR((2.0 - v) / 1000.0, i_diode, 1e-12);
    }
    // NPN in forward active: base fed from 5 V through 1 megohm, collector at 10 V through
    // 1 kilohm: I_C = beta_f I_B; the mirrored PNP gives the mirrored voltages.
    for (bool npn : {true, false}) {
        const double s = npn ? 1.0 : -1.0;
        const std::vector<TransientElement> elements = {Source{1, 1e6, false, 5.0 * s}, Source{2, 1000.0, false, 10.0 * s},
                                                        Bjt{npn, 2, 1, 0, 1e-14, 134.0, 5.0}};
        TransientCircuit c = new_transient_circuit(elements, 3, rate);
        c.tolerance = 1e-13;
        ASSERT_TRUE(dc_init(c)) << npn;
        double i_b = (5.0 * s - voltage(c, 1)) / 1e6;
        const double i_c = (10.0 * s - voltage(c, 2)) / 1000.0 * s;
        i_b *= s;
        EXPECT_NEAR(i_c / i_b, 134.0, 0.01) << npn;
        EXPECT_NEAR(s * voltage(c, 1), 0.02569 * std::log(i_c / 1e-14 + 1.0), 1e-6) << npn;
    }
    // A Darlington pair of unlike transistors (stamped together, sharing the first emitter's
    // node with the second base): base through 10 megohm from 5 V, collectors at 10 V through
    // 1 kilohm and 10 ohm. Each transistor keeps its own beta and junction law.
    for (bool npn : {true, false}) {
        const double s = npn ? 1.0 : -1.0;
        const std::vector<TransientElement> elements = {
            Source{1, 1e7, false, 5.0 * s}, Source{2, 1000.0, false, 10.0 * s}, Source{3, 10.0, false, 10.0 * s},
            Bjt{npn, 2, 1, 4, 1e-14, 134.0, 5.0}, Bjt{npn, 3, 4, 0, 2e-14, 100.0, 3.0}};
        TransientCircuit c = new_transient_circuit(elements, 5, rate);
        c.tolerance = 1e-13;
        ASSERT_TRUE(dc_init(c)) << npn;
        const double i_b1 = s * (5.0 * s - voltage(c, 1)) / 1e7;
        const double i_c1 = s * (10.0 * s - voltage(c, 2)) / 1000.0;
        const double i_c2 = s * (10.0 * s - voltage(c, 3)) / 10.0;
        EXPECT_NEAR(i_c1 / i_b1, 134.0, 0.01) << npn;
        EXPECT_NEAR(i_c2 / (i_c1 + i_b1), 100.0, 0.01) << npn;
        EXPECT_NEAR(s * (voltage(c, 1) - voltage(c, 4)), 0.02569 * std::log(i_c1 / 1e-14 + 1.0), 1e-6) << npn;
        EXPECT_NEAR(s * voltage(c, 4), 0.02569 * std::log(i_c2 / 2e-14 + 1.0), 1e-6) << npn;
    }
}

TEST(TransientCircuit, TransformerCouplesItsWindings) {
    // 1 V behind 100 ohm into the primary (node 1 to ground), ratio 0.5, 2 ohm series
    // resistance, secondary (node 2) loaded with 10 ohm. Primary current i = (V1 - 0.5 V2) / 2
    // and 0.5 i into node 2.
    const std::vector<TransientElement> elements = {Source{1, 100.0, false, 1.0}, Transformer{1, 0, 2, 0.5, 2.0},
                                                    Resistor{2, 0, 10.0}};
    TransientCircuit c = new_transient_circuit(elements, 3, rate);
    ASSERT_TRUE(dc_init(c));
    const double v1 = voltage(c, 1), v2 = voltage(c, 2);
    const double i = (v1 - 0.5 * v2) / 2.0;
    EXPECT_NEAR((1.0 - v1) / 100.0, i, 1e-12);
    EXPECT_NEAR(0.5 * i, v2 / 10.0, 1e-12);
    EXPECT_GT(v2, 0.0);
}

TEST(TransientCircuit, FailedStepStillAdvancesHistoryAndCountsIt) {
    const auto elements = rc_circuit();
    TransientCircuit c = new_transient_circuit(elements, 2, rate);
    dc_init(c);
    step(c, 1.0);
    c.tolerance = 0.0;  // never met
    const double v_before = voltage(c, 1), i_before = c.cap_current[0];
    const uint64_t iterations = c.iterations;
    EXPECT_FALSE(step(c, 2.0));
    EXPECT_EQ(c.failures, 1u);
    EXPECT_EQ(c.iterations - iterations, step_iterations);
    const double g = 2.0 * 1e-6 * rate;
    EXPECT_NEAR(c.cap_current[0], g * (voltage(c, 1) - v_before) - i_before, 1e-12);
    EXPECT_EQ(c.x_prev, c.x);
}

TEST(TransientCircuit, NonFiniteInputFailsTheStepAndLeavesAUsableState) {
    const std::vector<TransientElement> elements = {Source{1, 1000.0, true, 0.0}, Diode{1, 2, 1e-4, 0.165, 0.0347},
                                                    Capacitor{2, 0, 1e-6}, Resistor{2, 0, 10e3}};
    TransientCircuit c = new_transient_circuit(elements, 3, rate);
    dc_init(c);
    for (int i = 0; i < 100; ++i) step(c, 1.0);
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -1e308}) {
        const uint64_t failures = c.failures;
        EXPECT_FALSE(step(c, bad));
        EXPECT_EQ(c.failures, failures + 1);
        for (double v : c.x) EXPECT_TRUE(std::isfinite(v));
    }
    // The huge input has pushed the nodes hundreds of volts away (5 V per iteration); they
    // come back at the same pace and then converge every step.
    for (int i = 0; i < 200; ++i) step(c, 1.0);
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(step(c, 1.0)) << i;
    EXPECT_GT(voltage(c, 2), 0.3);  // charged through the diode again
    EXPECT_LT(voltage(c, 2), 1.0);
}

TEST(TransientCircuit, ResetReturnsToTheStateAfterCreation) {
    const std::vector<TransientElement> elements = {Source{1, 1000.0, true, 0.0}, Diode{1, 2, 1e-4, 0.165, 0.0347},
                                                    Capacitor{2, 0, 1e-6}, ControlledResistor{2, 0, 1}};
    TransientCircuit c = new_transient_circuit(elements, 3, rate);
    c.control[1] = 5000.0;
    dc_init(c);
    std::vector<double> first;
    for (int i = 0; i < 300; ++i) {
        step(c, std::sin(0.1 * i));
        first.push_back(voltage(c, 2));
    }
    reset(c);
    EXPECT_EQ(c.iterations, 0u);
    EXPECT_EQ(c.failures, 0u);
    EXPECT_EQ(c.matrix_mode, MatrixMode::invalid);
    EXPECT_EQ(c.control[1], 5000.0);
    for (double v : c.x) EXPECT_EQ(v, 0.0);
    dc_init(c);
    for (int i = 0; i < 300; ++i) {
        step(c, std::sin(0.1 * i));
        ASSERT_EQ(voltage(c, 2), first[size_t(i)]) << i;
    }
}

// Above 64 unknowns the elimination runs dense; padded with isolated nodes the same circuit
// must give the same voltages as its sparse, replayed solve.
TEST(TransientCircuit, DenseAndSparseEliminationsAgree) {
    const std::vector<TransientElement> core = {
        Source{1, 100.0, true, 0.0},          Diode{1, 2, 1e-4, 0.165, 0.0347}, Diode{3, 2, 1e-4, 0.165, 0.0347},
        Source{3, 100.0, false, -1.0},        Resistor{2, 4, 10e3},             Bjt{true, 5, 4, 0, 1e-14, 134.0, 5.0},
        Source{5, 5600.0, false, 15.0},       Capacitor{2, 0, 470e-9},          Transformer{1, 0, 6, 0.372, 1.0},
        Resistor{6, 0, 1000.0}};
    std::vector<TransientElement> padded = core;
    for (Node k = 7; k <= 70; ++k) padded.push_back(Resistor{k, 0, 1000.0});
    TransientCircuit sparse = new_transient_circuit(core, 7, rate);
    TransientCircuit dense = new_transient_circuit(padded, 71, rate);
    sparse.elimination = Elimination::planned;
    ASSERT_GT(dense.n, 64u);
    dc_init(sparse);
    dc_init(dense);
    for (int i = 0; i < 4000; ++i) {
        const double input = (i / 500) % 2 == 0 ? 3.0 * std::sin(0.13 * i) : 0.0;
        step(sparse, input);
        step(dense, input);
        for (Node k = 1; k <= 6; ++k) ASSERT_EQ(voltage(sparse, k), voltage(dense, k)) << "node " << k << " step " << i;
    }
    EXPECT_EQ(sparse.iterations, dense.iterations);
    EXPECT_EQ(sparse.failures, 0u);
    EXPECT_GT(sparse.plans, 0u);
}

// Folding the linear nodes out of the time-step system is exact up to rounding: against the
// plain dense elimination of the whole system, circuits with linear nodes, without junctions
// and without linear nodes take the same iterations and stay within rounding of it, also
// across a change of a controlled resistance (which folds the new static matrix).
TEST(TransientCircuit, FoldedSolveMatchesTheReference) {
    struct Case {
        const char* name;
        std::vector<TransientElement> elements;
        uint32_t node_count;
        uint32_t junction_nodes;
    };
    const std::vector<Case> cases = {
        {"mixed",
         {Source{1, 100.0, true, 0.0}, Diode{1, 2, 1e-4, 0.165, 0.0347}, Diode{3, 2, 1e-4, 0.165, 0.0347},
          Source{3, 100.0, false, -1.0}, Resistor{2, 4, 10e3}, Bjt{true, 5, 4, 0, 1e-14, 134.0, 5.0},
          Source{5, 5600.0, false, 15.0}, Capacitor{2, 0, 470e-9}, Transformer{1, 0, 6, 0.372, 1.0},
          Resistor{6, 0, 1000.0}, ControlledResistor{6, 7, 0}, Capacitor{7, 5, 1e-6}, Resistor{7, 0, 47e3}},
         8, 5},
        {"no junctions", {Source{1, 1000.0, true, 0.0}, Capacitor{1, 0, 1e-6}, Resistor{1, 0, 2000.0}}, 2, 0},
        {"junctions only",
         {Source{1, 1000.0, true, 0.0}, Diode{1, 0, 1e-9, 0.0, 0.02585}, Capacitor{1, 0, 1e-7}},
         2, 1},
    };
    for (const Case& k : cases) {
        TransientCircuit folded = new_transient_circuit(k.elements, k.node_count, rate);
        TransientCircuit reference = new_transient_circuit(k.elements, k.node_count, rate);
        reference.elimination = Elimination::reference;
        EXPECT_EQ(folded.folded.junction_nodes.size(), k.junction_nodes) << k.name;
        ASSERT_EQ(dc_init(folded), dc_init(reference)) << k.name;
        for (int i = 0; i < 4000; ++i) {
            if (i == 2000) folded.control[0] = reference.control[0] = 220.0;
            const double input = (i / 500) % 2 == 0 ? 3.0 * std::sin(0.13 * i) : 0.0;
            ASSERT_EQ(step(folded, input), step(reference, input)) << k.name << " step " << i;
            for (Node node = 1; node < k.node_count; ++node) {
                const double v = voltage(reference, node);
                ASSERT_NEAR(voltage(folded, node), v, 1e-9 * (1.0 + std::fabs(v)))
                    << k.name << " node " << node << " step " << i;
            }
            ASSERT_EQ(folded.iterations, reference.iterations) << k.name << " step " << i;
        }
        EXPECT_EQ(folded.rebuilds, reference.rebuilds) << k.name;
        EXPECT_TRUE(folded.folded.usable) << k.name;
    }
}

// The junction models' exponential against the library's, across its range (table steps
// of ln 2 / 64 included) and at the ends where its scaling or the fallback takes over.
TEST(TransientCircuit, FastExpIsWithinTwoUlpOfTheLibrary) {
    auto ulps = [](double u) {
        const double want = std::exp(u);
        return std::fabs(fast_exp(u) - want) / (std::nextafter(want, INFINITY) - want);
    };
    double worst = 0.0;
    for (int i = 0; i <= 2000000; ++i) worst = std::max(worst, ulps(-745.0 + i * (1454.0 / 2000000.0)));
    for (int k = -64 * 1010; k <= 64 * 1020; k += 7) {
        const double step = std::log(2.0) / 64.0;
        for (double u : {k * step, (k + 0.5) * step, std::nextafter((k + 0.5) * step, 0.0)})
            if (u >= -745.0 && u <= 709.0) worst = std::max(worst, ulps(u));
    }
    for (double u : {0.0, -0.0, 1e-300, -1e-300, 8.0, 40.0, -700.0, std::nextafter(-700.0, 0.0), -700.5, 709.0})
        worst = std::max(worst, ulps(u));
    EXPECT_LE(worst, 2.0);
    EXPECT_EQ(fast_exp(0.0), 1.0);
}

TEST(TransientCircuit, ToleranceComesFromTheEnvironmentWhenItIsANumber) {
    struct Case {
        const char* text;
        double tolerance;
    };
    const Case cases[] = {{nullptr, 0.001}, {"", 0.001},       {"0.01", 0.01},      {"1e-6", 1e-6},
                          {"2.5E-4", 2.5e-4}, {"+0.5", 0.5},   {".25", 0.25},       {"abc", 0.001},
                          {"0.01x", 0.001}, {" 0.01", 0.001},  {"0", 0.001},        {"-0.01", 0.001},
                          {"inf", 0.001},   {"nan", 0.001},    {"0x1p-3", 0.001},   {"1e999", 0.001}};
    for (const Case& k : cases) EXPECT_EQ(tolerance_from_text(k.text), k.tolerance) << (k.text ? k.text : "null");

    const auto elements = rc_circuit();
    ASSERT_EQ(setenv("ZEVIZE_TOL", "3e-5", 1), 0);
    EXPECT_EQ(new_transient_circuit(elements, 2, rate).tolerance, 3e-5);
    ASSERT_EQ(setenv("ZEVIZE_TOL", "fast", 1), 0);
    EXPECT_EQ(new_transient_circuit(elements, 2, rate).tolerance, 0.001);
    ASSERT_EQ(unsetenv("ZEVIZE_TOL"), 0);
    EXPECT_EQ(new_transient_circuit(elements, 2, rate).tolerance, 0.001);
}

}  // namespace
}  // namespace qor::riesic
