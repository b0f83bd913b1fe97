#include "circuit/mna/newton.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "circuit/mna/stamp_kernel.h"

namespace qor::mna {

namespace {

constexpr double damping_start = 1.0;
constexpr double damping_floor = 0.05;
constexpr double damping_ceiling = 1.0;
constexpr double damping_reduce = 0.6;
constexpr double damping_grow = 1.5;
constexpr double stall_ratio = 0.9;
constexpr double progress_ratio = 0.3;
constexpr uint32_t first_damped_iteration = 9;

// With the node count fixed at compile time the small loops unroll into straight code.
#define QOR_UNROLL _Pragma("GCC unroll 8")

SolveError make_error(std::string_view text, const uint32_t* column) {
    SolveError e;
    const size_t n = std::min(text.size(), sizeof e.bytes);
    std::memcpy(e.bytes, text.data(), n);
    size_t size = n;
    if (column != nullptr) {
        char digits[10];
        size_t count = 0;
        uint32_t c = *column;
        do {
            digits[count++] = char('0' + c % 10);
            c /= 10;
        } while (c != 0);
        while (count != 0 && size < sizeof e.bytes) e.bytes[size++] = digits[--count];
    }
    e.size = uint8_t(size);
    return e;
}

SolveError singular_error(uint32_t column) { return make_error("singulárna matica v stĺpci ", &column); }

}  // namespace

NodalWorkspace make_workspace(uint32_t node_count) {
    NodalWorkspace w;
    w.node_count = node_count;
    w.jacobian.assign(size_t(node_count) * node_count, 0.0);
    w.residual.assign(node_count, 0.0);
    return w;
}

namespace {

// N > 0: the node count is known at compile time, so the small loops unroll; 0: any size.
template <uint32_t N>
NewtonOutcome newton_sized(const NodalCircuit& circuit, double* x, double lambda, uint32_t max_iterations,
                           double step_limit, NodalWorkspace& workspace) {
    const uint32_t n = N != 0 ? N : circuit.node_count;
    double* const j = workspace.jacobian.data();
    double* const f = workspace.residual.data();
    double alpha = damping_start;
    double previous = std::numeric_limits<double>::infinity();

    // Fixed sizes assemble the linear part (gmin, conductances, sources) once per run: its
    // Jacobian is constant and its residual is that Jacobian times x plus the residual at
    // x = 0. Only the transistors are stamped in every iteration.
    constexpr uint32_t nn = N != 0 ? N * N : 1;
    std::array<double, nn> j_linear{};
    std::array<double, N != 0 ? N : 1> f_linear{}, zero{};
    if constexpr (N != 0) {
        for (uint32_t r = 0; r < N; ++r) j_linear[r * N + r] += gmin;
        detail::Stamp<N> s{zero.data(), j_linear.data(), f_linear.data(), N, lambda};
        for (const NodalElement& element : circuit.elements) {
            if (const auto* g = std::get_if<Conductance>(&element)) s(*g);
            else if (const auto* i = std::get_if<CurrentSource>(&element)) s(*i);
        }
    }

    for (uint32_t k = 0; k < max_iterations; ++k) {
        ++workspace.iterations;
        if constexpr (N != 0) {
            QOR_UNROLL
            for (uint32_t r = 0; r < N; ++r) {
                double sum = f_linear[r];
                QOR_UNROLL
                for (uint32_t c = 0; c < N; ++c) {
                    j[r * N + c] = j_linear[r * N + c];
                    sum += j_linear[r * N + c] * x[c];
                }
                f[r] = sum;
            }
            detail::Stamp<N> s{x, j, f, N, lambda};
            for (const NodalElement& element : circuit.elements)
                if (const auto* b = std::get_if<Bjt>(&element)) s(*b);
        } else {
            std::fill_n(j, size_t(n) * n, 0.0);
            std::fill_n(f, n, 0.0);
            detail::stamp_into<0>(circuit, x, lambda, j, f);
        }
        QOR_UNROLL
        for (uint32_t i = 0; i < n; ++i) f[i] = -f[i];

        // Forward elimination with partial pivoting; a later row wins only when strictly larger.
        QOR_UNROLL
        for (uint32_t c = 0; c < n; ++c) {
            uint32_t p = c;
            double largest = std::fabs(j[c * n + c]);
            QOR_UNROLL
            for (uint32_t r = c + 1; r < n; ++r) {
                const double m = std::fabs(j[r * n + c]);
                if (m > largest) largest = m, p = r;
            }
            if (largest < smallest_pivot) return {NewtonOutcome::singular, c, k + 1, alpha};
            if (p != c) {
                QOR_UNROLL
                for (uint32_t col = 0; col < n; ++col) std::swap(j[p * n + col], j[c * n + col]);
                std::swap(f[p], f[c]);
            }
            const double pivot = j[c * n + c];
            QOR_UNROLL
            for (uint32_t i = c + 1; i < n; ++i) {
                const double factor = j[i * n + c] / pivot;
                if (factor == 0.0) continue;
                QOR_UNROLL
                for (uint32_t col = c; col < n; ++col) j[i * n + col] -= factor * j[c * n + col];
                f[i] -= factor * f[c];
            }
        }
        // Back substitution into f.
        QOR_UNROLL
        for (uint32_t back = 0; back < n; ++back) {
            const uint32_t i = n - 1 - back;
            double sum = f[i];
            QOR_UNROLL
            for (uint32_t col = i + 1; col < n; ++col) sum -= j[i * n + col] * f[col];
            f[i] = sum / j[i * n + i];
        }

        double m = 0.0;
        QOR_UNROLL
        for (uint32_t i = 0; i < n; ++i) {
            const double s = std::clamp(alpha * f[i], -step_limit, step_limit);
            x[i] += s;
            m = std::max(m, std::fabs(s));
        }
        if (m < workspace.tolerance) return {NewtonOutcome::converged, 0, k + 1, alpha};

        if (k >= first_damped_iteration && m > stall_ratio * previous)
            alpha = std::max(damping_reduce * alpha, damping_floor);
        else if (m < progress_ratio * previous)
            alpha = std::min(damping_grow * alpha, damping_ceiling);
        previous = m;
    }
    return {NewtonOutcome::not_converged, 0, max_iterations, alpha};
}

}  // namespace

NewtonOutcome newton(const NodalCircuit& circuit, std::span<double> x, double lambda, uint32_t max_iterations,
                     double step_limit, NodalWorkspace& workspace) {
    double* const v = x.data();
    switch (circuit.node_count) {
        case 1: return newton_sized<1>(circuit, v, lambda, max_iterations, step_limit, workspace);
        case 2: return newton_sized<2>(circuit, v, lambda, max_iterations, step_limit, workspace);
        case 3: return newton_sized<3>(circuit, v, lambda, max_iterations, step_limit, workspace);
        case 4: return newton_sized<4>(circuit, v, lambda, max_iterations, step_limit, workspace);
        case 5: return newton_sized<5>(circuit, v, lambda, max_iterations, step_limit, workspace);
        case 6: return newton_sized<6>(circuit, v, lambda, max_iterations, step_limit, workspace);
        case 7: return newton_sized<7>(circuit, v, lambda, max_iterations, step_limit, workspace);
        case 8: return newton_sized<8>(circuit, v, lambda, max_iterations, step_limit, workspace);
        default: return newton_sized<0>(circuit, v, lambda, max_iterations, step_limit, workspace);
    }
}

std::expected<void, SolveError> solve_sample(const NodalCircuit& circuit, std::span<const double> x_prev,
                                             uint32_t max_iterations, NodalWorkspace& workspace,
                                             std::span<double> x_out) {
    if (x_prev.size() != x_out.size() || x_out.size() != circuit.node_count ||
        workspace.node_count != circuit.node_count)
        std::abort();
    std::copy(x_prev.begin(), x_prev.end(), x_out.begin());
    NewtonOutcome outcome = newton(circuit, x_out, 1.0, max_iterations, first_step_limit, workspace);
    if (outcome.kind == NewtonOutcome::converged) return {};
    if (outcome.kind == NewtonOutcome::singular) return std::unexpected(singular_error(outcome.column));

    std::copy(x_prev.begin(), x_prev.end(), x_out.begin());
    outcome = newton(circuit, x_out, 1.0, retry_iterations, retry_step_limit, workspace);
    if (outcome.kind == NewtonOutcome::converged) return {};
    if (outcome.kind == NewtonOutcome::singular) return std::unexpected(singular_error(outcome.column));
    return std::unexpected(make_error("NR nekonvergovala", nullptr));
}

}  // namespace qor::mna
