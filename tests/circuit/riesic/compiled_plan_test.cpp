#include "circuit/riesic/compiled_plan.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace qor::riesic {
namespace {

// The program of a full 2 x 2 system with row 0 as the first pivot: column 0 checks row 1
// (after the pivot) and eliminates it in column 1; column 1 has nothing left; then the back
// substitution of position 1 (no columns) and of position 0 (column 1).
constexpr std::array<uint16_t, 20> two_by_two{0, 0, 0, 1, 2, 1, 1, 1, 1,  // column 0
                                              1, 3, 0, 0, 0, 0,           // column 1
                                              1, 0, 0, 1, 1};             // back substitution
constexpr auto kernels = compiled_plans<two_by_two, 2, 1>();

struct System {
    double m[4], rhs[2];
};

// What the kernel returns and, when it solves, that it solves as the dense elimination does
// bit for bit: 2 solved, 0 when row 1 would be the pivot, 3 for an unusable pivot.
TEST(CompiledPlan, RunsItsProgramOrHandsBackWhereThePivotDiffers) {
    static_assert(program_length(two_by_two, 0, 2) == two_by_two.size());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        System system;
        uint32_t result;
    } cases[] = {
        {{{4.0, 1.0, 2.0, 3.0}, {1.0, 2.0}}, 2},
        {{{-2.0, 1.0, 2.0, 3.0}, {1.0, 2.0}}, 2},  // a tie keeps the first row, as the dense one
        {{{0.1, 1.0, 3.0, 3.0}, {1.0, 2.0}}, 0},
        {{{0.0, 1.0, 0.0, 1.0}, {1.0, 2.0}}, 3},
        {{{nan, 1.0, 2.0, 1.0}, {1.0, 2.0}}, 3},
    };
    for (const auto& c : cases) {
        System compiled = c.system, dense = c.system;
        double y[2] = {}, inverse_pivot[2] = {}, y_dense[2] = {};
        EXPECT_EQ(kernels[0].run(compiled.m, compiled.rhs, y, inverse_pivot), c.result) << c.system.m[0];
        if (c.result != 2) continue;
        ASSERT_TRUE(solve_dense(dense.m, dense.rhs, y_dense, 2));
        EXPECT_EQ(std::memcmp(y, y_dense, sizeof y), 0) << c.system.m[0];
    }
}

// A recorded plan with the kernel's program runs the kernel; another pivot order is replayed
// or recorded as before.
TEST(CompiledPlan, PlansWithItsProgramRunIt) {
    PlannedElimination plans;
    prepare_planned_elimination(plans, 2);
    set_plan_kernels(plans, kernels);
    const double pattern[4] = {1.0, 1.0, 1.0, 1.0};
    set_static_pattern(plans, pattern, 2);
    uint64_t recorded = 0;
    auto solve = [&](System s) {
        double y[2], inverse_pivot[2], y_dense[2];
        System dense = s;
        EXPECT_TRUE(solve_planned(plans, {s.m, s.rhs, y, inverse_pivot, 2, &recorded}));
        EXPECT_TRUE(solve_dense(dense.m, dense.rhs, y_dense, 2));
        EXPECT_EQ(std::memcmp(y, y_dense, sizeof y), 0);
    };
    solve({{4.0, 1.0, 2.0, 3.0}, {1.0, 2.0}});  // recorded
    solve({{5.0, 1.0, 1.0, 3.0}, {1.0, 2.0}});  // compiled
    EXPECT_EQ(recorded, 1u);
    EXPECT_EQ(plans.kernel_solves, 1u);
    solve({{1.0, 1.0, 3.0, 2.0}, {1.0, 2.0}});  // row 1 first: handed back, recorded
    solve({{5.0, 1.0, 1.0, 3.0}, {1.0, 2.0}});  // back to the first plan, by the replay
    EXPECT_EQ(recorded, 2u);
    EXPECT_EQ(plans.kernel_solves, 1u);
    solve({{6.0, 1.0, 1.0, 3.0}, {1.0, 2.0}});  // compiled again
    EXPECT_EQ(plans.kernel_solves, 2u);
}

}  // namespace
}  // namespace qor::riesic
