#include "dsp/preamp_network.h"

#include <cmath>
#include <limits>

#include "circuit/mna/newton_steps.h"
#include "circuit/mna/stamp_kernel.h"
#include "dsp/preamp.h"

namespace qor::dsp {

namespace {

// Slots of the netlist's nodes in x.
constexpr uint32_t supply = preamp_node::supply - 1, top = preamp_node::element - 1, base = preamp_node::base - 1,
                   collector = preamp_node::collector - 1, rail = preamp_node::rail - 1,
                   emitter = preamp_node::emitter - 1;

bool same_fixed_part(const PreampNetwork& a, const PreampNetwork& b) {
    return a.g_supply == b.g_supply && a.g_supply_cap == b.g_supply_cap && a.g_feed == b.g_feed &&
           a.g_coupling == b.g_coupling && a.g_feedback == b.g_feedback && a.g_load == b.g_load &&
           a.g_rail == b.g_rail && a.g_rail_cap == b.g_rail_cap && a.g_emitter == b.g_emitter &&
           a.g_base == b.g_base && a.is == b.is && a.beta_f == b.beta_f && a.beta_r == b.beta_r;
}

void factor_fixed_part(const PreampNetwork& n, NetworkFactors& f) {
    using mna::gmin;
    f.supply_ground = gmin + n.g_supply + n.g_supply_cap;
    f.rail_ground = gmin + n.g_rail + n.g_rail_cap;
    f.d_supply = f.supply_ground + n.g_feed;
    f.inverse_supply = 1.0 / f.d_supply;
    f.supply_factor = n.g_feed * f.inverse_supply;
    f.top_without_drive = gmin + n.g_feed + n.g_coupling - n.g_feed * f.supply_factor;
    f.d_rail = f.rail_ground + n.g_load;
    f.inverse_rail = 1.0 / f.d_rail;
    f.rail_factor = n.g_load * f.inverse_rail;
    f.base_without_top = gmin + n.g_coupling + n.g_feedback + n.g_base;
    f.collector_collector = gmin + n.g_feedback + n.g_load - n.g_load * f.rail_factor;
    f.emitter_emitter = gmin + n.g_emitter;
    f.base_collector = -n.g_feedback;
    f.is = n.is;
    f.is_f = n.is / n.beta_f;
    f.is_r = n.is / n.beta_r;
    f.g_unit = f.is * mna::inverse_thermal_voltage;
    f.g_unit_f = f.is_f * mna::inverse_thermal_voltage;
    f.g_unit_r = f.is_r * mna::inverse_thermal_voltage;
}

// What stays fixed through a solve: the kept factors, the element top's (which holds the
// drive) and the sources summed per node.
struct Reduction {
    const NetworkFactors& fixed;
    double inverse_top, top_factor;  // g_coupling / d_top
    double base_base;
    double b_supply, b_top, b_base, b_rail;
};

Reduction reduce(const PreampNetwork& n, const NetworkFactors& fixed) {
    const double inverse_top = 1.0 / (fixed.top_without_drive + n.g_drive);
    const double top_factor = n.g_coupling * inverse_top;
    return {fixed,
            inverse_top,
            top_factor,
            fixed.base_without_top - n.g_coupling * top_factor,
            n.i_supply + n.i_supply_cap,
            n.i_drive + n.i_coupling,
            -n.i_coupling,
            n.i_rail + n.i_rail_cap};
}

// One Newton update at x into delta: the residual of all six rows, the linear rows
// eliminated, the 3 x 3 block factored with partial pivoting (a later row wins only when
// strictly larger), and the eliminated nodes solved back. False: no usable pivot.
[[gnu::always_inline]] inline bool newton_update(const PreampNetwork& n, const Reduction& r, const double* x,
                                                 double* delta) {
    const NetworkFactors& k = r.fixed;
    const double x0 = x[supply], x1 = x[top], x2 = x[base], x3 = x[collector], x4 = x[rail], x5 = x[emitter];

    const mna::ContinuedExp be = mna::detail::continued_exp_inline((x2 - x5) * mna::inverse_thermal_voltage);
    const mna::ContinuedExp bc = mna::detail::continued_exp_inline((x2 - x3) * mna::inverse_thermal_voltage);
    const double i_t = k.is * (be.value - bc.value);
    const double i_c = i_t - k.is_r * (bc.value - 1.0);
    const double i_b = k.is_f * (be.value - 1.0) + k.is_r * (bc.value - 1.0);
    const double g_f = k.g_unit * be.slope, g_rt = k.g_unit * bc.slope;
    const double g_be = k.g_unit_f * be.slope, g_bc = k.g_unit_r * bc.slope;

    // Currents leaving each node through the linear part, then the right-hand side -F with
    // the supply, element top and rail rows folded into the others.
    const double feed = n.g_feed * (x0 - x1);
    const double coupling = n.g_coupling * (x1 - x2);
    const double feedback = n.g_feedback * (x3 - x2);
    const double load = n.g_load * (x4 - x3);
    const double r0 = r.b_supply - (k.supply_ground * x0 + feed);
    const double r1 = r.b_top - ((mna::gmin + n.g_drive) * x1 - feed + coupling) + k.supply_factor * r0;
    const double r4 = r.b_rail - (k.rail_ground * x4 + load);
    const double f2 = (mna::gmin + n.g_base) * x2 - coupling - feedback + i_b - r.b_base;
    const double f3 = mna::gmin * x3 + feedback - load + i_c;
    const double f5 = k.emitter_emitter * x5 - (i_c + i_b);

    // Rows base, collector, emitter; columns in the same order. Kept in named scalars so
    // that the row exchanges stay in registers.
    double a00 = r.base_base + (g_be + g_bc), a01 = k.base_collector - g_bc, a02 = -g_be;
    double a10 = k.base_collector + (g_f - g_rt - g_bc), a11 = k.collector_collector + (g_rt + g_bc), a12 = -g_f;
    double a20 = -(g_f + g_be - g_rt), a21 = -g_rt, a22 = k.emitter_emitter + (g_f + g_be);
    double b0 = -f2 + r.top_factor * r1, b1 = -f3 + k.rail_factor * r4, b2 = -f5;
    const auto exchange = [](double& u0, double& u1, double& u2, double& u3, double& v0, double& v1, double& v2,
                             double& v3) {
        std::swap(u0, v0), std::swap(u1, v1), std::swap(u2, v2), std::swap(u3, v3);
    };

    double largest = std::fabs(a00);
    uint32_t p = 0;
    if (std::fabs(a10) > largest) largest = std::fabs(a10), p = 1;
    if (std::fabs(a20) > largest) largest = std::fabs(a20), p = 2;
    if (largest < mna::smallest_pivot) return false;
    if (p == 1) exchange(a00, a01, a02, b0, a10, a11, a12, b1);
    if (p == 2) exchange(a00, a01, a02, b0, a20, a21, a22, b2);
    const double inverse_0 = 1.0 / a00;
    const double factor_1 = a10 * inverse_0, factor_2 = a20 * inverse_0;
    a11 -= factor_1 * a01, a12 -= factor_1 * a02, b1 -= factor_1 * b0;
    a21 -= factor_2 * a01, a22 -= factor_2 * a02, b2 -= factor_2 * b0;

    if (std::fabs(a21) > std::fabs(a11)) {
        std::swap(a11, a21), std::swap(a12, a22), std::swap(b1, b2);
    }
    if (std::fabs(a11) < mna::smallest_pivot) return false;
    const double inverse_1 = 1.0 / a11;
    const double factor_21 = a21 * inverse_1;
    a22 -= factor_21 * a12, b2 -= factor_21 * b1;
    if (std::fabs(a22) < mna::smallest_pivot) return false;

    const double d_emitter = b2 * (1.0 / a22);
    const double d_collector = (b1 - a12 * d_emitter) * inverse_1;
    const double d_base = (b0 - a02 * d_emitter - a01 * d_collector) * inverse_0;
    const double d_top = (r1 + n.g_coupling * d_base) * r.inverse_top;
    delta[supply] = (r0 + n.g_feed * d_top) * k.inverse_supply;
    delta[top] = d_top;
    delta[base] = d_base;
    delta[collector] = d_collector;
    delta[rail] = (r4 + n.g_load * d_collector) * k.inverse_rail;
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

bool solve_network(const PreampNetwork& network, NetworkFactors& factors, const std::array<double, 6>& x_prev,
                   uint32_t max_iterations, mna::NodalWorkspace& workspace, std::array<double, 6>& x_out) {
    if (!factors.valid || !same_fixed_part(network, factors.key)) {
        factor_fixed_part(network, factors);
        factors.key = network;
        factors.valid = true;
    }
    const Reduction reduction = reduce(network, factors);
    x_out = x_prev;
    Run run = newton(network, reduction, x_out.data(), max_iterations, mna::first_step_limit, workspace);
    if (run != Run::not_converged) return run == Run::converged;
    x_out = x_prev;
    run = newton(network, reduction, x_out.data(), mna::retry_iterations, mna::retry_step_limit, workspace);
    return run == Run::converged;
}

}  // namespace qor::dsp
