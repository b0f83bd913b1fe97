#include "circuit/mna/newton.h"

#include <algorithm>
#include <bit>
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
PreparedTransistor prepare_transistor(const Bjt& t) {
    auto slot = [](Node k) { return k == 0 ? N : k - 1; };
    PreparedTransistor b;
    b.c = slot(t.collector);
    b.b = slot(t.base);
    b.e = slot(t.emitter);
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

inline void stamp_transistor(const PreparedTransistor& t, const double* x, double* j, double* f) {
    const double vb = x[t.b];
    const double v_be = t.p * (vb - x[t.e]);
    const double v_bc = t.p * (vb - x[t.c]);
    const ContinuedExp be = detail::continued_exp_inline(v_be * inverse_thermal_voltage);
    const ContinuedExp bc = detail::continued_exp_inline(v_bc * inverse_thermal_voltage);

    const double i_t = t.is * (be.value - bc.value);
    const double i_c = i_t - t.is_r * (bc.value - 1.0);
    const double i_b = t.is_f * (be.value - 1.0) + t.is_r * (bc.value - 1.0);
    f[t.c] += t.p * i_c;
    f[t.b] += t.p * i_b;
    f[t.e] += -t.p * (i_c + i_b);

    const double g_f = t.g_unit * be.slope;
    const double g_rt = t.g_unit * bc.slope;
    const double g_be = t.g_unit_f * be.slope;
    const double g_bc = t.g_unit_r * bc.slope;
    auto row = [&](const uint32_t (&at)[3], double d1, double d2, double s) {
        j[at[0]] += s * (d1 + d2);
        j[at[1]] += -s * d1;
        j[at[2]] += -s * d2;
    };
    row(t.j_row[0], g_f, -g_rt - g_bc, 1.0);
    row(t.j_row[1], g_be, g_bc, 1.0);
    row(t.j_row[2], g_f + g_be, -g_rt, -1.0);
}

// Adds a conductance's Jacobian entries (at x = 0 it carries no current).
template <uint32_t N>
inline void add_conductance(const Conductance& g, double* j) {
    constexpr uint32_t ground_j = N * N;
    const uint32_t a = g.a == 0 ? N : g.a - 1, b = g.b == 0 ? N : g.b - 1;
    const bool a_in = a != N, b_in = b != N;
    j[a_in ? a * N + a : ground_j] += g.g;
    j[b_in ? b * N + b : ground_j] += g.g;
    j[a_in && b_in ? a * N + b : ground_j] -= g.g;
    j[a_in && b_in ? b * N + a : ground_j] -= g.g;
}

template <uint32_t N>
inline void add_source(const CurrentSource& i, double lambda, double* f) {
    f[i.a == 0 ? N : i.a - 1] += -lambda * i.i;
    f[i.b == 0 ? N : i.b - 1] += lambda * i.i;
}

// Brings the cache up to date with the list (see LinearCache). False if the list is too
// long to keep, and nothing was kept.
constexpr uint16_t steady_solves = 1024;  // unchanged solves after which a varying conductance is kept again

template <uint32_t N>
bool update_cache(const NodalCircuit& circuit, LinearCache& cache) {
    const std::vector<NodalElement>& list = circuit.elements;
    const uint32_t count = uint32_t(list.size());
    if (count > cached_element_capacity) {
        cache.node_count = 0;
        return false;
    }
    bool restart = cache.node_count != N || cache.element_count != count;
    bool sum_again = false, prepare_again = false;
    for (uint32_t i = 0; i < count && !restart; ++i) {
        const NodalElement& now = list[i];
        NodalElement& kept = cache.elements[i];
        if (now.index() != kept.index()) {
            restart = true;
        } else if (const auto* g = std::get_if<Conductance>(&now)) {
            Conductance& k = *std::get_if<Conductance>(&kept);
            if (g->a != k.a || g->b != k.b) {
                restart = true;
            } else if (std::bit_cast<uint64_t>(g->g) != std::bit_cast<uint64_t>(k.g)) {
                // Bit patterns, not values: a NaN or a zero of the other sign counts as a change.
                if (!cache.varying[i]) cache.varying[i] = true, sum_again = true;
                cache.steady[i] = 0;
                k.g = g->g;
            } else if (cache.varying[i] && ++cache.steady[i] == steady_solves) {
                // Constant again for a while (a step change, say): back into the kept sum.
                cache.varying[i] = false;
                sum_again = true;
            }
        } else if (const auto* s = std::get_if<CurrentSource>(&now)) {
            const CurrentSource& k = *std::get_if<CurrentSource>(&kept);
            if (s->a != k.a || s->b != k.b) restart = true;
            // Values are read from the list on every solve.
        } else if (const auto* t = std::get_if<Bjt>(&now)) {
            Bjt& k = *std::get_if<Bjt>(&kept);
            if (!(*t == k) || std::bit_cast<uint64_t>(t->is) != std::bit_cast<uint64_t>(k.is) ||
                std::bit_cast<uint64_t>(t->beta_f) != std::bit_cast<uint64_t>(k.beta_f) ||
                std::bit_cast<uint64_t>(t->beta_r) != std::bit_cast<uint64_t>(k.beta_r))
                k = *t, prepare_again = true;
        }
    }
    if (restart) {
        for (uint32_t i = 0; i < count; ++i) cache.elements[i] = list[i];
        cache.varying.fill(false);
        cache.steady.fill(0);
        cache.node_count = N;
        cache.element_count = count;
        sum_again = prepare_again = true;
    }
    if (sum_again) {
        double* const j = cache.jacobian.data();
        std::fill_n(j, N * N + 1, 0.0);
        for (uint32_t r = 0; r < N; ++r) j[r * N + r] += gmin;
        cache.varying_count = cache.source_count = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const NodalElement& e = cache.elements[i];
            if (const auto* g = std::get_if<Conductance>(&e)) {
                if (cache.varying[i]) cache.varying_list[cache.varying_count++] = uint8_t(i);
                else add_conductance<N>(*g, j);
            } else if (std::holds_alternative<CurrentSource>(e)) {
                cache.source_list[cache.source_count++] = uint8_t(i);
            }
        }
    }
    if (prepare_again) {
        cache.transistor_count = 0;
        cache.all_transistors_listed = true;
        for (uint32_t i = 0; i < count; ++i)
            if (const auto* t = std::get_if<Bjt>(&cache.elements[i])) {
                if (cache.transistor_count < cached_transistor_capacity)
                    cache.transistors[cache.transistor_count++] = prepare_transistor<N>(*t);
                else
                    cache.all_transistors_listed = false;
            }
    }
    return true;
}

// Node count N (at most 8) known at compile time. The arithmetic of newton_any on storage
// of its own (slot N of x holds ground, the last slots of j and f take what is stamped to
// ground, so nothing tests for node 0), except that
// - the linear part (gmin, conductances, sources) is assembled once per run, from the
//   workspace's kept sum of the constant conductances plus the varying ones and the
//   sources (so its sums may round differently from list order): its Jacobian is constant
//   and its residual is that Jacobian times x plus the residual at x = 0; only the
//   transistors are stamped in every iteration;
// - leading columns without transistor entries are eliminated once per run (see below);
// - a row whose entry in the pivot column is zero is left alone without dividing (its
//   factor would be zero and skip it anyway);
// - columns left of the pivot, which nothing reads again, are neither updated nor swapped.
// Pivots are chosen by the same rule throughout.
template <uint32_t N>
NewtonOutcome newton_sized(const NodalCircuit& circuit, double* x_out, double lambda, uint32_t max_iterations,
                           double step_limit, NodalWorkspace& workspace) {
    static_assert(N >= 1 && N <= 8);
    double alpha = damping_start;
    double previous = std::numeric_limits<double>::infinity();

    double x[N + 1], j[N * N + 1], f[N + 1];
    for (uint32_t i = 0; i < N; ++i) x[i] = x_out[i];
    x[N] = 0.0;
    auto finish = [&](NewtonOutcome outcome) {
        for (uint32_t i = 0; i < N; ++i) x_out[i] = x[i];
        return outcome;
    };

    // The linear part: the kept constant conductances, then the varying ones and the
    // sources in list order (a list too long to keep is assembled in full).
    double j_linear[N * N + 1], f_linear[N + 1] = {};
    LinearCache& cache = workspace.linear;
    if (update_cache<N>(circuit, cache)) {  // the kinds at the listed indices are checked there
        for (uint32_t i = 0; i < N * N + 1; ++i) j_linear[i] = cache.jacobian[i];
        for (uint32_t v = 0; v < cache.varying_count; ++v)
            add_conductance<N>(*std::get_if<Conductance>(&circuit.elements[cache.varying_list[v]]), j_linear);
        for (uint32_t v = 0; v < cache.source_count; ++v)
            add_source<N>(*std::get_if<CurrentSource>(&circuit.elements[cache.source_list[v]]), lambda, f_linear);
    } else {
        for (uint32_t i = 0; i < N * N + 1; ++i) j_linear[i] = 0.0;
        for (uint32_t r = 0; r < N; ++r) j_linear[r * N + r] += gmin;
        for (const NodalElement& element : circuit.elements) {
            if (const auto* g = std::get_if<Conductance>(&element)) add_conductance<N>(*g, j_linear);
            else if (const auto* i = std::get_if<CurrentSource>(&element)) add_source<N>(*i, lambda, f_linear);
        }
    }
    // Transistors, stamped per iteration; a circuit with more than fit here walks the list.
    PreparedTransistor transistors_of_long_list[cached_transistor_capacity];
    const PreparedTransistor* transistors = cache.transistors.data();
    uint32_t transistor_count = cache.transistor_count;
    bool all_listed = cache.all_transistors_listed;
    if (cache.node_count != N) {
        transistors = transistors_of_long_list;
        transistor_count = 0;
        all_listed = true;
        for (const NodalElement& element : circuit.elements)
            if (const auto* t = std::get_if<Bjt>(&element)) {
                if (transistor_count < cached_transistor_capacity)
                    transistors_of_long_list[transistor_count++] = prepare_transistor<N>(*t);
                else
                    all_listed = false;
            }
    }

    // Leading columns no transistor touches (rows and columns of transistor terminals are
    // the same slots): their pivot search, pivots and factors read linear entries only, so
    // they are eliminated once per run. That holds while every pivot row taken there is one
    // without transistor entries, which then never moves nor is added to another row; the
    // transistor stamps land unchanged in the rows left for the per-iteration elimination.
    // Otherwise (or a pivot below smallest_pivot) nothing is eliminated in advance.
    uint32_t first = 0;  // first column eliminated per iteration
    double inverse_pivot[N] = {};
    double j_base[N * N + 1], f_base[N + 1];
    for (uint32_t i = 0; i < N * N + 1; ++i) j_base[i] = j_linear[i];
    for (uint32_t i = 0; i < N + 1; ++i) f_base[i] = f_linear[i];
    if (all_listed) {
        uint32_t transistor_slots = 0;  // bit per slot
        for (uint32_t t = 0; t < transistor_count; ++t)
            transistor_slots |= (1u << transistors[t].c) | (1u << transistors[t].b) | (1u << transistors[t].e);
        // Any shorter prefix would do as well; three is the longest the iterations are built for.
        uint32_t prefix = 0;
        while (prefix < std::min(N, 3u) && (transistor_slots & (1u << prefix)) == 0) ++prefix;
        bool usable = true;
        uint32_t row_of[N];  // original row now at each position
        for (uint32_t i = 0; i < N; ++i) row_of[i] = i;
        for (uint32_t c = 0; c < prefix && usable; ++c) {
            uint32_t p = c;
            double largest = std::fabs(j_base[c * N + c]);
            for (uint32_t r = c + 1; r < N; ++r) {
                const double m = std::fabs(j_base[r * N + c]);
                if (m > largest) largest = m, p = r;
            }
            if (largest < smallest_pivot || (transistor_slots & (1u << row_of[p])) != 0) {
                usable = false;
                break;
            }
            if (p != c) {
                for (uint32_t col = c; col < N; ++col) std::swap(j_base[p * N + col], j_base[c * N + col]);
                std::swap(f_base[p], f_base[c]);
                std::swap(row_of[p], row_of[c]);
            }
            inverse_pivot[c] = 1.0 / j_base[c * N + c];
            for (uint32_t i = c + 1; i < N; ++i) {
                const double below = j_base[i * N + c];
                if (below == 0.0) continue;
                const double factor = below * inverse_pivot[c];
                // Eliminated: the per-iteration residual below is j_base x, so this must read 0.
                j_base[i * N + c] = 0.0;
                if (factor == 0.0) continue;
                for (uint32_t col = c + 1; col < N; ++col) j_base[i * N + col] -= factor * j_base[c * N + col];
                f_base[i] -= factor * f_base[c];
            }
        }
        if (usable) {
            first = prefix;
        } else {
            for (uint32_t i = 0; i < N * N + 1; ++i) j_base[i] = j_linear[i];
            for (uint32_t i = 0; i < N + 1; ++i) f_base[i] = f_linear[i];
        }
    }

    // The iterations with the eliminated prefix known at compile time, so that they touch
    // only the trailing block; longer prefixes are cut to the longest instantiated one.
    auto iterate = [&]<uint32_t First>() -> NewtonOutcome {
        // Rows of the prefix are final (upper-triangular, zeros left of the diagonal).
        for (uint32_t i = 0; i < First * N; ++i) j[i] = j_base[i];
        for (uint32_t k = 0; k < max_iterations; ++k) {
            ++workspace.iterations;
            // The eliminated rows' residual is the same row operations applied to the linear
            // residual; the transistors add to rows the operations leave alone.
            QOR_UNROLL
            for (uint32_t r = 0; r < First; ++r) {
                double sum = f_base[r];
                QOR_UNROLL
                for (uint32_t c = r; c < N; ++c) sum += j_base[r * N + c] * x[c];
                f[r] = sum;
            }
            QOR_UNROLL
            for (uint32_t r = First; r < N; ++r) {
                double sum = f_base[r];
                QOR_UNROLL
                for (uint32_t c = First; c < N; ++c) {
                    j[r * N + c] = j_base[r * N + c];
                    sum += j_base[r * N + c] * x[c];
                }
                f[r] = sum;
            }
            if (all_listed) {
                for (uint32_t t = 0; t < transistor_count; ++t) stamp_transistor(transistors[t], x, j, f);
            } else {
                // Only with nothing eliminated in advance (First 0): the full rows were copied.
                detail::Stamp<N> s{x, j, f, N, lambda};
                for (const NodalElement& element : circuit.elements)
                    if (const auto* b = std::get_if<Bjt>(&element)) s(*b);
            }
            QOR_UNROLL
            for (uint32_t i = 0; i < N; ++i) f[i] = -f[i];

            // Forward elimination with partial pivoting; a later row wins only when strictly larger.
            QOR_UNROLL
            for (uint32_t c = First; c < N; ++c) {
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
            // Back substitution into f. The terms are taken from the right, so that the value
            // just solved (col i + 1) comes last and the chain between rows is one product.
            QOR_UNROLL
            for (uint32_t back = 0; back < N; ++back) {
                const uint32_t i = N - 1 - back;
                double sum = f[i];
                QOR_UNROLL
                for (uint32_t col = N - 1; col > i; --col) sum -= j[i * N + col] * f[col];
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
    };
    switch (first) {
        case 0: return iterate.template operator()<0>();
        case 1: return iterate.template operator()<1>();
        case 2: return iterate.template operator()<2>();
        default: return iterate.template operator()<std::min(N, 3u)>();
    }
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
