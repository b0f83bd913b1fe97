// Stamping kernel shared by stamp and the Newton solver, so that the solver can inline
// it for its fixed small sizes. Internal to the engine.
#pragma once

#include <cmath>
#include <span>
#include <variant>

#include "circuit/mna/nodal.h"

namespace qor::mna::detail {

inline ContinuedExp continued_exp_inline(double u) {
    if (u > exp_limit) return {exp_at_limit * (1.0 + u - exp_limit), exp_at_limit};
    const double e = std::exp(u);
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
        const ContinuedExp be = continued_exp_inline(v_be / thermal_voltage);
        const ContinuedExp bc = continued_exp_inline(v_bc / thermal_voltage);
        const double is_f = e.is / e.beta_f;
        const double is_r = e.is / e.beta_r;

        const double i_t = e.is * (be.value - bc.value);
        const double i_c = i_t - is_r * (bc.value - 1.0);
        const double i_b = is_f * (be.value - 1.0) + is_r * (bc.value - 1.0);
        add_f(e.collector, p * i_c);
        add_f(e.base, p * i_b);
        add_f(e.emitter, -p * (i_c + i_b));

        const double g_f = e.is * be.slope / thermal_voltage;
        const double g_rt = e.is * bc.slope / thermal_voltage;
        const double g_be = is_f * be.slope / thermal_voltage;
        const double g_bc = is_r * bc.slope / thermal_voltage;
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
