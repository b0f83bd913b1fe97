// Stamping kernel shared by stamp, the Newton solver and the preamp's reduced solve, so
// that they can inline it for their fixed small sizes. Internal to the engine.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <variant>

#include "circuit/mna/nodal.h"
#include "circuit/portable/portable_math.h"

namespace qor::mna::detail {

// 2^(i/64), i = 0 ... 63, each rounded to nearest.
alignas(64) inline constexpr double exp2_sixty_fourths[64] = {
    0x1.0000000000000p+0, 0x1.02c9a3e778061p+0, 0x1.059b0d3158574p+0, 0x1.0874518759bc8p+0,
    0x1.0b5586cf9890fp+0, 0x1.0e3ec32d3d1a2p+0, 0x1.11301d0125b51p+0, 0x1.1429aaea92de0p+0,
    0x1.172b83c7d517bp+0, 0x1.1a35beb6fcb75p+0, 0x1.1d4873168b9aap+0, 0x1.2063b88628cd6p+0,
    0x1.2387a6e756238p+0, 0x1.26b4565e27cddp+0, 0x1.29e9df51fdee1p+0, 0x1.2d285a6e4030bp+0,
    0x1.306fe0a31b715p+0, 0x1.33c08b26416ffp+0, 0x1.371a7373aa9cbp+0, 0x1.3a7db34e59ff7p+0,
    0x1.3dea64c123422p+0, 0x1.4160a21f72e2ap+0, 0x1.44e086061892dp+0, 0x1.486a2b5c13cd0p+0,
    0x1.4bfdad5362a27p+0, 0x1.4f9b2769d2ca7p+0, 0x1.5342b569d4f82p+0, 0x1.56f4736b527dap+0,
    0x1.5ab07dd485429p+0, 0x1.5e76f15ad2148p+0, 0x1.6247eb03a5585p+0, 0x1.6623882552225p+0,
    0x1.6a09e667f3bcdp+0, 0x1.6dfb23c651a2fp+0, 0x1.71f75e8ec5f74p+0, 0x1.75feb564267c9p+0,
    0x1.7a11473eb0187p+0, 0x1.7e2f336cf4e62p+0, 0x1.82589994cce13p+0, 0x1.868d99b4492edp+0,
    0x1.8ace5422aa0dbp+0, 0x1.8f1ae99157736p+0, 0x1.93737b0cdc5e5p+0, 0x1.97d829fde4e50p+0,
    0x1.9c49182a3f090p+0, 0x1.a0c667b5de565p+0, 0x1.a5503b23e255dp+0, 0x1.a9e6b5579fdbfp+0,
    0x1.ae89f995ad3adp+0, 0x1.b33a2b84f15fbp+0, 0x1.b7f76f2fb5e47p+0, 0x1.bcc1e904bc1d2p+0,
    0x1.c199bdd85529cp+0, 0x1.c67f12e57d14bp+0, 0x1.cb720dcef9069p+0, 0x1.d072d4a07897cp+0,
    0x1.d5818dcfba487p+0, 0x1.da9e603db3285p+0, 0x1.dfc97337b9b5fp+0, 0x1.e502ee78b3ff6p+0,
    0x1.ea4afa2a490dap+0, 0x1.efa1bee615a27p+0, 0x1.f50765b6e4540p+0, 0x1.fa7c1819e90d8p+0,
};

// exp(u) within about 1 ulp for -700 <= u <= 40, inline so that the solver's two junction
// exponentials overlap instead of queueing behind two library calls. u = (k / 64) ln 2 + r
// with |r| <= ln 2 / 128; exp(r) - 1 by its degree-5 Taylor polynomial (truncation below
// 0.3 ulp there), 2^(k / 64) from the table, its integer part added to the exponent field.
// Anything outside (and NaN) goes to std::exp.
//
// The reduction works on one value or on the lanes of a vector of doubles alike (the same
// operations lane by lane); the scaling reads the table one value at a time.
template <class T>
struct ReducedJunctionExp {
    T shifted;  // u * 64 / ln 2 + 1.5 * 2^52: k in the low bits
    T series;   // exp(r) - 1
};

template <class T>
[[gnu::always_inline]] inline ReducedJunctionExp<T> reduce_junction_exp(T u) {
    constexpr double shifter = 0x1.8p52;  // adding it rounds to an integer in the low bits
    constexpr double sixty_four_over_ln2 = 0x1.71547652b82fep+6;
    constexpr double ln2_over_64_high = 0x1.62e42fef00000p-7;  // low mantissa bits zero: k times it is exact
    constexpr double ln2_over_64_low = 0x1.473de6af278edp-40;
    const T shifted = u * sixty_four_over_ln2 + shifter;
    const T k = shifted - shifter;
    const T r = (u - k * ln2_over_64_high) - k * ln2_over_64_low;
    return {shifted, r + r * r * (0.5 + r * (1.0 / 6.0 + r * (1.0 / 24.0 + r * (1.0 / 120.0))))};
}

[[gnu::always_inline]] inline double scale_junction_exp(double shifted, double series) {
    const int64_t ki = std::bit_cast<int64_t>(shifted);
    const uint64_t scale_bits = uint64_t(ki >> 6) << 52;
    const double t = std::bit_cast<double>(std::bit_cast<uint64_t>(exp2_sixty_fourths[ki & 63]) + scale_bits);
    return t + t * series;
}

inline double junction_exp(double u) {
    if (!(u >= -700.0 && u <= exp_limit)) return portable::exp(u);
    const ReducedJunctionExp<double> x = reduce_junction_exp(u);
    return scale_junction_exp(x.shifted, x.series);
}

inline ContinuedExp continued_exp_inline(double u) {
    if (u > exp_limit) return {exp_at_limit * (1.0 + u - exp_limit), exp_at_limit};
    const double e = junction_exp(u);
    return {e, e};
}

// Stamping context: rows and columns of node k are k - 1; anything touching ground is
// dropped. N > 0: node count known at compile time; 0: read from the circuit.
template <uint32_t N>
struct Stamp {
    const double* x;
    double* j;
    double* f;
    uint32_t n_runtime;
    double lambda;

    uint32_t n() const { return N != 0 ? N : n_runtime; }

    double v(Node k) const { return k == 0 ? 0.0 : x[k - 1]; }
    void add_f(Node r, double value) {
        if (r != 0) f[r - 1] += value;
    }
    void add_j(Node r, Node c, double value) {
        if (r != 0 && c != 0) j[(r - 1) * n() + (c - 1)] += value;
    }

    void operator()(const Conductance& e) {
        const double i = e.g * (v(e.a) - v(e.b));
        add_f(e.a, i);
        add_f(e.b, -i);
        add_j(e.a, e.a, e.g);
        add_j(e.b, e.b, e.g);
        add_j(e.a, e.b, -e.g);
        add_j(e.b, e.a, -e.g);
    }

    void operator()(const CurrentSource& e) {
        add_f(e.a, -lambda * e.i);
        add_f(e.b, lambda * e.i);
    }

    void operator()(const Bjt& e) {
        const double p = e.npn ? 1.0 : -1.0;
        const double vb = v(e.base);
        const double v_be = p * (vb - v(e.emitter));
        const double v_bc = p * (vb - v(e.collector));
        const ContinuedExp be = continued_exp_inline(v_be * inverse_thermal_voltage);
        const ContinuedExp bc = continued_exp_inline(v_bc * inverse_thermal_voltage);
        const double is_f = e.is / e.beta_f;
        const double is_r = e.is / e.beta_r;

        const double i_t = e.is * (be.value - bc.value);
        const double i_c = i_t - is_r * (bc.value - 1.0);
        const double i_b = is_f * (be.value - 1.0) + is_r * (bc.value - 1.0);
        add_f(e.collector, p * i_c);
        add_f(e.base, p * i_b);
        add_f(e.emitter, -p * (i_c + i_b));

        const double g_f = e.is * inverse_thermal_voltage * be.slope;
        const double g_rt = e.is * inverse_thermal_voltage * bc.slope;
        const double g_be = is_f * inverse_thermal_voltage * be.slope;
        const double g_bc = is_r * inverse_thermal_voltage * bc.slope;
        // Each terminal current's derivatives by v_be (d1) and v_bc (d2), with its row sign.
        auto row = [&](Node r, double d1, double d2, double s) {
            if (r == 0) return;
            add_j(r, e.base, s * (d1 + d2));
            add_j(r, e.emitter, -s * d1);
            add_j(r, e.collector, -s * d2);
        };
        row(e.collector, g_f, -g_rt - g_bc, 1.0);
        row(e.base, g_be, g_bc, 1.0);
        row(e.emitter, g_f + g_be, -g_rt, -1.0);
    }
};


template <uint32_t N>
inline void stamp_into(const NodalCircuit& circuit, const double* x, double lambda, double* j, double* f) {
    const uint32_t n = N != 0 ? N : circuit.node_count;
    for (uint32_t r = 0; r < n; ++r) {
        j[r * n + r] += gmin;
        f[r] += gmin * x[r];
    }
    Stamp<N> s{x, j, f, n, lambda};
    for (const NodalElement& element : circuit.elements) std::visit(s, element);
}

}  // namespace qor::mna::detail
