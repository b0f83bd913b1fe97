// The straightforward Newton path: every element stamped in every iteration, plain dense
// elimination. It serves circuits above 8 nodes and is what the fixed-size path is checked
// against.
#include <algorithm>
#include <cmath>
#include <limits>

#include "circuit/mna/newton.h"
#include "circuit/mna/newton_steps.h"
#include "circuit/mna/stamp_kernel.h"

namespace qor::mna {

NewtonOutcome newton_reference(const NodalCircuit& circuit, std::span<double> x_span, double lambda,
                               uint32_t max_iterations, double step_limit, NodalWorkspace& workspace) {
    const uint32_t n = circuit.node_count;
    double* const x = x_span.data();
    double* const j = workspace.jacobian.data();
    double* const f = workspace.residual.data();
    double alpha = detail::damping_start;
    double previous = std::numeric_limits<double>::infinity();

    for (uint32_t k = 0; k < max_iterations; ++k) {
        ++workspace.iterations;
        std::fill_n(j, size_t(n) * n, 0.0);
        std::fill_n(f, n, 0.0);
        detail::stamp_into<0>(circuit, x, lambda, j, f);
        for (uint32_t i = 0; i < n; ++i) f[i] = -f[i];

        // Forward elimination with partial pivoting; a later row wins only when strictly larger.
        for (uint32_t c = 0; c < n; ++c) {
            uint32_t p = c;
            double largest = std::fabs(j[c * n + c]);
            for (uint32_t r = c + 1; r < n; ++r) {
                const double m = std::fabs(j[r * n + c]);
                if (m > largest) largest = m, p = r;
            }
            if (largest < smallest_pivot) return {NewtonOutcome::singular, c, k + 1, alpha};
            if (p != c) {
                for (uint32_t col = 0; col < n; ++col) std::swap(j[p * n + col], j[c * n + col]);
                std::swap(f[p], f[c]);
            }
            // One division per pivot, then products (the diagonal keeps the pivot).
            const double inverse_pivot = 1.0 / j[c * n + c];
            for (uint32_t i = c + 1; i < n; ++i) {
                const double factor = j[i * n + c] * inverse_pivot;
                if (factor == 0.0) continue;
                for (uint32_t col = c; col < n; ++col) j[i * n + col] -= factor * j[c * n + col];
                f[i] -= factor * f[c];
            }
        }
        for (uint32_t back = 0; back < n; ++back) {
            const uint32_t i = n - 1 - back;
            double sum = f[i];
            for (uint32_t col = i + 1; col < n; ++col) sum -= j[i * n + col] * f[col];
            f[i] = sum * (1.0 / j[i * n + i]);
        }

        const double m = detail::apply_clamped_step<0>(x, f, n, alpha, step_limit);
        if (m < workspace.tolerance) return {NewtonOutcome::converged, 0, k + 1, alpha};
        detail::adapt_damping(k, m, alpha, previous);
    }
    return {NewtonOutcome::not_converged, 0, max_iterations, alpha};
}

}  // namespace qor::mna
