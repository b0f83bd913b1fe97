// The fixed-size Newton path for node counts 1 ... 8. Internal to the engine.
//
// The arithmetic of newton_reference on storage of its own (see linear_part.h), except that
// - the linear part (gmin, conductances, sources) is assembled once per run from the
//   workspace's kept sum (linear_part.h): its Jacobian is constant and its residual is that
//   Jacobian times x plus the residual at x = 0; only the transistors are stamped in every
//   iteration;
// - leading columns without transistor entries are eliminated once per run
//   (linear_prefix.h);
// - a row whose entry in the pivot column is zero is left alone without dividing (its
//   factor would be zero and skip it anyway);
// - columns left of the pivot, which nothing reads again, are neither updated nor swapped.
// Pivots are chosen by the same rule throughout.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "circuit/mna/linear_part.h"
#include "circuit/mna/linear_prefix.h"
#include "circuit/mna/newton.h"
#include "circuit/mna/newton_steps.h"
#include "circuit/mna/prepared_transistor.h"
#include "circuit/mna/stamp_kernel.h"

// With the node count fixed at compile time the small loops unroll into straight code.
#define QOR_UNROLL _Pragma("GCC unroll 8")

namespace qor::mna::detail {

// What one run works on besides the circuit.
template <uint32_t N>
struct SizedRun {
    SizedRun(const NodalCircuit& c, double l, const TransistorSet& t) : circuit(c), lambda(l), transistors(t) {}
    const NodalCircuit& circuit;
    double lambda;
    TransistorSet transistors;
    double x[N + 1];                          // slot N: ground
    double j_base[N * N + 1], f_base[N + 1];  // linear system, prefix eliminated
    double inverse_pivot[N];
};

// The iteration's system at x: the prefix rows' residual (the same row operations applied to
// the linear residual) and the trailing block of the linear system, then the transistors,
// which add to rows the prefix operations leave alone. The prefix rows of j are final.
template <uint32_t N, uint32_t First>
[[gnu::always_inline]] inline void load_iteration_system(SizedRun<N>& run, double* j, double* f) {
    const double* x = run.x;
    const double* j_base = run.j_base;
    QOR_UNROLL
    for (uint32_t r = 0; r < First; ++r) {
        double sum = run.f_base[r];
        QOR_UNROLL
        for (uint32_t c = r; c < N; ++c) sum += j_base[r * N + c] * x[c];
        f[r] = sum;
    }
    QOR_UNROLL
    for (uint32_t r = First; r < N; ++r) {
        double sum = run.f_base[r];
        QOR_UNROLL
        for (uint32_t c = First; c < N; ++c) {
            j[r * N + c] = j_base[r * N + c];
            sum += j_base[r * N + c] * x[c];
        }
        f[r] = sum;
    }
    if (run.transistors.all_listed) {
        for (uint32_t t = 0; t < run.transistors.count; ++t) stamp_transistor(run.transistors.items[t], x, j, f);
    } else {
        // Only with nothing eliminated in advance (First 0): the full rows were copied.
        Stamp<N> s{x, j, f, N, run.lambda};
        for (const NodalElement& element : run.circuit.elements)
            if (const auto* b = std::get_if<Bjt>(&element)) s(*b);
    }
    QOR_UNROLL
    for (uint32_t i = 0; i < N; ++i) f[i] = -f[i];
}

// Forward elimination with partial pivoting from column First (a later row wins only when
// strictly larger); keeps each reciprocal pivot for the back substitution. Returns the
// column without a usable pivot, or N.
template <uint32_t N, uint32_t First>
[[gnu::always_inline]] inline uint32_t eliminate_trailing(double* j, double* f, double* inverse_pivot) {
    QOR_UNROLL
    for (uint32_t c = First; c < N; ++c) {
        uint32_t p = c;
        double largest = std::fabs(j[c * N + c]);
        QOR_UNROLL
        for (uint32_t r = c + 1; r < N; ++r) {
            const double m = std::fabs(j[r * N + c]);
            if (m > largest) largest = m, p = r;
        }
        if (largest < smallest_pivot) return c;
        if (p != c) {
            QOR_UNROLL
            for (uint32_t col = c; col < N; ++col) std::swap(j[p * N + col], j[c * N + col]);
            std::swap(f[p], f[c]);
        }
        inverse_pivot[c] = 1.0 / j[c * N + c];
        QOR_UNROLL
        for (uint32_t i = c + 1; i < N; ++i) {
            const double below = j[i * N + c];
            if (below == 0.0) continue;
            const double factor = below * inverse_pivot[c];
            if (factor == 0.0) continue;
            QOR_UNROLL
            for (uint32_t col = c + 1; col < N; ++col) j[i * N + col] -= factor * j[c * N + col];
            f[i] -= factor * f[c];
        }
    }
    return N;
}

// Back substitution into f. The terms are taken from the right, so that the value just
// solved (col i + 1) comes last and the chain between rows is one product.
template <uint32_t N>
[[gnu::always_inline]] inline void back_substitute(const double* j, double* f, const double* inverse_pivot) {
    QOR_UNROLL
    for (uint32_t back = 0; back < N; ++back) {
        const uint32_t i = N - 1 - back;
        double sum = f[i];
        QOR_UNROLL
        for (uint32_t col = N - 1; col > i; --col) sum -= j[i * N + col] * f[col];
        f[i] = sum * inverse_pivot[i];
    }
}

// The Newton iterations with the eliminated prefix known at compile time, so that they
// touch only the trailing block.
template <uint32_t N, uint32_t First>
[[gnu::always_inline]] inline NewtonOutcome iterate(SizedRun<N>& run, uint32_t max_iterations, double step_limit, NodalWorkspace& workspace) {
    double alpha = damping_start;
    double previous = std::numeric_limits<double>::infinity();
    double j[N * N + 1], f[N + 1];
    for (uint32_t i = 0; i < First * N; ++i) j[i] = run.j_base[i];
    for (uint32_t k = 0; k < max_iterations; ++k) {
        ++workspace.iterations;
        load_iteration_system<N, First>(run, j, f);
        const uint32_t singular = eliminate_trailing<N, First>(j, f, run.inverse_pivot);
        if (singular != N) return {NewtonOutcome::singular, singular, k + 1, alpha};
        back_substitute<N>(j, f, run.inverse_pivot);
        const double m = apply_clamped_step<N>(run.x, f, N, alpha, step_limit);
        if (m < workspace.tolerance) return {NewtonOutcome::converged, 0, k + 1, alpha};
        adapt_damping(k, m, alpha, previous);
    }
    return {NewtonOutcome::not_converged, 0, max_iterations, alpha};
}

template <uint32_t N>
NewtonOutcome newton_sized(const NodalCircuit& circuit, double* x_out, double lambda, uint32_t max_iterations,
                           double step_limit, NodalWorkspace& workspace) {
    static_assert(N >= 1 && N <= 8);
    double j_linear[N * N + 1], f_linear[N + 1] = {};
    assemble_linear_part<N>(circuit, lambda, workspace.linear, j_linear, f_linear);
    PreparedTransistor storage[cached_transistor_capacity];
    SizedRun<N> run(circuit, lambda, transistors_of<N>(circuit, workspace.linear, storage));
    for (uint32_t i = 0; i < N; ++i) run.x[i] = x_out[i];
    run.x[N] = 0.0;
    const uint32_t first =
        eliminate_linear_prefix<N>(run.transistors, j_linear, f_linear, run.j_base, run.f_base, run.inverse_pivot);

    NewtonOutcome outcome;
    switch (first) {
        case 0: outcome = iterate<N, 0>(run, max_iterations, step_limit, workspace); break;
        case 1: outcome = iterate<N, 1>(run, max_iterations, step_limit, workspace); break;
        case 2: outcome = iterate<N, 2>(run, max_iterations, step_limit, workspace); break;
        default:
            outcome = iterate<N, std::min(N, longest_linear_prefix)>(run, max_iterations, step_limit, workspace);
            break;
    }
    for (uint32_t i = 0; i < N; ++i) x_out[i] = run.x[i];
    return outcome;
}

}  // namespace qor::mna::detail

#undef QOR_UNROLL
