#include "dsp/preamp_network.h"

#include <cmath>
#include <limits>

#include "circuit/mna/newton_steps.h"
#include "circuit/mna/stamp_kernel.h"

namespace qor::dsp {

namespace {

// Slots of the netlist's nodes.
constexpr uint32_t supply = 0, top = 1, base = 2, collector = 3, rail = 4, emitter = 5;

// What stays fixed through a solve: the linear diagonal, the factors that eliminate the
// supply and element-top nodes (a chain ending at the base) and the rail node (hanging off
// the collector), and the linear part of the 3 x 3 block left on base, collector, emitter.
struct Reduction {
    double d_supply, inverse_supply, supply_factor;  // g_feed / d_supply
    double d_top, inverse_top, top_factor;           // after the supply: g_coupling / d_top
    double d_rail, inverse_rail, rail_factor;        // g_load / d_rail
    double base_base, collector_collector, emitter_emitter, base_collector;
    double is, is_f, is_r, g_unit, g_unit_f, g_unit_r;
};

Reduction reduce(const PreampNetwork& n) {
    using mna::gmin;
    Reduction r;
    r.d_supply = gmin + n.g_supply + n.g_supply_cap + n.g_feed;
    r.inverse_supply = 1.0 / r.d_supply;
    r.supply_factor = n.g_feed * r.inverse_supply;
    r.d_top = gmin + n.g_feed + n.g_drive + n.g_coupling - n.g_feed * r.supply_factor;
    r.inverse_top = 1.0 / r.d_top;
    r.top_factor = n.g_coupling * r.inverse_top;
    r.d_rail = gmin + n.g_load + n.g_rail + n.g_rail_cap;
    r.inverse_rail = 1.0 / r.d_rail;
    r.rail_factor = n.g_load * r.inverse_rail;
    r.base_base = gmin + n.g_coupling + n.g_feedback + n.g_base - n.g_coupling * r.top_factor;
    r.collector_collector = gmin + n.g_feedback + n.g_load - n.g_load * r.rail_factor;
    r.emitter_emitter = gmin + n.g_emitter;
    r.base_collector = -n.g_feedback;
    r.is = n.is;
    r.is_f = n.is / n.beta_f;
    r.is_r = n.is / n.beta_r;
    r.g_unit = r.is * mna::inverse_thermal_voltage;
    r.g_unit_f = r.is_f * mna::inverse_thermal_voltage;
    r.g_unit_r = r.is_r * mna::inverse_thermal_voltage;
    return r;
}

// One Newton update at x into delta: the residual of all six rows, the linear rows
// eliminated, the 3 x 3 block factored with partial pivoting (a later row wins only when
// strictly larger), and the eliminated nodes solved back. False: no usable pivot.
[[gnu::always_inline]] inline bool newton_update(const PreampNetwork& n, const Reduction& r, const double* x,
                                                 double* delta) {
    using mna::gmin;
    const double x0 = x[supply], x1 = x[top], x2 = x[base], x3 = x[collector], x4 = x[rail], x5 = x[emitter];

    const mna::ContinuedExp be = mna::detail::continued_exp_inline((x2 - x5) * mna::inverse_thermal_voltage);
    const mna::ContinuedExp bc = mna::detail::continued_exp_inline((x2 - x3) * mna::inverse_thermal_voltage);
    const double i_t = r.is * (be.value - bc.value);
    const double i_c = i_t - r.is_r * (bc.value - 1.0);
    const double i_b = r.is_f * (be.value - 1.0) + r.is_r * (bc.value - 1.0);
    const double g_f = r.g_unit * be.slope, g_rt = r.g_unit * bc.slope;
    const double g_be = r.g_unit_f * be.slope, g_bc = r.g_unit_r * bc.slope;

    // Currents leaving each node, negated: the right-hand side.
    const double feed = n.g_feed * (x0 - x1);
    const double coupling = n.g_coupling * (x1 - x2);
    const double feedback = n.g_feedback * (x3 - x2);
    const double load = n.g_load * (x4 - x3);
    const double f0 = gmin * x0 + n.g_supply * x0 - n.i_supply + n.g_supply_cap * x0 - n.i_supply_cap + feed;
    const double f1 = gmin * x1 - feed + n.g_drive * x1 - n.i_drive + coupling - n.i_coupling;
    const double f2 = gmin * x2 - coupling + n.i_coupling - feedback + n.g_base * x2 + i_b;
    const double f3 = gmin * x3 + feedback - load + i_c;
    const double f4 = gmin * x4 + load + n.g_rail * x4 - n.i_rail + n.g_rail_cap * x4 - n.i_rail_cap;
    const double f5 = gmin * x5 + n.g_emitter * x5 - (i_c + i_b);
    const double r0 = -f0;
    const double r1 = -f1 + r.supply_factor * r0;
    const double r4 = -f4;

    // Rows base, collector, emitter; columns in the same order.
    double a[3][3] = {
        {r.base_base + (g_be + g_bc), r.base_collector - g_bc, -g_be},
        {r.base_collector + (g_f - g_rt - g_bc), r.collector_collector + (g_rt + g_bc), -g_f},
        {-(g_f + g_be - g_rt), -g_rt, r.emitter_emitter + (g_f + g_be)},
    };
    double b[3] = {-f2 + r.top_factor * r1, -f3 + r.rail_factor * r4, -f5};
    double inverse_pivot[3];
#pragma GCC unroll 3
    for (uint32_t c = 0; c < 3; ++c) {
        uint32_t p = c;
        double largest = std::fabs(a[c][c]);
#pragma GCC unroll 3
        for (uint32_t row = c + 1; row < 3; ++row) {
            const double m = std::fabs(a[row][c]);
            if (m > largest) largest = m, p = row;
        }
        if (largest < mna::smallest_pivot) return false;
        if (p != c) {
#pragma GCC unroll 3
            for (uint32_t col = c; col < 3; ++col) std::swap(a[p][col], a[c][col]);
            std::swap(b[p], b[c]);
        }
        inverse_pivot[c] = 1.0 / a[c][c];
#pragma GCC unroll 3
        for (uint32_t row = c + 1; row < 3; ++row) {
            const double factor = a[row][c] * inverse_pivot[c];
#pragma GCC unroll 3
            for (uint32_t col = c + 1; col < 3; ++col) a[row][col] -= factor * a[c][col];
            b[row] -= factor * b[c];
        }
    }
    const double d_emitter = b[2] * inverse_pivot[2];
    const double d_collector = (b[1] - a[1][2] * d_emitter) * inverse_pivot[1];
    const double d_base = (b[0] - a[0][2] * d_emitter - a[0][1] * d_collector) * inverse_pivot[0];
    const double d_top = (r1 + n.g_coupling * d_base) * r.inverse_top;
    delta[supply] = (r0 + n.g_feed * d_top) * r.inverse_supply;
    delta[top] = d_top;
    delta[base] = d_base;
    delta[collector] = d_collector;
    delta[rail] = (r4 + n.g_load * d_collector) * r.inverse_rail;
    delta[emitter] = d_emitter;
    return true;
}

enum class Run : uint8_t { converged, not_converged, singular };

Run newton(const PreampNetwork& n, const Reduction& r, double* x, uint32_t max_iterations, double step_limit,
           mna::NodalWorkspace& workspace) {
    double alpha = mna::detail::damping_start;
    double previous = std::numeric_limits<double>::infinity();
    double delta[6];
    for (uint32_t k = 0; k < max_iterations; ++k) {
        ++workspace.iterations;
        if (!newton_update(n, r, x, delta)) return Run::singular;
        const double m = mna::detail::apply_clamped_step<6>(x, delta, 6, alpha, step_limit);
        if (m < workspace.tolerance) return Run::converged;
        mna::detail::adapt_damping(k, m, alpha, previous);
    }
    return Run::not_converged;
}

}  // namespace

bool solve_network(const PreampNetwork& network, const std::array<double, 6>& x_prev, uint32_t max_iterations,
                   mna::NodalWorkspace& workspace, std::array<double, 6>& x_out) {
    const Reduction reduction = reduce(network);
    x_out = x_prev;
    Run run = newton(network, reduction, x_out.data(), max_iterations, mna::first_step_limit, workspace);
    if (run != Run::not_converged) return run == Run::converged;
    x_out = x_prev;
    run = newton(network, reduction, x_out.data(), mna::retry_iterations, mna::retry_step_limit, workspace);
    return run == Run::converged;
}

}  // namespace qor::dsp
