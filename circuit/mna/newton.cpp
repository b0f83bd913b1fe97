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

// Damping rule between iterations, shared by both paths.
inline void adapt_damping(uint32_t k, double m, double& alpha, double& previous) {
    if (k >= first_damped_iteration && m > stall_ratio * previous)
        alpha = std::max(damping_reduce * alpha, damping_floor);
    else if (m < progress_ratio * previous)
        alpha = std::min(damping_grow * alpha, damping_ceiling);
    previous = m;
}

// Any size, read from the circuit: everything is stamped in every iteration.
NewtonOutcome newton_any(const NodalCircuit& circuit, double* x, double lambda, uint32_t max_iterations,
                         double step_limit, NodalWorkspace& workspace) {
    const uint32_t n = circuit.node_count;
    double* const j = workspace.jacobian.data();
    double* const f = workspace.residual.data();
    double alpha = damping_start;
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

        double m = 0.0;
        for (uint32_t i = 0; i < n; ++i) {
            const double s = std::clamp(alpha * f[i], -step_limit, step_limit);
            x[i] += s;
            m = std::max(m, std::fabs(s));
        }
        if (m < workspace.tolerance) return {NewtonOutcome::converged, 0, k + 1, alpha};
        adapt_damping(k, m, alpha, previous);
    }
    return {NewtonOutcome::not_converged, 0, max_iterations, alpha};
}

// A transistor prepared for stamping into fixed-size storage: voltages are read from
// slot N (held at 0) and contributions to ground rows or columns go to the spare slot at
// the end, so the stamp needs no tests for node 0. Same arithmetic as detail::Stamp.
template <uint32_t N>
struct PreparedBjt {
    uint32_t v_c, v_b, v_e;                  // voltage slots
    uint32_t f_c, f_b, f_e;                  // residual slots
    uint32_t j_row[3][3];                    // rows C, B, E by columns B, E, C
    double p, is, is_f, is_r;
    double g_unit, g_unit_f, g_unit_r;  // is, is_f and is_r over the thermal voltage

    static PreparedBjt make(const Bjt& t) {
        auto slot = [](Node k) { return k == 0 ? N : k - 1; };
        PreparedBjt b;
        b.v_c = b.f_c = slot(t.collector);
        b.v_b = b.f_b = slot(t.base);
        b.v_e = b.f_e = slot(t.emitter);
        const Node rows[3] = {t.collector, t.base, t.emitter};
        const Node cols[3] = {t.base, t.emitter, t.collector};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                b.j_row[r][c] = rows[r] == 0 || cols[c] == 0 ? N * N : (rows[r] - 1) * N + (cols[c] - 1);
        b.p = t.npn ? 1.0 : -1.0;
        b.is = t.is;
        b.is_f = t.is / t.beta_f;
        b.is_r = t.is / t.beta_r;
        b.g_unit = b.is * inverse_thermal_voltage;
        b.g_unit_f = b.is_f * inverse_thermal_voltage;
        b.g_unit_r = b.is_r * inverse_thermal_voltage;
        return b;
    }

    void stamp(const double* x, double* j, double* f) const {
        const double vb = x[v_b];
        const double v_be = p * (vb - x[v_e]);
        const double v_bc = p * (vb - x[v_c]);
        const ContinuedExp be = detail::continued_exp_inline(v_be * inverse_thermal_voltage);
        const ContinuedExp bc = detail::continued_exp_inline(v_bc * inverse_thermal_voltage);

        const double i_t = is * (be.value - bc.value);
        const double i_c = i_t - is_r * (bc.value - 1.0);
        const double i_b = is_f * (be.value - 1.0) + is_r * (bc.value - 1.0);
        f[f_c] += p * i_c;
        f[f_b] += p * i_b;
        f[f_e] += -p * (i_c + i_b);

        const double g_f = g_unit * be.slope;
        const double g_rt = g_unit * bc.slope;
        const double g_be = g_unit_f * be.slope;
        const double g_bc = g_unit_r * bc.slope;
        auto row = [&](const uint32_t (&at)[3], double d1, double d2, double s) {
            j[at[0]] += s * (d1 + d2);
            j[at[1]] += -s * d1;
            j[at[2]] += -s * d2;
        };
        row(j_row[0], g_f, -g_rt - g_bc, 1.0);
        row(j_row[1], g_be, g_bc, 1.0);
        row(j_row[2], g_f + g_be, -g_rt, -1.0);
    }
};

// Node count N (at most 8) known at compile time. The same arithmetic as newton_any, in
// the same order, on storage of its own (slot N of x holds ground, the last slots of j
// and f take what is stamped to ground, so nothing tests for node 0), except that
// - the linear part (gmin, conductances, sources) is assembled once per run: its
//   Jacobian is constant and its residual is that Jacobian times x plus the residual at
//   x = 0; only the transistors are stamped in every iteration;
// - a row whose entry in the pivot column is zero is left alone without dividing (its
//   factor would be zero and skip it anyway);
// - columns left of the pivot, which nothing reads again, are neither updated nor swapped.
template <uint32_t N>
NewtonOutcome newton_sized(const NodalCircuit& circuit, double* x_out, double lambda, uint32_t max_iterations,
                           double step_limit, NodalWorkspace& workspace) {
    static_assert(N >= 1 && N <= 8);
    constexpr uint32_t ground_j = N * N;
    double alpha = damping_start;
    double previous = std::numeric_limits<double>::infinity();

    double x[N + 1], j[N * N + 1], f[N + 1];
    for (uint32_t i = 0; i < N; ++i) x[i] = x_out[i];
    x[N] = 0.0;
    auto finish = [&](NewtonOutcome outcome) {
        for (uint32_t i = 0; i < N; ++i) x_out[i] = x[i];
        return outcome;
    };

    double j_linear[N * N + 1] = {}, f_linear[N + 1] = {};
    for (uint32_t r = 0; r < N; ++r) j_linear[r * N + r] += gmin;
    // Transistors, stamped per iteration; a circuit with more than fit here walks the list.
    constexpr uint32_t listed_transistors = 4;
    PreparedBjt<N> transistors[listed_transistors];
    uint32_t transistor_count = 0;
    bool all_listed = true;
    auto slot = [](Node k) { return k == 0 ? N : k - 1; };
    for (const NodalElement& element : circuit.elements) {
        if (const auto* g = std::get_if<Conductance>(&element)) {
            // At x = 0 a conductance carries no current: only its Jacobian entries.
            const uint32_t a = slot(g->a), b = slot(g->b);
            const bool a_in = a != N, b_in = b != N;
            j_linear[a_in ? a * N + a : ground_j] += g->g;
            j_linear[b_in ? b * N + b : ground_j] += g->g;
            j_linear[a_in && b_in ? a * N + b : ground_j] -= g->g;
            j_linear[a_in && b_in ? b * N + a : ground_j] -= g->g;
        } else if (const auto* i = std::get_if<CurrentSource>(&element)) {
            f_linear[slot(i->a)] += -lambda * i->i;
            f_linear[slot(i->b)] += lambda * i->i;
        } else if (const auto* t = std::get_if<Bjt>(&element)) {
            if (transistor_count < listed_transistors) transistors[transistor_count++] = PreparedBjt<N>::make(*t);
            else all_listed = false;
        }
    }

    for (uint32_t k = 0; k < max_iterations; ++k) {
        ++workspace.iterations;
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
        if (all_listed) {
            for (uint32_t t = 0; t < transistor_count; ++t) transistors[t].stamp(x, j, f);
        } else {
            detail::Stamp<N> s{x, j, f, N, lambda};
            for (const NodalElement& element : circuit.elements)
                if (const auto* b = std::get_if<Bjt>(&element)) s(*b);
        }
        QOR_UNROLL
        for (uint32_t i = 0; i < N; ++i) f[i] = -f[i];

        // Forward elimination with partial pivoting; a later row wins only when strictly larger.
        double inverse_pivot[N];
        QOR_UNROLL
        for (uint32_t c = 0; c < N; ++c) {
            uint32_t p = c;
            double largest = std::fabs(j[c * N + c]);
            QOR_UNROLL
            for (uint32_t r = c + 1; r < N; ++r) {
                const double m = std::fabs(j[r * N + c]);
                if (m > largest) largest = m, p = r;
            }
            if (largest < smallest_pivot) return finish({NewtonOutcome::singular, c, k + 1, alpha});
            if (p != c) {
                QOR_UNROLL
                for (uint32_t col = c; col < N; ++col) std::swap(j[p * N + col], j[c * N + col]);
                std::swap(f[p], f[c]);
            }
            // One division per pivot, kept for the back substitution, which then only multiplies.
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
        // Back substitution into f.
        QOR_UNROLL
        for (uint32_t back = 0; back < N; ++back) {
            const uint32_t i = N - 1 - back;
            double sum = f[i];
            QOR_UNROLL
            for (uint32_t col = i + 1; col < N; ++col) sum -= j[i * N + col] * f[col];
            f[i] = sum * inverse_pivot[i];
        }

        double m = 0.0;
        QOR_UNROLL
        for (uint32_t i = 0; i < N; ++i) {
            const double s = std::clamp(alpha * f[i], -step_limit, step_limit);
            x[i] += s;
            m = std::max(m, std::fabs(s));
        }
        if (m < workspace.tolerance) return finish({NewtonOutcome::converged, 0, k + 1, alpha});
        adapt_damping(k, m, alpha, previous);
    }
    return finish({NewtonOutcome::not_converged, 0, max_iterations, alpha});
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
        default: return newton_any(circuit, v, lambda, max_iterations, step_limit, workspace);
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
