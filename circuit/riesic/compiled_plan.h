// A recorded elimination's program (EliminationPlan::program) compiled into straight-line
// code: every offset and count is a constant, so the loops, the list reads and their ends
// disappear and only the arithmetic and the pivot checks are left, in the replay's order.
//
//   inline constexpr std::array<uint16_t, L> programs{...};  // programs one after another
//   constexpr auto kernels = compiled_plans<programs, n, count>();
//
// Header only; no state.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <cstdint>
#include <utility>

#include "circuit/riesic/elimination_plan.h"

namespace qor::riesic {

namespace compiled {

// Whether column k's pivot holds: the candidates before it strictly smaller, none after it
// larger (as the replay checks).
template <const auto& P, size_t At, size_t Before, size_t... I>
[[gnu::always_inline]] inline bool pivot_holds([[maybe_unused]] const double* m, [[maybe_unused]] double largest,
                                               std::index_sequence<I...>) {
    return (((I < Before) ? std::fabs(m[P[At + I]]) < largest : !(std::fabs(m[P[At + I]]) > largest)) && ...);
}

// One target row: its multiple of the pivot row taken from the columns right of the
// diagonal, then from the right-hand side.
template <const auto& P, uint32_t N, uint32_t K, uint32_t Pivot, size_t ColumnsAt, uint32_t Target, size_t... C>
[[gnu::always_inline]] inline void eliminate_row(double* m, double* rhs, double inverse, double rhs_p,
                                                 std::index_sequence<C...>) {
    const double f = m[Target * N + K] * inverse;
    ((m[Target * N + P[ColumnsAt + C]] -= f * m[Pivot * N + P[ColumnsAt + C]]), ...);
    rhs[Target] -= f * rhs_p;
}

template <const auto& P, uint32_t N, uint32_t K, uint32_t Pivot, size_t TargetsAt, size_t ColumnsAt,
          size_t ColumnCount, size_t... Q>
[[gnu::always_inline]] inline void eliminate_targets([[maybe_unused]] double* m, double* rhs,
                                                     [[maybe_unused]] double inverse, std::index_sequence<Q...>) {
    [[maybe_unused]] const double rhs_p = rhs[Pivot];  // the pivot row is no target
    (eliminate_row<P, N, K, Pivot, ColumnsAt, P[TargetsAt + Q]>(m, rhs, inverse, rhs_p,
                                                                std::make_index_sequence<ColumnCount>()),
     ...);
}

// Back substitution of position I from pivot row Pivot, farthest column first as recorded.
template <const auto& P, uint32_t N, size_t At, uint32_t Pivot, uint32_t I, size_t... C>
[[gnu::always_inline]] inline void back_row([[maybe_unused]] const double* m, const double* rhs, double* y,
                                            const double* inverse_pivot, std::index_sequence<C...>) {
    double sum = rhs[Pivot];
    ((sum -= m[Pivot * N + P[At + C]] * y[P[At + C]]), ...);
    y[I] = sum * inverse_pivot[I];
}

template <const auto& P, uint32_t N, size_t Pos, uint32_t Remaining>
[[gnu::always_inline]] inline void back_substitution(const double* m, const double* rhs, double* y,
                                                     const double* inverse_pivot) {
    if constexpr (Remaining > 0) {
        constexpr uint32_t pivot = P[Pos], count = P[Pos + 1];
        back_row<P, N, Pos + 2, pivot, Remaining - 1>(m, rhs, y, inverse_pivot, std::make_index_sequence<count>());
        back_substitution<P, N, Pos + 2 + count, Remaining - 1>(m, rhs, y, inverse_pivot);
    }
}

// Columns K ... N - 1, column K's part of the program at Pos.
template <const auto& P, uint32_t N, size_t Pos, uint32_t K>
[[gnu::always_inline]] inline uint32_t columns(double* m, double* rhs, double* y, double* inverse_pivot) {
    if constexpr (K == N) {
        back_substitution<P, N, Pos, N>(m, rhs, y, inverse_pivot);
        return N;
    } else {
        constexpr uint32_t pivot = P[Pos], pivot_entry = P[Pos + 1];
        constexpr size_t before = P[Pos + 2], after = P[Pos + 3];
        constexpr size_t targets_at = Pos + 4 + before + after;
        constexpr size_t target_count = P[targets_at];
        constexpr size_t columns_at = targets_at + 1 + target_count;
        constexpr size_t column_count = P[columns_at];
        const double value = m[pivot_entry];
        const double largest = std::fabs(value);
        if (!pivot_holds<P, Pos + 4, before>(m, largest, std::make_index_sequence<before + after>())) return K;
        if (!(largest >= smallest_pivot)) return N + 1;
        const double inverse = 1.0 / value;
        inverse_pivot[K] = inverse;
        eliminate_targets<P, N, K, pivot, targets_at + 1, columns_at + 1, column_count>(
            m, rhs, inverse, std::make_index_sequence<target_count>());
        return columns<P, N, columns_at + 1 + column_count, K + 1>(m, rhs, y, inverse_pivot);
    }
}

}  // namespace compiled

// PlanKernel::run for the program at P[Start] of an n-unknown system.
template <const auto& P, uint32_t N, size_t Start>
uint32_t run_compiled_plan(double* m, double* rhs, double* y, double* inverse_pivot) {
    return compiled::columns<P, N, Start, 0>(m, rhs, y, inverse_pivot);
}

// Length of the program at P[start] of an n-unknown system.
constexpr size_t program_length(std::span<const uint16_t> p, size_t start, uint32_t n) {
    size_t at = start;
    for (uint32_t k = 0; k < n; ++k) {
        at += 4 + p[at + 2] + p[at + 3];  // pivot, its entry, the candidates
        at += 1 + p[at];                  // targets
        at += 1 + p[at];                  // columns
    }
    for (uint32_t i = 0; i < n; ++i) at += 2 + p[at + 1];
    return at - start;
}

// Where each of the first Count programs in P starts.
template <const auto& P, uint32_t N, size_t Count>
constexpr std::array<size_t, Count> program_starts() {
    std::array<size_t, Count> starts{};
    size_t at = 0;
    for (size_t i = 0; i < Count; ++i) {
        starts[i] = at;
        at += program_length(P, at, N);
    }
    return starts;
}

// The kernels of the Count programs that follow one another in P, in that order.
template <const auto& P, uint32_t N, size_t Count>
constexpr std::array<PlanKernel, Count> compiled_plans() {
    constexpr std::array<size_t, Count> starts = program_starts<P, N, Count>();
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return std::array<PlanKernel, Count>{
            PlanKernel{std::span<const uint16_t>(P.data() + starts[I], program_length(P, starts[I], N)), N,
                       &run_compiled_plan<P, N, starts[I]>}...};
    }(std::make_index_sequence<Count>());
}

}  // namespace qor::riesic
