#include "circuit/riesic/transient_circuit.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <emmintrin.h>

#include "circuit/portable/portable_math.h"

namespace qor::riesic {

namespace {

// 2^(j / 64), j = 0 ... 63, for the exponential below; filled before main.
const std::array<double, 64> exp2_sixty_fourths = [] {
    std::array<double, 64> t{};
    for (int j = 0; j < 64; ++j) t[j] = portable::pow(2.0, j / 64.0);
    return t;
}();

// u = k ln2 / 64 + r with |r| <= ln2 / 128; exp(r) by its series to r^6, times 2^(k / 64)
// from the table and the exponent field. The part without the table is written once for a
// value and for two values in the lanes of one register: the same operations in the same
// order on each lane, so the same bits.
using Lanes = double __attribute__((vector_size(16)));  // two doubles, one SSE2 register

template <class T>
struct ReducedExp {
    T shifted;  // k in its low bits
    T series;   // exp(r) - 1
};
template <class T>
inline ReducedExp<T> reduce_exp(T u) {
    constexpr double shift = 0x1.8p52;  // adding it rounds to an integer in the low bits
    constexpr double per_step = 92.33248261689366;  // 64 / ln 2
    constexpr double step_hi = 0x1.62e42ffp-7;      // ln 2 / 64, 29 bits: k * step_hi is exact
    constexpr double step_lo = -6.563929801064195e-13;
    const T shifted = u * per_step + shift;
    const T kd = shifted - shift;
    const T r = (u - kd * step_hi) - kd * step_lo;
    const T r2 = r * r;
    return {shifted, r + r2 * (0.5 + r * (1.0 / 6.0)) + r2 * r2 * (1.0 / 24.0 + r * (1.0 / 120.0) + r2 * (1.0 / 720.0))};
}
inline double scale_exp(double shifted, double series) {
    const int64_t k = int64_t(std::bit_cast<uint64_t>(shifted) & 0xffffffff) - (int64_t(1) << 31);
    const double t = exp2_sixty_fourths[k & 63];
    const double e = t + t * series;
    return std::bit_cast<double>(std::bit_cast<uint64_t>(e) + (uint64_t(k >> 6) << 52));
}

// Inline here, so that the junction stamps' several exponentials interleave.
inline double exp_in_range(double u) {
    if (u < -700.0) return portable::exp(u);
    const ReducedExp<double> x = reduce_exp(u);
    return scale_exp(x.shifted, x.series);
}
// exp_in_range of two arguments, both within -700 ... 709.
inline void exp_in_range_pair(double u0, double u1, double& e0, double& e1) {
    const ReducedExp<Lanes> x = reduce_exp(Lanes{u0, u1});
    e0 = scale_exp(x.shifted[0], x.series[0]);
    e1 = scale_exp(x.shifted[1], x.series[1]);
}

}  // namespace

double fast_exp(double u) { return exp_in_range(u); }

namespace {

constexpr double exp_8 = 2980.9579870417283;     // e^8, diode exponent limit
constexpr double exp_40 = 2.3538526683702e+17;   // e^40, transistor exponent limit
constexpr double diode_threshold_nvt = 5.0;      // limiting starts 5 nvt below the offset
constexpr double diode_allowance_nvt = 3.0;

template <class... F>
struct Overloads : F... {
    using F::operator()...;
};
template <class... F>
Overloads(F...) -> Overloads<F...>;  // for compilers without deduction from aggregate members

double controlled(const TransientCircuit& c, uint32_t k) { return std::max(c.control[k], smallest_resistance); }

// Matrix and right-hand side of n unknowns; row or column of ground is left out.
struct Stamp {
    double* m;
    double* rhs;
    uint32_t n;

    void add(Node row, Node col, double v) const {
        if (row != 0 && col != 0) m[(row - 1) * n + (col - 1)] += v;
    }
    void conductance(Node a, Node b, double g) const {
        add(a, a, g);
        add(b, b, g);
        add(a, b, -g);
        add(b, a, -g);
    }
    void current(Node node, double i) const {
        if (node != 0) rhs[node - 1] += i;
    }
};

// exp(u) continued by its tangent above `limit`: value and derivative.
struct ContinuedExp {
    double e, slope;
};
inline ContinuedExp continued_exp(double u, double limit, double exp_limit) {
    if (u < -745.2) return {0.0, 0.0};  // exp underflows to +0 here; skips its error path
    if (u < limit) {
        const double e = exp_in_range(u);
        return {e, e};
    }
    return {exp_limit * (u + 1.0 - limit), exp_limit};
}
// Whether every lane of u lies in [-700, limit) (NaN does not).
inline bool plain_exponent_range(Lanes u, double limit) {
    return _mm_movemask_pd((__m128d)((u >= -700.0) & (u < limit))) == 3;
}
// continued_exp for two arguments, in the lanes of one register when both lie where the plain
// exponential applies (the usual case).
inline void continued_exp_pair(double u0, double u1, double limit, double exp_limit, ContinuedExp& e0,
                               ContinuedExp& e1) {
    if (plain_exponent_range(Lanes{u0, u1}, limit)) {
        exp_in_range_pair(u0, u1, e0.e, e1.e);
        e0.slope = e0.e;
        e1.slope = e1.e;
        return;
    }
    e0 = continued_exp(u0, limit, exp_limit);
    e1 = continued_exp(u1, limit, exp_limit);
}

// The non-zeros of a dense rows x cols matrix, by row, with column j stored as index[j]
// (the place in the vector it will multiply) when given; storage sized by prepare_fold.
void compact(SparseRows& out, const std::vector<double>& dense, uint32_t rows, uint32_t cols,
             const uint32_t* index = nullptr) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < rows; ++i) {
        for (uint32_t j = 0; j < cols; ++j) {
            const double v = dense[size_t(i) * cols + j];
            if (v == 0.0) continue;
            out.column[count] = index == nullptr ? j : index[j];
            out.value[count] = v;
            ++count;
        }
        out.row_end[i] = count;
    }
}

// Row i of a compacted matrix times v.
inline double row_times(const SparseRows& a, uint32_t i, const double* v) {
    double sum = 0.0;
    for (uint32_t q = i == 0 ? 0 : a.row_end[i - 1]; q < a.row_end[i]; ++q) sum += a.value[q] * v[a.column[q]];
    return sum;
}

// `from` minus row i of a compacted matrix times v.
inline double minus_row_times(double from, const SparseRows& a, uint32_t i, const double* v) {
    for (uint32_t q = i == 0 ? 0 : a.row_end[i - 1]; q < a.row_end[i]; ++q) from -= a.value[q] * v[a.column[q]];
    return from;
}

// S_LL^-1 by Gauss-Jordan elimination with partial pivoting, then the folded blocks (see
// FoldedSystem). Leaves the fold unusable when S_LL has no usable pivot.
void build_fold(TransientCircuit& c) {
    FoldedSystem& f = c.folded;
    const uint32_t n = c.n;
    const uint32_t m = uint32_t(f.junction_nodes.size()), l = uint32_t(f.linear_nodes.size());
    const double* s = c.static_matrix.data();
    auto at = [&](uint32_t row, uint32_t col) { return s[row * n + col]; };
    double* a = f.scratch.data();  // [S_LL | I], l rows of 2 l
    const uint32_t w = 2 * l;
    std::fill(f.scratch.begin(), f.scratch.end(), 0.0);
    for (uint32_t i = 0; i < l; ++i) {
        for (uint32_t j = 0; j < l; ++j) a[i * w + j] = at(f.linear_nodes[i], f.linear_nodes[j]);
        a[i * w + l + i] = 1.0;
    }
    for (uint32_t k = 0; k < l; ++k) {
        uint32_t pivot_row = k;
        double largest = std::fabs(a[k * w + k]);
        for (uint32_t i = k + 1; i < l; ++i) {
            const double v = std::fabs(a[i * w + k]);
            if (v > largest) {
                largest = v;
                pivot_row = i;
            }
        }
        if (!(largest >= smallest_pivot)) return;
        if (pivot_row != k) std::swap_ranges(a + k * w, a + k * w + w, a + pivot_row * w);
        const double inverse = 1.0 / a[k * w + k];
        for (uint32_t j = 0; j < w; ++j) a[k * w + j] *= inverse;
        for (uint32_t i = 0; i < l; ++i) {
            if (i == k || a[i * w + k] == 0.0) continue;
            const double factor = a[i * w + k];
            for (uint32_t j = 0; j < w; ++j) a[i * w + j] -= factor * a[k * w + j];
        }
    }
    for (uint32_t i = 0; i < l; ++i)
        for (uint32_t j = 0; j < l; ++j) f.linear_inverse[i * l + j] = a[i * w + l + j];
    // S_LL^-1 S_LJ, S_JL S_LL^-1, then S_JJ - S_JL (S_LL^-1 S_LJ).
    const uint32_t* linear = f.linear_nodes.data();
    const uint32_t* junction = f.junction_nodes.data();
    for (uint32_t i = 0; i < l; ++i) {
        for (uint32_t j = 0; j < m; ++j) {
            double sum = 0.0;
            for (uint32_t k = 0; k < l; ++k) sum += f.linear_inverse[i * l + k] * at(linear[k], junction[j]);
            f.linear_coupling[i * m + j] = sum;
        }
    }
    for (uint32_t i = 0; i < m; ++i) {
        for (uint32_t j = 0; j < l; ++j) {
            double sum = 0.0;
            for (uint32_t k = 0; k < l; ++k) sum += at(junction[i], linear[k]) * f.linear_inverse[k * l + j];
            f.into_junctions[i * l + j] = sum;
        }
        for (uint32_t j = 0; j < m; ++j) {
            double sum = 0.0;
            for (uint32_t k = 0; k < l; ++k) sum += at(junction[i], linear[k]) * f.linear_coupling[k * m + j];
            f.matrix[i * m + j] = at(junction[i], junction[j]) - sum;
        }
    }
    compact(f.into_junctions_rows, f.into_junctions, m, l, f.linear_nodes.data());  // both multiply b_L
    compact(f.linear_inverse_rows, f.linear_inverse, l, l, f.linear_nodes.data());
    compact(f.linear_coupling_rows, f.linear_coupling, l, m);
    set_static_pattern(f.plans, f.matrix.data(), m);
    f.usable = true;
}

void build_static_matrix(TransientCircuit& c, MatrixMode mode) {
    c.cached_control = c.control;
    c.matrix_mode = mode;
    ++c.rebuilds;
    std::fill(c.static_matrix.begin(), c.static_matrix.end(), 0.0);
    const uint32_t n = c.n;
    for (uint32_t i = 0; i < n; ++i) c.static_matrix[i * n + i] += gmin;
    const Stamp s{c.static_matrix.data(), nullptr, n};
    const bool transient = mode == MatrixMode::transient;
    for (const TransientElement& element : c.elements) {
        std::visit(Overloads{
                       [&](const Resistor& e) { s.conductance(e.a, e.b, 1.0 / e.r); },
                       [&](const ControlledResistor& e) { s.conductance(e.a, e.b, 1.0 / controlled(c, e.k)); },
                       [&](const Source& e) { s.add(e.node, e.node, 1.0 / e.r); },
                       [&](const ControlledSource& e) { s.add(e.node, e.node, 1.0 / controlled(c, e.k)); },
                       [&](const Capacitor& e) {
                           if (transient) s.conductance(e.a, e.b, 2.0 * e.c / c.h);
                       },
                       [&](const Transformer& e) {
                           const double g = 1.0 / e.r;
                           const double rg = e.ratio * g;
                           s.add(e.a, e.a, g);
                           s.add(e.b, e.b, g);
                           s.add(e.a, e.b, -g);
                           s.add(e.b, e.a, -g);
                           s.add(e.a, e.c, -rg);
                           s.add(e.b, e.c, rg);
                           s.add(e.c, e.a, -rg);
                           s.add(e.c, e.b, rg);
                           s.add(e.c, e.c, e.ratio * rg);
                       },
                       [](const Diode&) {},
                       [](const Bjt&) {},
                   },
                   element);
    }
    set_static_pattern(c.plans_of_elimination, c.static_matrix.data(), n);
    c.folded.usable = false;
    if (transient && n <= max_planned_unknowns) build_fold(c);
}

// Source currents and, in transient mode, capacitor history currents.
void build_static_rhs(TransientCircuit& c, bool transient, double lambda, double input) {
    std::fill(c.static_rhs.begin(), c.static_rhs.end(), 0.0);
    const Stamp s{nullptr, c.static_rhs.data(), c.n};
    for (const Source& e : c.sources) s.current(e.node, (e.use_input ? input : e.v_dc * lambda) / e.r);
    for (const ControlledSource& e : c.controlled_sources)
        s.current(e.node, (e.use_input ? input : e.v_dc * lambda) / controlled(c, e.k));
    if (!transient) return;
    for (size_t j = 0; j < c.capacitors.size(); ++j) {
        const Capacitor& e = c.capacitors[j];
        const double g = 2.0 * e.c / c.h;
        const auto [a, b] = c.capacitor_slots[j];
        const double history = g * (c.x_prev[a] - c.x_prev[b]) + c.cap_current[j];
        s.current(e.a, history);
        s.current(e.b, -history);
    }
}

// Adds the linearised diode with v across it and ex its exponential there; ground entries
// land in the sink slots after the matrix and the right-hand side.
inline void stamp_diode(double* m, double* rhs, double v, const ContinuedExp& ex, const Diode& d,
                        const DiodeStamp& at) {
    const double i = d.is * ex.e;
    const double g = ex.slope * at.is_per_nvt;
    m[at.aa] += g;
    m[at.bb] += g;
    m[at.ab] += -g;
    m[at.ba] += -g;
    const double equivalent = i - g * v;
    rhs[at.a] += -equivalent;
    rhs[at.b] += equivalent;
}

// A transistor's stamp at x: its nine matrix entries (by collector, base, emitter row) and
// three right-hand-side terms, from its junction voltages (polarity applied) and their
// continued exponentials. For one transistor, or for two in the lanes of one register.
template <class T>
struct BjtTerms {
    T cb, ce, cc, c, bb, be, bc, b, eb, ee, ec, e;
};

template <class T>
[[gnu::always_inline]] inline BjtTerms<T> bjt_terms(T p, T v_be, T v_bc, T e1, T slope_1, T e2, T slope_2, T is,
                                                     T is_per_vt, T reverse, T inverse_beta_f, T inverse_beta_r) {
    const T i_f = is * (e1 - 1.0);
    const T i_r = is * (e2 - 1.0);
    const T g_f = slope_1 * is_per_vt;
    const T g_r = slope_2 * is_per_vt;
    const T i_c = i_f - reverse * i_r;
    const T i_b = i_f * inverse_beta_f + i_r * inverse_beta_r;
    const T g_fb = g_f * inverse_beta_f;
    const T g_rb = g_r * inverse_beta_r;
    return {g_f - g_r * reverse,
            -g_f,
            g_r * reverse,
            -p * (i_c - g_f * v_be + g_r * reverse * v_bc),
            g_fb + g_rb,
            -g_fb,
            -g_rb,
            -p * (i_b - g_fb * v_be - g_rb * v_bc),
            g_r - g_f - g_fb,
            g_f + g_fb,
            -g_r,
            -p * (-g_r * v_bc + (g_f + g_fb) * v_be - (i_c + i_b))};
}

[[gnu::always_inline]] inline void add_bjt_terms(double* m, double* rhs, const BjtStamp& at, const BjtTerms<double>& t) {
    m[at.cb] += t.cb;
    m[at.ce] += t.ce;
    m[at.cc] += t.cc;
    rhs[at.c] += t.c;
    m[at.bb] += t.bb;
    m[at.be] += t.be;
    m[at.bc] += t.bc;
    rhs[at.b] += t.b;
    m[at.eb] += t.eb;
    m[at.ee] += t.ee;
    m[at.ec] += t.ec;
    rhs[at.e] += t.e;
}

// Junction voltages of a transistor at x, polarity applied.
struct BjtVoltages {
    double p, v_be, v_bc;
};
inline BjtVoltages bjt_voltages(const double* x, const Bjt& t, const BjtStamp& terminals) {
    const double p = t.npn ? 1.0 : -1.0;
    const double vb = x[terminals.b];
    return {p, p * (vb - x[terminals.e]), p * (vb - x[terminals.c])};
}

constexpr double inverse_bjt_vt = 1.0 / bjt_vt;

// The transistor linearised at x. `terminals`: the transistor's stamp in the whole system,
// whose right-hand-side places are its terminals' places in x; `at`: where this stamp adds
// (the whole or the folded system).
void stamp_bjt(double* m, double* rhs, const double* x, const Bjt& t, const BjtStamp& at, const BjtStamp& terminals) {
    const BjtVoltages v = bjt_voltages(x, t, terminals);
    ContinuedExp e1, e2;
    continued_exp_pair(v.v_be * inverse_bjt_vt, v.v_bc * inverse_bjt_vt, 40.0, exp_40, e1, e2);
    add_bjt_terms(m, rhs, at,
                  bjt_terms(v.p, v.v_be, v.v_bc, e1.e, e1.slope, e2.e, e2.slope, t.is, at.is_per_vt, at.reverse,
                            at.inverse_beta_f, at.inverse_beta_r));
}

// Two transistors, their arithmetic in the lanes of one register; their terms are added in
// the order of two single stamps (the first transistor's, then the second's), so that
// entries they share sum as before.
void stamp_bjt_pair(double* m, double* rhs, const double* x, const Bjt& t0, const Bjt& t1, const BjtStamp& at0,
                    const BjtStamp& at1, const BjtStamp& terminals0, const BjtStamp& terminals1) {
    const BjtVoltages v0 = bjt_voltages(x, t0, terminals0), v1 = bjt_voltages(x, t1, terminals1);
    const Lanes v_be{v0.v_be, v1.v_be}, v_bc{v0.v_bc, v1.v_bc};
    const Lanes u_be = v_be * inverse_bjt_vt, u_bc = v_bc * inverse_bjt_vt;
    Lanes e1, e2, slope_1, slope_2;
    if (plain_exponent_range(u_be, 40.0) && plain_exponent_range(u_bc, 40.0)) {
        const ReducedExp<Lanes> be = reduce_exp(u_be), bc = reduce_exp(u_bc);
        e1 = slope_1 = Lanes{scale_exp(be.shifted[0], be.series[0]), scale_exp(be.shifted[1], be.series[1])};
        e2 = slope_2 = Lanes{scale_exp(bc.shifted[0], bc.series[0]), scale_exp(bc.shifted[1], bc.series[1])};
    } else {
        ContinuedExp a1, a2, b1, b2;
        continued_exp_pair(u_be[0], u_bc[0], 40.0, exp_40, a1, a2);
        continued_exp_pair(u_be[1], u_bc[1], 40.0, exp_40, b1, b2);
        e1 = Lanes{a1.e, b1.e}, slope_1 = Lanes{a1.slope, b1.slope};
        e2 = Lanes{a2.e, b2.e}, slope_2 = Lanes{a2.slope, b2.slope};
    }
    const BjtTerms<Lanes> t =
        bjt_terms(Lanes{v0.p, v1.p}, v_be, v_bc, e1, slope_1, e2, slope_2, Lanes{t0.is, t1.is},
                  Lanes{at0.is_per_vt, at1.is_per_vt}, Lanes{at0.reverse, at1.reverse},
                  Lanes{at0.inverse_beta_f, at1.inverse_beta_f}, Lanes{at0.inverse_beta_r, at1.inverse_beta_r});
    const auto lane = [&t](int l) -> BjtTerms<double> {
        return {t.cb[l], t.ce[l], t.cc[l], t.c[l], t.bb[l], t.be[l], t.bc[l], t.b[l], t.eb[l], t.ee[l], t.ec[l], t.e[l]};
    };
    add_bjt_terms(m, rhs, at0, lane(0));
    add_bjt_terms(m, rhs, at1, lane(1));
}

// Every transistor of the circuit into the matrix (offsets `at`), two at a time.
void stamp_bjts(double* m, double* rhs, const TransientCircuit& c, const std::vector<BjtStamp>& at) {
    const size_t count = c.bjts.size();
    const double* x = c.x.data();
    size_t j = 0;
    for (; j + 1 < count; j += 2)
        stamp_bjt_pair(m, rhs, x, c.bjts[j], c.bjts[j + 1], at[j], at[j + 1], c.bjt_stamps[j], c.bjt_stamps[j + 1]);
    if (j < count) stamp_bjt(m, rhs, x, c.bjts[j], at[j], c.bjt_stamps[j]);
}

// The diodes linearised at x, two at a time so that their exponentials share a register.
void stamp_diodes(double* m, double* rhs, const TransientCircuit& c, const std::vector<DiodeStamp>& stamps) {
    const size_t count = c.diodes.size();
    auto across = [&](size_t j) { return c.x[c.diode_stamps[j].a] - c.x[c.diode_stamps[j].b]; };
    auto argument = [&](size_t j, double v) { return (v - c.diodes[j].offset) * stamps[j].inverse_nvt; };
    size_t j = 0;
    for (; j + 1 < count; j += 2) {
        const double v0 = across(j), v1 = across(j + 1);
        ContinuedExp e0, e1;
        continued_exp_pair(argument(j, v0), argument(j + 1, v1), 8.0, exp_8, e0, e1);
        stamp_diode(m, rhs, v0, e0, c.diodes[j], stamps[j]);
        stamp_diode(m, rhs, v1, e1, c.diodes[j + 1], stamps[j + 1]);
    }
    if (j < count) {
        const double v = across(j);
        stamp_diode(m, rhs, v, continued_exp(argument(j, v), 8.0, exp_8), c.diodes[j], stamps[j]);
    }
}

// Static matrix and right-hand side with the junction stamps at the present x.
void assemble(TransientCircuit& c) {
    std::copy(c.static_matrix.begin(), c.static_matrix.end(), c.work_matrix.begin());
    std::copy(c.static_rhs.begin(), c.static_rhs.end(), c.work_rhs.begin());
    double* m = c.work_matrix.data();
    double* rhs = c.work_rhs.data();
    m[c.n * c.n] = rhs[c.n] = 0.0;  // sinks, never read
    stamp_diodes(m, rhs, c, c.diode_stamps);
    stamp_bjts(m, rhs, c, c.bjt_stamps);
}

// The present right-hand side folded onto the junction nodes, and S_LL^-1 b_L.
void fold_rhs(TransientCircuit& c) {
    FoldedSystem& f = c.folded;
    const uint32_t m = uint32_t(f.junction_nodes.size()), l = uint32_t(f.linear_nodes.size());
    const double* b = c.static_rhs.data();
    for (uint32_t i = 0; i < l; ++i) f.linear_base[i] = row_times(f.linear_inverse_rows, i, b);
    for (uint32_t i = 0; i < m; ++i) f.rhs[i] = b[f.junction_nodes[i]] - row_times(f.into_junctions_rows, i, b);
}

// One iteration's linear solve through the fold: the junction nodes from the folded system
// with the stamps at the present x, then the linear nodes from them. False when singular.
bool solve_folded(TransientCircuit& c) {
    FoldedSystem& f = c.folded;
    const uint32_t m = uint32_t(f.junction_nodes.size()), l = uint32_t(f.linear_nodes.size());
    std::copy(f.matrix.begin(), f.matrix.end(), f.work_matrix.begin());
    std::copy(f.rhs.begin(), f.rhs.end(), f.work_rhs.begin());
    double* wm = f.work_matrix.data();
    double* rhs = f.work_rhs.data();
    wm[m * m] = rhs[m] = 0.0;  // sinks, never read
    stamp_diodes(wm, rhs, c, f.diode_stamps);
    stamp_bjts(wm, rhs, c, f.bjt_stamps);
    if (!solve_planned(f.plans, {wm, rhs, f.y.data(), f.inverse_pivot.data(), m, &c.plans})) return false;
    for (uint32_t i = 0; i < m; ++i) c.y[f.junction_nodes[i]] = f.y[i];
    for (uint32_t i = 0; i < l; ++i)
        c.y[f.linear_nodes[i]] = minus_row_times(f.linear_base[i], f.linear_coupling_rows, i, f.y.data());
    return true;
}

// One linear solve of the assembled system into y; false when singular.
bool solve_linear(TransientCircuit& c) {
    if (c.n > max_planned_unknowns || c.elimination == Elimination::reference)
        return solve_dense(c.work_matrix.data(), c.work_rhs.data(), c.y.data(), c.n);
    return solve_planned(c.plans_of_elimination, {c.work_matrix.data(), c.work_rhs.data(), c.y.data(),
                                                  c.inverse_pivot.data(), c.n, &c.plans});
}

// Shrinks alpha so that a forward-going junction whose new voltage would pass `threshold`
// moves at most max(threshold - v_old, 0) + allowance. Reverse steps are left alone.
inline void limit_junction(double& alpha, double v_old, double v_new, double threshold, double allowance) {
    const double delta = v_new - v_old;
    if (delta > 0.0 && threshold < v_old + alpha * delta) {
        const double allowed = std::max(threshold - v_old, 0.0) + allowance;
        if (allowed < alpha * delta) alpha = allowed / delta;
    }
}

// Step factor of one iteration: the 5 V cap, then junction limiting. Each limit only ever
// lowers alpha to its own bound, so the order of the elements does not change the result.
// A junction whose step does not pass its threshold at the starting alpha passes it at no
// smaller alpha either (alpha * delta only shrinks), so the junctions are first sorted out
// without a branch and only those that pass are limited, in order.
double step_factor(const TransientCircuit& c, double largest_change) {
    double alpha = largest_change > largest_node_change ? largest_node_change / largest_change : 1.0;
    const double* x = c.x.data();
    const double* y = c.y.data();
    const std::vector<JunctionLimit>& limits = c.junction_limits;
    const auto limit = [&](const JunctionLimit& l) {
        limit_junction(alpha, l.sign * (x[l.a] - x[l.b]), l.sign * (y[l.a] - y[l.b]), l.threshold, l.allowance);
    };
    if (limits.size() > 64) {
        for (const JunctionLimit& l : limits) limit(l);
        return alpha;
    }
    // Two junctions at a time in the lanes of one register (the same operations per junction).
    uint64_t passing = 0;
    const Lanes alphas{alpha, alpha};
    size_t j = 0;
    for (; j + 1 < limits.size(); j += 2) {
        const JunctionLimit &l0 = limits[j], &l1 = limits[j + 1];
        const Lanes sign{l0.sign, l1.sign};
        const Lanes v_old = sign * (Lanes{x[l0.a], x[l1.a]} - Lanes{x[l0.b], x[l1.b]});
        const Lanes delta = sign * (Lanes{y[l0.a], y[l1.a]} - Lanes{y[l0.b], y[l1.b]}) - v_old;
        const auto pass = (delta > 0.0) & (Lanes{l0.threshold, l1.threshold} < v_old + alphas * delta);
        passing |= uint64_t(_mm_movemask_pd((__m128d)pass)) << j;
    }
    if (j < limits.size()) {
        const JunctionLimit& l = limits[j];
        const double v_old = l.sign * (x[l.a] - x[l.b]);
        const double delta = l.sign * (y[l.a] - y[l.b]) - v_old;
        passing |= uint64_t((delta > 0.0) & (l.threshold < v_old + alpha * delta)) << j;
    }
    for (; passing != 0; passing &= passing - 1) limit(limits[std::countr_zero(passing)]);
    return alpha;
}

// The largest |y_i - x_i| into `largest`; false when one is not finite. Two unknowns at a
// time: the maximum of finite values does not depend on the order it is taken in.
bool largest_finite_change(const double* x, const double* y, uint32_t n, double& largest) {
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    const __m128d finite_limit = _mm_set1_pd(std::numeric_limits<double>::max());
    __m128d most = _mm_setzero_pd(), finite = _mm_castsi128_pd(_mm_set1_epi64x(-1));
    uint32_t i = 0;
    for (; i + 1 < n; i += 2) {
        const __m128d d = _mm_and_pd(_mm_sub_pd(_mm_loadu_pd(y + i), _mm_loadu_pd(x + i)), magnitude);
        finite = _mm_and_pd(finite, _mm_cmple_pd(d, finite_limit));  // false for NaN and infinity
        most = _mm_max_pd(d, most);
    }
    double result = std::max(_mm_cvtsd_f64(most), _mm_cvtsd_f64(_mm_unpackhi_pd(most, most)));
    bool all_finite = _mm_movemask_pd(finite) == 3;
    for (; i < n; ++i) {
        const double d = std::fabs(y[i] - x[i]);
        all_finite = all_finite && d <= std::numeric_limits<double>::max();
        result = std::max(result, d);
    }
    largest = result;
    return all_finite;
}

// x_i += alpha (y_i - x_i) for every unknown; returns the largest |step_i| / (|x_i| + 1), x_i
// before the step (every value finite here, so again the order does not matter).
double take_step(double* x, const double* y, uint32_t n, double alpha) {
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    const __m128d a = _mm_set1_pd(alpha), one = _mm_set1_pd(1.0);
    __m128d most = _mm_setzero_pd();
    uint32_t i = 0;
    for (; i + 1 < n; i += 2) {
        const __m128d before = _mm_loadu_pd(x + i);
        const __m128d d = _mm_mul_pd(a, _mm_sub_pd(_mm_loadu_pd(y + i), before));
        const __m128d q = _mm_div_pd(_mm_and_pd(d, magnitude), _mm_add_pd(_mm_and_pd(before, magnitude), one));
        most = _mm_max_pd(q, most);  // q > most ? q : most
        _mm_storeu_pd(x + i, _mm_add_pd(before, d));
    }
    double measure = std::max(_mm_cvtsd_f64(most), _mm_cvtsd_f64(_mm_unpackhi_pd(most, most)));
    for (; i < n; ++i) {
        const double d = alpha * (y[i] - x[i]);
        measure = std::max(measure, std::fabs(d) / (std::fabs(x[i]) + 1.0));
        x[i] += d;
    }
    return measure;
}

bool solve(TransientCircuit& c, MatrixMode mode, double lambda, double input, uint32_t max_iterations) {
    if (c.matrix_mode != mode || c.control != c.cached_control) build_static_matrix(c, mode);
    build_static_rhs(c, mode == MatrixMode::transient, lambda, input);
    const bool folded = mode == MatrixMode::transient && c.elimination == Elimination::folded && c.folded.usable;
    if (folded) fold_rhs(c);
    const uint32_t n = c.n;
    for (uint32_t iteration = 0; iteration < max_iterations; ++iteration) {
        if (folded) {
            if (!solve_folded(c)) return false;
        } else {
            assemble(c);
            if (!solve_linear(c)) return false;
        }

        // A non-finite candidate (non-finite input, overflow) would stick in x for good;
        // the solve fails instead and keeps the last finite iterate.
        double largest_change = 0.0;
        if (!largest_finite_change(c.x.data(), c.y.data(), n, largest_change)) return false;
        const double alpha = step_factor(c, largest_change);
        const double measure = take_step(c.x.data(), c.y.data(), n, alpha);
        ++c.iterations;
        if (measure < c.tolerance) return true;
    }
    return false;
}

// Splits the unknowns into those a junction touches and the rest, and sizes the fold.
void prepare_fold(TransientCircuit& c) {
    FoldedSystem& f = c.folded;
    const uint32_t n = c.n;
    std::vector<bool> touched(n + 1, false);  // by node; ground's entry unused
    for (const Diode& d : c.diodes) touched[d.a] = touched[d.b] = true;
    for (const Bjt& t : c.bjts) touched[t.collector] = touched[t.base] = touched[t.emitter] = true;
    // Which unknowns share an element, by bit masks (n <= 64).
    std::vector<uint64_t> adjacent(n, 0);
    auto connect = [&](std::initializer_list<Node> nodes) {
        for (Node a : nodes)
            for (Node b : nodes)
                if (a != 0 && b != 0 && a != b) adjacent[a - 1] |= uint64_t(1) << (b - 1);
    };
    for (const TransientElement& element : c.elements) {
        std::visit(Overloads{
                       [&](const Resistor& e) { connect({e.a, e.b}); },
                       [&](const ControlledResistor& e) { connect({e.a, e.b}); },
                       [&](const Capacitor& e) { connect({e.a, e.b}); },
                       [&](const Diode& e) { connect({e.a, e.b}); },
                       [&](const Bjt& e) { connect({e.collector, e.base, e.emitter}); },
                       [&](const Transformer& e) { connect({e.a, e.b, e.c}); },
                       [](const auto&) {},
                   },
                   element);
    }
    // Eliminating a node joins its remaining neighbours.
    uint64_t remaining = n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
    auto eliminate = [&](uint32_t i) {
        remaining &= ~(uint64_t(1) << i);
        const uint64_t neighbours = adjacent[i] & remaining;
        for (uint32_t j = 0; j < n; ++j)
            if ((neighbours >> j & 1) != 0) adjacent[j] |= neighbours & ~(uint64_t(1) << j);
    };
    for (uint32_t i = 0; i < n; ++i) {
        if (touched[i + 1]) continue;
        f.linear_nodes.push_back(i);
        eliminate(i);
    }
    // The junction nodes, least connected first among those left.
    std::vector<uint32_t> folded_node(n + 1, 0);  // node -> node of the folded system, 0 ground
    while (true) {
        uint32_t best = n;
        for (uint32_t i = 0; i < n; ++i) {
            if ((remaining >> i & 1) == 0) continue;
            const auto degree = [&](uint32_t k) { return std::popcount(adjacent[k] & remaining); };
            if (best == n || degree(i) < degree(best)) best = i;
        }
        if (best == n) break;
        f.junction_nodes.push_back(best);
        folded_node[best + 1] = uint32_t(f.junction_nodes.size());
        eliminate(best);
    }
    const size_t m = f.junction_nodes.size(), l = f.linear_nodes.size();
    for (SparseRows* rows : {&f.into_junctions_rows, &f.linear_inverse_rows, &f.linear_coupling_rows}) {
        const size_t count = rows == &f.into_junctions_rows ? m : l;
        const size_t width = rows == &f.linear_coupling_rows ? m : l;
        rows->row_end.assign(count, 0);
        rows->column.assign(count * width, 0);
        rows->value.assign(count * width, 0.0);
    }
    f.matrix.assign(m * m, 0.0);
    f.into_junctions.assign(m * l, 0.0);
    f.linear_inverse.assign(l * l, 0.0);
    f.linear_coupling.assign(l * m, 0.0);
    f.rhs.assign(m, 0.0);
    f.linear_base.assign(l, 0.0);
    f.work_matrix.assign(m * m + 1, 0.0);
    f.work_rhs.assign(m + 1, 0.0);
    f.y.assign(m, 0.0);
    f.inverse_pivot.assign(m, 0.0);
    f.scratch.assign(l * 2 * l, 0.0);
    auto slot = [&](Node row, Node col) {
        const Node r = folded_node[row], k = folded_node[col];
        return r == 0 || k == 0 ? uint32_t(m * m) : uint32_t((r - 1) * m + k - 1);
    };
    auto rhs_slot = [&](Node node) { return folded_node[node] == 0 ? uint32_t(m) : uint32_t(folded_node[node] - 1); };
    prepare_planned_elimination(f.plans, uint32_t(m));
    for (const Diode& d : c.diodes) {
        f.diode_stamps.push_back({slot(d.a, d.a), slot(d.b, d.b), slot(d.a, d.b), slot(d.b, d.a), rhs_slot(d.a),
                                  rhs_slot(d.b), 1.0 / d.nvt, d.is / d.nvt});
        mark_stamp(f.plans, {folded_node[d.a], folded_node[d.b]});
    }
    for (const Bjt& t : c.bjts) {
        const Node k = t.collector, b = t.base, e = t.emitter;
        f.bjt_stamps.push_back({slot(k, b), slot(k, e), slot(k, k), slot(b, b), slot(b, e), slot(b, k), slot(e, b),
                                slot(e, e), slot(e, k), rhs_slot(k), rhs_slot(b), rhs_slot(e), 1.0 / t.beta_f,
                                1.0 / t.beta_r, 1.0 + 1.0 / t.beta_r, t.is / bjt_vt});
        mark_stamp(f.plans, {folded_node[k], folded_node[b], folded_node[e]});
    }
}

}  // namespace

double tolerance_from_text(const char* text) {
    if (text == nullptr) return default_tolerance;
    const char* begin = text;
    const char* end = text + std::strlen(text);
    if (begin != end && *begin == '+') ++begin;
    double value = 0.0;
    const auto [stop, error] = std::from_chars(begin, end, value, std::chars_format::general);
    if (error != std::errc{} || stop != end || begin == end) return default_tolerance;
    // Zero, negative or non-finite limits would never (or always) converge.
    if (!std::isfinite(value) || value <= 0.0) return default_tolerance;
    return value;
}

TransientCircuit new_transient_circuit(std::span<const TransientElement> elements, uint32_t node_count,
                                       double sample_rate) {
    TransientCircuit c;
    c.elements.assign(elements.begin(), elements.end());
    c.n = node_count > 0 ? node_count - 1 : 0;
    c.h = 1.0 / sample_rate;
    const size_t n = c.n;
    c.x.assign(n + 1, 0.0);  // with ground's entry at n
    c.x_prev.assign(n + 1, 0.0);
    c.static_matrix.assign(n * n, 0.0);
    c.static_rhs.assign(n, 0.0);
    c.work_matrix.assign(n * n + 1, 0.0);  // with the sink slot for ground entries
    c.work_rhs.assign(n + 1, 0.0);
    c.y.assign(n + 1, 0.0);
    c.inverse_pivot.assign(n, 0.0);
    c.control.fill(1.0);
    c.cached_control.fill(0.0);
    c.matrix_mode = MatrixMode::invalid;
    c.tolerance = tolerance_from_text(std::getenv("ZEVIZE_TOL"));
    // Entries of a ground row or column go to the sink after the matrix (or right-hand side).
    auto slot = [&](Node row, Node col) {
        return row == 0 || col == 0 ? uint32_t(n * n) : uint32_t((row - 1) * n + col - 1);
    };
    auto rhs_slot = [&](Node node) { return node == 0 ? uint32_t(n) : uint32_t(node - 1); };
    const auto& x_slot = rhs_slot;  // the same places in x
    for (const TransientElement& element : c.elements) {
        if (const auto* e = std::get_if<Source>(&element)) c.sources.push_back(*e);
        if (const auto* e = std::get_if<ControlledSource>(&element)) c.controlled_sources.push_back(*e);
        if (const auto* e = std::get_if<Capacitor>(&element)) {
            c.capacitors.push_back(*e);
            c.capacitor_slots.push_back({x_slot(e->a), x_slot(e->b)});
        }
        if (const auto* e = std::get_if<Diode>(&element)) {
            c.diodes.push_back(*e);
            c.diode_stamps.push_back({slot(e->a, e->a), slot(e->b, e->b), slot(e->a, e->b), slot(e->b, e->a),
                                      rhs_slot(e->a), rhs_slot(e->b), 1.0 / e->nvt, e->is / e->nvt});
        }
        if (const auto* e = std::get_if<Bjt>(&element)) {
            c.bjts.push_back(*e);
            const Node k = e->collector, b = e->base, t = e->emitter;
            c.bjt_stamps.push_back({slot(k, b), slot(k, t), slot(k, k), slot(b, b), slot(b, t), slot(b, k), slot(t, b),
                                    slot(t, t), slot(t, k), rhs_slot(k), rhs_slot(b), rhs_slot(t),
                                    1.0 / e->beta_f, 1.0 / e->beta_r, 1.0 + 1.0 / e->beta_r, e->is / bjt_vt});
            c.bjt_v_crit.push_back(bjt_vt * portable::log(bjt_critical_current / e->is));
        }
    }
    // Junction limits: the diodes, then each transistor's base-emitter and base-collector.
    for (size_t j = 0; j < c.diodes.size(); ++j) {
        const Diode& d = c.diodes[j];
        c.junction_limits.push_back({c.diode_stamps[j].a, c.diode_stamps[j].b, 1.0,
                                     d.offset - diode_threshold_nvt * d.nvt, diode_allowance_nvt * d.nvt});
    }
    for (size_t j = 0; j < c.bjts.size(); ++j) {
        const double p = c.bjts[j].npn ? 1.0 : -1.0;
        const BjtStamp& t = c.bjt_stamps[j];
        c.junction_limits.push_back({t.b, t.e, p, c.bjt_v_crit[j], bjt_allowance});
        c.junction_limits.push_back({t.b, t.c, p, c.bjt_v_crit[j], bjt_allowance});
    }
    c.cap_current.assign(c.capacitors.size(), 0.0);
    if (n <= max_planned_unknowns) {
        prepare_planned_elimination(c.plans_of_elimination, uint32_t(n));
        for (const Diode& d : c.diodes) mark_stamp(c.plans_of_elimination, {d.a, d.b});
        for (const Bjt& t : c.bjts) mark_stamp(c.plans_of_elimination, {t.collector, t.base, t.emitter});
        prepare_fold(c);
    }
    return c;
}

bool dc_init(TransientCircuit& c) {
    bool converged = false;
    for (uint32_t k = 1; k <= source_steps; ++k)
        converged = solve(c, MatrixMode::operating_point, double(k) / double(source_steps), 0.0, source_step_iterations);
    c.x_prev = c.x;
    std::fill(c.cap_current.begin(), c.cap_current.end(), 0.0);
    return converged;
}

bool step(TransientCircuit& c, double input) {
    const bool converged = solve(c, MatrixMode::transient, 1.0, input, step_iterations);
    if (!converged) ++c.failures;
    for (size_t j = 0; j < c.capacitors.size(); ++j) {
        const Capacitor& e = c.capacitors[j];
        const double g = 2.0 * e.c / c.h;
        const auto [a, b] = c.capacitor_slots[j];
        const double now = c.x[a] - c.x[b];
        const double before = c.x_prev[a] - c.x_prev[b];
        c.cap_current[j] = g * (now - before) - c.cap_current[j];
    }
    std::copy(c.x.begin(), c.x.end(), c.x_prev.begin());
    return converged;
}

void reset(TransientCircuit& c) {
    for (std::vector<double>* v : {&c.x, &c.x_prev, &c.cap_current, &c.static_matrix, &c.static_rhs, &c.work_matrix,
                                   &c.work_rhs, &c.y})
        std::fill(v->begin(), v->end(), 0.0);
    c.cached_control.fill(0.0);
    c.matrix_mode = MatrixMode::invalid;
    forget_plans(c.plans_of_elimination);
    forget_plans(c.folded.plans);
    c.folded.usable = false;
    c.iterations = 0;
    c.failures = 0;
    c.rebuilds = 0;
    c.plans = 0;
}

}  // namespace qor::riesic
