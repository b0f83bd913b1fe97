// Elimination, once per Newton run, of the leading columns no transistor touches. Internal
// to the engine.
//
// Rows and columns of transistor terminals are the same slots, so the pivot search, pivots
// and factors of such a column read linear entries only. That holds while every pivot row
// taken there is one without transistor entries, which then never moves nor is added to
// another row: the transistor stamps land unchanged in the rows left for the per-iteration
// elimination. Otherwise (or a pivot below smallest_pivot) nothing is eliminated in advance.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "circuit/mna/newton.h"
#include "circuit/mna/prepared_transistor.h"

namespace qor::mna::detail {

// The longest prefix the iterations are built for (any shorter one would do as well).
constexpr uint32_t longest_linear_prefix = 3;

// j_base and f_base (N * N + 1 and N + 1 entries) receive the linear system with the prefix
// eliminated, inverse_pivot the prefix's reciprocal pivots. Returns the prefix length, the
// first column the iterations eliminate.
template <uint32_t N>
uint32_t eliminate_linear_prefix(const TransistorSet& transistors, const double* j_linear, const double* f_linear,
                                 double* j_base, double* f_base, double* inverse_pivot) {
    std::copy_n(j_linear, N * N + 1, j_base);
    std::copy_n(f_linear, N + 1, f_base);
    if (!transistors.all_listed) return 0;
    const uint32_t slots = transistor_slots(transistors);
    uint32_t prefix = 0;
    while (prefix < std::min(N, longest_linear_prefix) && (slots & (1u << prefix)) == 0) ++prefix;
    uint32_t row_of[N];  // original row now at each position
    for (uint32_t i = 0; i < N; ++i) row_of[i] = i;
    for (uint32_t c = 0; c < prefix; ++c) {
        uint32_t p = c;
        double largest = std::fabs(j_base[c * N + c]);
        for (uint32_t r = c + 1; r < N; ++r) {
            const double m = std::fabs(j_base[r * N + c]);
            if (m > largest) largest = m, p = r;
        }
        if (largest < smallest_pivot || (slots & (1u << row_of[p])) != 0) {
            std::copy_n(j_linear, N * N + 1, j_base);
            std::copy_n(f_linear, N + 1, f_base);
            return 0;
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
            // Eliminated: the per-iteration residual is j_base x, so this must read 0.
            j_base[i * N + c] = 0.0;
            if (factor == 0.0) continue;
            for (uint32_t col = c + 1; col < N; ++col) j_base[i * N + col] -= factor * j_base[c * N + col];
            f_base[i] -= factor * f_base[c];
        }
    }
    return prefix;
}

}  // namespace qor::mna::detail
