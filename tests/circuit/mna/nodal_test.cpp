#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "circuit/mna/nodal.h"

namespace qor::mna {
namespace {

struct Stamped {
    std::vector<double> j, f;
};

Stamped stamp_at(const NodalCircuit& c, const std::vector<double>& x, double lambda = 1.0) {
    Stamped s{std::vector<double>(c.node_count * c.node_count), std::vector<double>(c.node_count)};
    stamp(c, x, lambda, s.j, s.f);
    return s;
}

TEST(Stamp, LinearElementsAndShunts) {
    // Ground-to-ground elements add nothing; a conductance to ground only touches its own
    // diagonal; sources scale with lambda; every node carries gmin.
    NodalCircuit c{{Conductance{0, 0, 5.0}, CurrentSource{0, 0, 3.0}, Conductance{2, 0, 0.5},
                    Conductance{1, 2, 2.0}, CurrentSource{1, 0, 0.25}},
                   2};
    const Stamped s = stamp_at(c, {1.5, -2.0}, 0.5);
    EXPECT_DOUBLE_EQ(s.j[0], gmin + 2.0);
    EXPECT_DOUBLE_EQ(s.j[1], -2.0);
    EXPECT_DOUBLE_EQ(s.j[2], -2.0);
    EXPECT_DOUBLE_EQ(s.j[3], gmin + 0.5 + 2.0);
    EXPECT_DOUBLE_EQ(s.f[0], gmin * 1.5 + 2.0 * 3.5 - 0.5 * 0.25);
    EXPECT_DOUBLE_EQ(s.f[1], gmin * -2.0 + 0.5 * -2.0 - 2.0 * 3.5);

    // Only sources and shunts: the Jacobian is gmin on the diagonal, still invertible.
    const Stamped only_source = stamp_at(NodalCircuit{{CurrentSource{1, 0, 1.0}}, 1}, {0.0});
    EXPECT_EQ(only_source.j[0], gmin);
    EXPECT_EQ(only_source.f[0], -1.0);

    // stamp only adds.
    std::vector<double> j(4, 1.0), f(2, 1.0);
    stamp(c, std::vector<double>{1.5, -2.0}, 0.5, j, f);
    EXPECT_DOUBLE_EQ(j[0], 1.0 + s.j[0]);
    EXPECT_DOUBLE_EQ(f[1], 1.0 + s.f[1]);
}

// The engine's own exponential below the limit: a wrong table entry, reduction constant
// or exponent shift would show as a relative error far above a few ulp somewhere here.
TEST(Stamp, ContinuedExponentialFollowsTheLibraryBelowTheLimit) {
    double worst = 0.0;
    for (int i = 0; i <= 2000000; ++i) {
        const double u = -745.0 + 785.0 * double(i) / 2000000.0;
        const double expected = std::exp(u);
        const double value = continued_exp(u).value;
        if (expected == 0.0) {
            EXPECT_EQ(value, 0.0) << u;
            continue;
        }
        worst = std::max(worst, std::fabs(value - expected) / expected);
    }
    for (double u : {0.0, 1e-300, -1e-300, 1e-12, -1e-12, 0.5 * std::log(2.0), -700.0, -700.5, 39.999, 40.0})
        worst = std::max(worst, std::fabs(continued_exp(u).value - std::exp(u)) / std::exp(u));
    EXPECT_LT(worst, 3.0 * std::numeric_limits<double>::epsilon());
    EXPECT_EQ(continued_exp(0.0).value, 1.0);
    EXPECT_TRUE(std::isnan(continued_exp(std::nan("")).value));
}

TEST(Stamp, ContinuedExponentialJoinsWithEqualValueAndSlope) {
    EXPECT_EQ(continued_exp(40.0).value, std::exp(40.0));
    EXPECT_EQ(continued_exp(40.0).slope, std::exp(40.0));
    EXPECT_EQ(continued_exp(-3.0).value, std::exp(-3.0));
    const double e40 = std::exp(40.0);
    EXPECT_NEAR(exp_at_limit, e40, e40 * 1e-13);
    const ContinuedExp above = continued_exp(40.0 + 1e-9);
    EXPECT_NEAR(above.value, e40, e40 * 1e-8);
    EXPECT_EQ(above.slope, exp_at_limit);
    const ContinuedExp far = continued_exp(1000.0);
    EXPECT_TRUE(std::isfinite(far.value));
    EXPECT_DOUBLE_EQ(far.value, exp_at_limit * 961.0);
    // A transistor driven 30 V into conduction gives large but finite currents.
    NodalCircuit c{{Bjt{true, 1, 2, 0, 1e-14, 100.0, 1.0}}, 2};
    const Stamped s = stamp_at(c, {5.0, 30.0});
    for (double v : s.j) EXPECT_TRUE(std::isfinite(v));
    for (double v : s.f) EXPECT_TRUE(std::isfinite(v));
}

TEST(Stamp, TransistorCurrentsAndJacobian) {
    const double is = 1e-14, bf = 100.0, br = 2.0;
    NodalCircuit npn{{Bjt{true, 1, 2, 3, is, bf, br}}, 3};

    // At 0 V no current flows and only the small-signal conductances remain.
    const Stamped zero = stamp_at(npn, {0.0, 0.0, 0.0});
    for (int r = 0; r < 3; ++r) EXPECT_EQ(zero.f[r], 0.0);
    const double g0 = is / thermal_voltage;
    EXPECT_DOUBLE_EQ(zero.j[0 * 3 + 1], g0 - g0 - g0 / br);  // collector row, base column
    EXPECT_DOUBLE_EQ(zero.j[1 * 3 + 1], gmin + g0 / bf + g0 / br);

    // Forward active point against the transport equations.
    const std::vector<double> x{5.0, 0.65, 0.0};
    const Stamped s = stamp_at(npn, x);
    const double ebe = std::exp(0.65 / thermal_voltage), ebc = std::exp((0.65 - 5.0) / thermal_voltage);
    const double ic = is * (ebe - ebc) - is / br * (ebc - 1.0);
    const double ib = is / bf * (ebe - 1.0) + is / br * (ebc - 1.0);
    EXPECT_NEAR(s.f[0], ic + gmin * 5.0, 1e-12);
    EXPECT_NEAR(s.f[1], ib + gmin * 0.65, 1e-14);
    EXPECT_NEAR(s.f[2], -(ic + ib), 1e-12);
    // Jacobian against central differences of the residual.
    for (int c = 0; c < 3; ++c) {
        std::vector<double> up = x, down = x;
        up[c] += 1e-7;
        down[c] -= 1e-7;
        const Stamped a = stamp_at(npn, up), b = stamp_at(npn, down);
        for (int r = 0; r < 3; ++r) {
            const double numeric = (a.f[r] - b.f[r]) / 2e-7;
            EXPECT_NEAR(s.j[r * 3 + c], numeric, 1e-6 * std::fabs(numeric) + 1e-12) << r << "," << c;
        }
    }

    // A PNP with negated voltages mirrors the NPN: negated residual, same Jacobian.
    NodalCircuit pnp{{Bjt{false, 1, 2, 3, is, bf, br}}, 3};
    const Stamped m = stamp_at(pnp, {-5.0, -0.65, -0.0});
    for (int r = 0; r < 3; ++r) EXPECT_DOUBLE_EQ(m.f[r], -s.f[r]);
    for (int k = 0; k < 9; ++k) EXPECT_DOUBLE_EQ(m.j[k], s.j[k]);

    // Terminals on ground drop their rows and columns.
    NodalCircuit grounded{{Bjt{true, 1, 2, 0, is, bf, br}}, 2};
    const Stamped g = stamp_at(grounded, {5.0, 0.65});
    EXPECT_NEAR(g.f[0], s.f[0], 1e-15);
    EXPECT_NEAR(g.j[0 * 2 + 1], s.j[0 * 3 + 1], 1e-9);
}

}  // namespace
}  // namespace qor::mna
