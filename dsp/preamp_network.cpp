#include "dsp/preamp_network.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <emmintrin.h>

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

// Lanes: double for one solve, Pair for two side by side. Every operation is the same lane
// by lane, so each lane's results are those of its solve on its own.
using Pair = double __attribute__((vector_size(16)));
using PairMask = int64_t __attribute__((vector_size(16)));

inline double magnitude(double v) { return std::fabs(v); }
inline Pair magnitude(Pair v) { return (Pair)((PairMask)v & std::numeric_limits<int64_t>::max()); }
inline double pick(bool m, double a, double b) { return m ? a : b; }
inline Pair pick(PairMask m, Pair a, Pair b) { return m ? a : b; }
inline bool either(bool a, bool b) { return a || b; }
inline PairMask either(PairMask a, PairMask b) { return a | b; }
inline bool first_only(bool a, bool b) { return a && !b; }
inline PairMask first_only(PairMask a, PairMask b) { return a & ~b; }
// a > b ? a : b and a < b ? a : b, as maxpd and minpd take them.
inline Pair larger_of(Pair a, Pair b) { return (Pair)_mm_max_pd((__m128d)a, (__m128d)b); }
inline Pair smaller_of(Pair a, Pair b) { return (Pair)_mm_min_pd((__m128d)a, (__m128d)b); }
inline double larger_of(double a, double b) { return a > b ? a : b; }

// What one Newton update reads besides x, fixed through a solve: the kept factors, the
// element top's (which holds the drive) and the sources summed per node.
template <class T>
struct UpdateTerms {
    T g_feed, g_coupling, g_feedback, g_load;
    T top_leak, base_leak;  // gmin + g_drive, gmin + g_base
    T is, is_f, is_r, g_unit, g_unit_f, g_unit_r;
    T supply_ground, supply_factor, inverse_supply, rail_ground, rail_factor, inverse_rail;
    T emitter_emitter, base_collector, collector_collector;
    T inverse_top, top_factor, base_base;  // top_factor: g_coupling / d_top
    T b_supply, b_top, b_base, b_rail;
};

// The terms of one solve, or of two in the lanes (`of` reads a field of the network or of the
// kept factors as a value per lane).
template <class T, class Of>
UpdateTerms<T> reduce(const Of& of) {
    using N = PreampNetwork;
    using K = NetworkFactors;
    const T inverse_top = 1.0 / (of(&K::top_without_drive) + of(&N::g_drive));
    const T top_factor = of(&N::g_coupling) * inverse_top;
    return {of(&N::g_feed),
            of(&N::g_coupling),
            of(&N::g_feedback),
            of(&N::g_load),
            mna::gmin + of(&N::g_drive),
            mna::gmin + of(&N::g_base),
            of(&K::is),
            of(&K::is_f),
            of(&K::is_r),
            of(&K::g_unit),
            of(&K::g_unit_f),
            of(&K::g_unit_r),
            of(&K::supply_ground),
            of(&K::supply_factor),
            of(&K::inverse_supply),
            of(&K::rail_ground),
            of(&K::rail_factor),
            of(&K::inverse_rail),
            of(&K::emitter_emitter),
            of(&K::base_collector),
            of(&K::collector_collector),
            inverse_top,
            top_factor,
            of(&K::base_without_top) - of(&N::g_coupling) * top_factor,
            of(&N::i_supply) + of(&N::i_supply_cap),
            of(&N::i_drive) + of(&N::i_coupling),
            -of(&N::i_coupling),
            of(&N::i_rail) + of(&N::i_rail_cap)};
}

struct OneSolve {
    const PreampNetwork& network;
    const NetworkFactors& factors;
    double operator()(double PreampNetwork::* f) const { return network.*f; }
    double operator()(double NetworkFactors::* f) const { return factors.*f; }
};
struct TwoSolves {
    const NetworkSolve &a, &b;
    Pair operator()(double PreampNetwork::* f) const { return Pair{a.network.*f, b.network.*f}; }
    Pair operator()(double NetworkFactors::* f) const { return Pair{a.factors.*f, b.factors.*f}; }
};

template <class T>
struct LaneExp {
    T value, slope;
};

inline LaneExp<double> continued_exp(double u) {
    const mna::ContinuedExp e = mna::detail::continued_exp_inline(u);
    return {e.value, e.slope};
}

// Both lanes in the plain exponential's range (the usual case): reduced in the register;
// otherwise each lane as one value.
inline LaneExp<Pair> continued_exp(Pair u) {
    const PairMask plain = (u >= -700.0) & (u <= mna::exp_limit);
    if (plain[0] && plain[1]) {
        const mna::detail::ReducedJunctionExp<Pair> x = mna::detail::reduce_junction_exp(u);
        const Pair e = {mna::detail::scale_junction_exp(x.shifted[0], x.series[0]),
                        mna::detail::scale_junction_exp(x.shifted[1], x.series[1])};
        return {e, e};
    }
    const LaneExp<double> e0 = continued_exp(u[0]), e1 = continued_exp(u[1]);
    return {Pair{e0.value, e1.value}, Pair{e0.slope, e1.slope}};
}

// Rows 0, 1, 2 after the first pivot's exchange: row 1 with row 0 when take_1 alone, row 2
// with row 0 when take_2.
template <class T, class Mask>
[[gnu::always_inline]] inline void exchange_for_pivot(Mask take_1, Mask take_2, T& v0, T& v1, T& v2) {
    const T u0 = v0, u1 = v1, u2 = v2;
    v0 = pick(take_2, u2, pick(take_1, u1, u0));
    v1 = pick(first_only(take_1, take_2), u0, u1);
    v2 = pick(take_2, u0, u2);
}

// One Newton update at x into delta: the residual of all six rows, the linear rows
// eliminated, the 3 x 3 block factored with partial pivoting (a later row wins only when
// strictly larger), and the eliminated nodes solved back. Returns where no usable pivot
// was found (delta is then meaningless).
template <class T>
[[gnu::always_inline]] inline auto newton_update(const UpdateTerms<T>& t, const T* x, T* delta) {
    const T x0 = x[supply], x1 = x[top], x2 = x[base], x3 = x[collector], x4 = x[rail], x5 = x[emitter];

    const LaneExp<T> be = continued_exp((x2 - x5) * mna::inverse_thermal_voltage);
    const LaneExp<T> bc = continued_exp((x2 - x3) * mna::inverse_thermal_voltage);
    const T i_t = t.is * (be.value - bc.value);
    const T i_c = i_t - t.is_r * (bc.value - 1.0);
    const T i_b = t.is_f * (be.value - 1.0) + t.is_r * (bc.value - 1.0);
    const T g_f = t.g_unit * be.slope, g_rt = t.g_unit * bc.slope;
    const T g_be = t.g_unit_f * be.slope, g_bc = t.g_unit_r * bc.slope;

    // Currents leaving each node through the linear part, then the right-hand side -F with
    // the supply, element top and rail rows folded into the others.
    const T feed = t.g_feed * (x0 - x1);
    const T coupling = t.g_coupling * (x1 - x2);
    const T feedback = t.g_feedback * (x3 - x2);
    const T load = t.g_load * (x4 - x3);
    const T r0 = t.b_supply - (t.supply_ground * x0 + feed);
    const T r1 = t.b_top - (t.top_leak * x1 - feed + coupling) + t.supply_factor * r0;
    const T r4 = t.b_rail - (t.rail_ground * x4 + load);
    const T f2 = t.base_leak * x2 - coupling - feedback + i_b - t.b_base;
    const T f3 = mna::gmin * x3 + feedback - load + i_c;
    const T f5 = t.emitter_emitter * x5 - (i_c + i_b);

    // Rows base, collector, emitter; columns in the same order.
    T a00 = t.base_base + (g_be + g_bc), a01 = t.base_collector - g_bc, a02 = -g_be;
    T a10 = t.base_collector + (g_f - g_rt - g_bc), a11 = t.collector_collector + (g_rt + g_bc), a12 = -g_f;
    T a20 = -(g_f + g_be - g_rt), a21 = -g_rt, a22 = t.emitter_emitter + (g_f + g_be);
    T b0 = -f2 + t.top_factor * r1, b1 = -f3 + t.rail_factor * r4, b2 = -f5;

    const T m00 = magnitude(a00), m10 = magnitude(a10), m20 = magnitude(a20);
    const auto take_1 = m10 > m00;
    const T largest_01 = larger_of(m10, m00);
    const auto take_2 = m20 > largest_01;
    auto unusable = larger_of(m20, largest_01) < mna::smallest_pivot;
    exchange_for_pivot(take_1, take_2, a00, a10, a20);
    exchange_for_pivot(take_1, take_2, a01, a11, a21);
    exchange_for_pivot(take_1, take_2, a02, a12, a22);
    exchange_for_pivot(take_1, take_2, b0, b1, b2);
    const T inverse_0 = 1.0 / a00;
    const T factor_1 = a10 * inverse_0, factor_2 = a20 * inverse_0;
    a11 = a11 - factor_1 * a01, a12 = a12 - factor_1 * a02, b1 = b1 - factor_1 * b0;
    a21 = a21 - factor_2 * a01, a22 = a22 - factor_2 * a02, b2 = b2 - factor_2 * b0;

    const auto swap_12 = magnitude(a21) > magnitude(a11);
    const T s11 = pick(swap_12, a21, a11), s21 = pick(swap_12, a11, a21);
    const T s12 = pick(swap_12, a22, a12), s22 = pick(swap_12, a12, a22);
    const T c1 = pick(swap_12, b2, b1), c2 = pick(swap_12, b1, b2);
    unusable = either(unusable, magnitude(s11) < mna::smallest_pivot);
    const T inverse_1 = 1.0 / s11;
    const T factor_21 = s21 * inverse_1;
    const T e22 = s22 - factor_21 * s12, d2 = c2 - factor_21 * c1;
    unusable = either(unusable, magnitude(e22) < mna::smallest_pivot);

    const T d_emitter = d2 * (1.0 / e22);
    const T d_collector = (c1 - s12 * d_emitter) * inverse_1;
    const T d_base = (b0 - a02 * d_emitter - a01 * d_collector) * inverse_0;
    const T d_top = (r1 + t.g_coupling * d_base) * t.inverse_top;
    delta[supply] = (r0 + t.g_feed * d_top) * t.inverse_supply;
    delta[top] = d_top;
    delta[base] = d_base;
    delta[collector] = d_collector;
    delta[rail] = (r4 + t.g_load * d_collector) * t.inverse_rail;
    delta[emitter] = d_emitter;
    return unusable;
}

enum class Run : uint8_t { running, converged, not_converged, singular };

// Where one Newton run stands between iterations.
struct NewtonLane {
    double* x;
    uint32_t k = 0;  // iterations done
    double alpha = mna::detail::damping_start;
    double previous = std::numeric_limits<double>::infinity();
};

// The rest of iteration lane.k of a run of at most max_iterations (at least one), once
// its step is applied (m: the largest applied step) or found unusable.
[[gnu::always_inline]] inline Run end_iteration(NewtonLane& lane, double m, bool unusable, uint32_t max_iterations,
                                                mna::NodalWorkspace& workspace) {
    ++workspace.iterations;
    if (unusable) return Run::singular;
    if (m < workspace.tolerance) return Run::converged;
    mna::detail::adapt_damping(lane.k, m, lane.alpha, lane.previous);
    return ++lane.k < max_iterations ? Run::running : Run::not_converged;
}

[[gnu::always_inline]] inline Run iterate(const UpdateTerms<double>& t, NewtonLane& lane, uint32_t max_iterations,
                                          double step_limit, mna::NodalWorkspace& workspace) {
    double delta[6];
    const bool unusable = newton_update(t, lane.x, delta);
    const double m = unusable ? 0.0 : mna::detail::apply_clamped_step<6>(lane.x, delta, 6, lane.alpha, step_limit);
    return end_iteration(lane, m, unusable, max_iterations, workspace);
}

// mna::detail::apply_clamped_step for the two lanes, each with its own alpha: x += clamp(alpha
// * delta, +-step_limit) per node; returns each lane's largest applied step.
[[gnu::always_inline]] inline Pair apply_clamped_step(Pair* x, const Pair* delta, Pair alpha, double step_limit) {
    const Pair lowest = Pair{} - step_limit, highest = Pair{} + step_limit;
    Pair m{};
    for (uint32_t i = 0; i < 6; ++i) {
        const Pair v = alpha * delta[i];
        const Pair s = smaller_of(highest, larger_of(lowest, v));  // std::min(std::max(v, -limit), limit)
        x[i] += s;
        m = larger_of(magnitude(s), m);                            // std::max(m, |s|)
    }
    return m;
}

Run newton(const UpdateTerms<double>& t, double* x, uint32_t max_iterations, double step_limit,
           mna::NodalWorkspace& workspace) {
    NewtonLane lane{x};
    Run run = max_iterations != 0 ? Run::running : Run::not_converged;
    while (run == Run::running) run = iterate(t, lane, max_iterations, step_limit, workspace);
    return run;
}

// What solve_network does before its Newton runs: the kept factors brought up to date.
void prepare(const PreampNetwork& network, NetworkFactors& factors) {
    if (!factors.valid || !same_fixed_part(network, factors.key)) {
        factor_fixed_part(network, factors);
        factors.key = network;
        factors.valid = true;
    }
}

// The retry of solve_network after a first run that did not converge.
bool retry(const UpdateTerms<double>& terms, const std::array<double, 6>& x_prev, mna::NodalWorkspace& workspace,
           std::array<double, 6>& x_out) {
    x_out = x_prev;
    return newton(terms, x_out.data(), mna::retry_iterations, mna::retry_step_limit, workspace) == Run::converged;
}

}  // namespace

bool solve_network(const PreampNetwork& network, NetworkFactors& factors, const std::array<double, 6>& x_prev,
                   uint32_t max_iterations, mna::NodalWorkspace& workspace, std::array<double, 6>& x_out) {
    prepare(network, factors);
    const UpdateTerms<double> terms = reduce<double>(OneSolve{network, factors});
    x_out = x_prev;
    const Run run = newton(terms, x_out.data(), max_iterations, mna::first_step_limit, workspace);
    if (run != Run::not_converged) return run == Run::converged;
    return retry(terms, x_prev, workspace, x_out);
}

std::array<bool, 2> solve_network_pair(const NetworkSolve& a, const NetworkSolve& b, uint32_t max_iterations) {
    prepare(a.network, a.factors);
    prepare(b.network, b.factors);
    a.x_out = a.x_prev;
    b.x_out = b.x_prev;
    // The two first runs share each iteration's update, in the lanes of one register, while
    // both go on; then whichever is left goes on alone.
    NewtonLane lane_a{a.x_out.data()}, lane_b{b.x_out.data()};
    const double limit = mna::first_step_limit;
    Run run_a = max_iterations != 0 ? Run::running : Run::not_converged, run_b = run_a;
    if (run_a == Run::running) {
        const UpdateTerms<Pair> terms = reduce<Pair>(TwoSolves{a, b});
        Pair x[6];
        for (uint32_t i = 0; i < 6; ++i) x[i] = Pair{lane_a.x[i], lane_b.x[i]};
        while (run_a == Run::running && run_b == Run::running) {
            Pair delta[6], stepped[6];
            const PairMask unusable = newton_update(terms, x, delta);
            for (uint32_t i = 0; i < 6; ++i) stepped[i] = x[i];
            const Pair m = apply_clamped_step(stepped, delta, Pair{lane_a.alpha, lane_b.alpha}, limit);
            run_a = end_iteration(lane_a, m[0], unusable[0] != 0, max_iterations, a.workspace);
            run_b = end_iteration(lane_b, m[1], unusable[1] != 0, max_iterations, b.workspace);
            // A lane without a usable pivot takes no step (and its run ends here).
            for (uint32_t i = 0; i < 6; ++i) x[i] = pick(unusable, x[i], stepped[i]);
        }
        for (uint32_t i = 0; i < 6; ++i) lane_a.x[i] = x[i][0], lane_b.x[i] = x[i][1];
    }
    // The rest of each run on its own, and the retry after a first run that did not converge.
    const auto finish = [&](const NetworkSolve& s, NewtonLane& lane, Run run) {
        if (run != Run::running && run != Run::not_converged) return run == Run::converged;
        const UpdateTerms<double> terms = reduce<double>(OneSolve{s.network, s.factors});
        while (run == Run::running) run = iterate(terms, lane, max_iterations, limit, s.workspace);
        if (run != Run::not_converged) return run == Run::converged;
        return retry(terms, s.x_prev, s.workspace, s.x_out);
    };
    return {finish(a, lane_a, run_a), finish(b, lane_b, run_b)};
}

}  // namespace qor::dsp
