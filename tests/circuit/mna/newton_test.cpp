#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "circuit/mna/newton.h"

namespace qor::mna {
namespace {

// 10 V behind 1 k into 1 k || 3 k, plus a 1 mA source into node 2 through 2 k to node 1.
NodalCircuit divider() {
    return {{CurrentSource{1, 0, 0.01}, Conductance{1, 0, 1e-3}, Conductance{1, 0, 1e-3},
             Conductance{1, 2, 0.5e-3}, Conductance{2, 0, 1.0 / 3000.0}, CurrentSource{2, 0, 1e-3}},
            2};
}

// Exact node voltages of a linear circuit with the shunts, by Cramer's rule.
std::vector<double> divider_solution() {
    const double a = 2e-3 + 0.5e-3 + gmin, b = -0.5e-3, d = 0.5e-3 + 1.0 / 3000.0 + gmin;
    const double det = a * d - b * b;
    return {(0.01 * d - b * 1e-3) / det, (a * 1e-3 - b * 0.01) / det};
}

TEST(Newton, LinearCircuitConvergesInTwoIterations) {
    // Started near the answer so that the first step stays inside the 1 V clamp.
    const std::vector<double> want = divider_solution();
    for (uint32_t nodes : {2u, 12u}) {  // 12: the general-size path, with idle nodes
        NodalCircuit c = divider();
        c.node_count = nodes;
        NodalWorkspace w = make_workspace(nodes);
        std::vector<double> x(nodes, 0.0);
        x[0] = want[0] - 0.7;
        x[1] = want[1] + 0.4;
        const NewtonOutcome out = newton(c, x, 1.0, 60, 1.0, w);
        EXPECT_EQ(out.kind, NewtonOutcome::converged);
        EXPECT_EQ(out.iterations, 2u);
        EXPECT_EQ(out.damping, 1.0);
        EXPECT_NEAR(x[0], want[0], 1e-10);
        EXPECT_NEAR(x[1], want[1], 1e-10);
    }
}

TEST(Newton, ClampCutsOnlyTheNodesThatExceedIt) {
    // Node 1 wants to move 5 V, node 2 only 0.3 V: after one step node 1 moved exactly
    // the clamp, node 2 its full step.
    NodalCircuit c{{CurrentSource{1, 0, 5.0}, Conductance{1, 0, 1.0}, CurrentSource{2, 0, 0.3}, Conductance{2, 0, 1.0}}, 2};
    NodalWorkspace w = make_workspace(2);
    for (double limit : {first_step_limit, retry_step_limit}) {
        std::vector<double> x{0.0, 0.0};
        newton(c, x, 1.0, 1, limit, w);
        EXPECT_EQ(x[0], limit);
        if (limit < 0.3) {
            EXPECT_EQ(x[1], limit);
        } else {
            EXPECT_NEAR(x[1], 0.3 / (1.0 + gmin), 1e-12);
        }
    }
}

TEST(Newton, DampingFallsToItsFloorWhenStepsStall) {
    // 200 V away with steps clamped to 1 V: from iteration 9 on every step is as large as
    // the one before, so the damping shrinks, and stops at 0.05.
    NodalCircuit c{{CurrentSource{1, 0, 200.0}, Conductance{1, 0, 1.0}}, 1};
    NodalWorkspace w = make_workspace(1);
    std::vector<double> x{0.0};
    const NewtonOutcome out = newton(c, x, 1.0, 400, 1.0, w);
    EXPECT_EQ(out.kind, NewtonOutcome::not_converged);
    EXPECT_EQ(out.damping, 0.05);
    EXPECT_GT(x[0], 150.0);
}

TEST(SolveSample, SecondAttemptRestartsFromThePreviousSolution) {
    // Too far for either attempt: the second one's 800 clamped steps of 0.08 V start again
    // from x_prev, so x_out ends 64 V from it (not 64 V beyond the first attempt's 60 V).
    NodalCircuit c{{CurrentSource{1, 0, 500.0}, Conductance{1, 0, 1.0}}, 1};
    NodalWorkspace w = make_workspace(1);
    const std::vector<double> x_prev{10.0};
    std::vector<double> x_out{0.0};
    const auto result = solve_sample(c, x_prev, 60, w, x_out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "NR nekonvergovala");
    EXPECT_NEAR(x_out[0], 10.0 + 800 * retry_step_limit, 1e-9);

    // 20 V away: the first attempt (60 iterations) fails, the second converges.
    NodalCircuit near{{CurrentSource{1, 0, 30.0}, Conductance{1, 0, 1.0}}, 1};
    x_out = {0.0};
    ASSERT_TRUE(solve_sample(near, x_prev, 60, w, x_out).has_value());
    EXPECT_NEAR(x_out[0], 30.0 / (1.0 + gmin), 1e-7 / 0.05);  // damped steps stop short

    // Close by: the first attempt converges.
    const uint64_t before = w.iterations;
    x_out = {0.0};
    ASSERT_TRUE(solve_sample(near, std::vector<double>{29.5}, 60, w, x_out).has_value());
    EXPECT_EQ(w.iterations - before, 2u);
}

TEST(SolveSample, ReportsTheSingularColumnAfterRowSwaps) {
    // Column 0 takes its pivot from row 1 (a swap); node 3 has nothing but a conductance
    // that cancels its shunt, so elimination finds no pivot in column 2.
    NodalCircuit c{{Conductance{1, 2, 2.0}, Conductance{2, 0, 2.0}, Conductance{1, 0, -1.0}, Conductance{3, 0, -gmin}}, 3};
    NodalWorkspace w = make_workspace(3);
    const std::vector<double> x_prev{0.0, 0.0, 0.0};
    std::vector<double> x_out(3);
    const auto result = solve_sample(c, x_prev, 60, w, x_out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "singulárna matica v stĺpci 2");

    // The general-size path and a column with two digits.
    NodalCircuit wide{{Conductance{11, 0, -gmin}}, 14};
    NodalWorkspace w14 = make_workspace(14);
    std::vector<double> prev14(14, 0.0), out14(14);
    const auto wide_result = solve_sample(wide, prev14, 60, w14, out14);
    ASSERT_FALSE(wide_result.has_value());
    EXPECT_EQ(wide_result.error().text(), "singulárna matica v stĺpci 10");
}

TEST(SolveSample, TransistorStageFindsItsOperatingPoint) {
    // Common-emitter stage: 12 V through 4.7 k to the collector, base biased by 100 k from
    // the collector, 1 k emitter resistor. Checked against Kirchhoff's laws at the result.
    NodalCircuit c{{CurrentSource{1, 0, 12.0 / 4700.0}, Conductance{1, 0, 1.0 / 4700.0}, Conductance{1, 2, 1e-5},
                    Bjt{true, 1, 2, 3, 1e-14, 200.0, 2.0}, Conductance{3, 0, 1e-3}},
                   3};
    NodalWorkspace w = make_workspace(3);
    const std::vector<double> x_prev{0.0, 0.0, 0.0};
    std::vector<double> x(3);
    ASSERT_TRUE(solve_sample(c, x_prev, 60, w, x).has_value());
    const double vbe = x[1] - x[2];
    EXPECT_GT(vbe, 0.55);
    EXPECT_LT(vbe, 0.75);
    const double ib = (x[0] - x[1]) * 1e-5;
    const double ie = x[2] * 1e-3;
    EXPECT_NEAR(ie / ib, 201.0, 1.0);  // forward active: I_E = (beta + 1) I_B
}

// The workspace keeps what it derives from the element list between solves; every kind of
// change to the list must reach the result as it would with a fresh workspace.
TEST(SolveSample, KeptLinearPartFollowsEveryChangeOfTheList) {
    NodalCircuit c{{CurrentSource{1, 0, 12.0 / 4700.0}, Conductance{1, 0, 1.0 / 4700.0}, Conductance{1, 2, 1e-5},
                    Bjt{true, 1, 2, 3, 1e-14, 200.0, 2.0}, Conductance{3, 0, 1e-3}},
                   3};
    NodalWorkspace kept = make_workspace(3);
    const std::vector<double> x_prev{5.0, 0.7, 0.05};
    std::vector<double> x(3), want(3);
    auto check = [&](const char* what) {
        SCOPED_TRACE(what);
        NodalWorkspace fresh = make_workspace(3);
        ASSERT_TRUE(solve_sample(c, x_prev, 60, fresh, want).has_value());
        ASSERT_TRUE(solve_sample(c, x_prev, 60, kept, x).has_value());
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], want[i], 1e-12 * (1.0 + std::fabs(want[i])));
    };
    check("first solve");
    std::get<Conductance>(c.elements[4]).g = 2e-3;
    check("conductance value");
    std::get<Conductance>(c.elements[4]).g = 1e-3;
    check("conductance value back");
    for (int i = 0; i < 1100; ++i) ASSERT_TRUE(solve_sample(c, x_prev, 60, kept, x).has_value());
    check("conductance constant again");
    std::get<Conductance>(c.elements[2]).b = 3;
    check("conductance nodes");
    std::get<CurrentSource>(c.elements[0]).i = 10.0 / 4700.0;
    check("source value");
    std::get<Bjt>(c.elements[3]).beta_f = 80.0;
    check("transistor parameter");
    c.elements.push_back(Conductance{2, 0, 1e-6});
    check("element added");
    c.elements[5] = CurrentSource{2, 0, 1e-6};
    check("element kind");
}

}  // namespace
}  // namespace qor::mna
