// The plain dense elimination: the transient engine's reference, and its path for circuits
// too large to plan.
#include <algorithm>
#include <cmath>

#include "circuit/riesic/elimination_plan.h"

namespace qor::riesic {

// Gaussian elimination with partial pivoting (the first of equal largest magnitudes), in
// place on m and rhs, then back substitution into y. False when a column has no usable
// pivot (or a NaN one). Rows whose entry in the pivot column is zero are skipped.
bool solve_dense(double* m, double* rhs, double* y, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) {
        uint32_t pivot_row = k;
        double largest = std::fabs(m[k * n + k]);
        for (uint32_t i = k + 1; i < n; ++i) {
            const double v = std::fabs(m[i * n + k]);
            if (v > largest) {
                largest = v;
                pivot_row = i;
            }
        }
        if (!(largest >= smallest_pivot)) return false;
        if (pivot_row != k) {
            std::swap_ranges(m + k * n, m + k * n + n, m + pivot_row * n);
            std::swap(rhs[k], rhs[pivot_row]);
        }
        const double* row_k = m + k * n;
        const double inverse = 1.0 / row_k[k];
        for (uint32_t i = k + 1; i < n; ++i) {
            double* row_i = m + i * n;
            if (row_i[k] == 0.0) continue;
            const double f = row_i[k] * inverse;
            for (uint32_t j = k + 1; j < n; ++j) row_i[j] -= f * row_k[j];
            rhs[i] -= f * rhs[k];
        }
    }
    for (uint32_t i = n; i-- > 0;) {
        const double* row = m + i * n;
        double sum = rhs[i];
        // Farthest column first: the value solved last joins the sum last, which keeps the
        // chain from one row to the next short.
        for (uint32_t j = n; j-- > i + 1;) sum -= row[j] * y[j];
        y[i] = sum * (1.0 / row[i]);  // the reciprocal the elimination used
    }
    return true;
}

}  // namespace qor::riesic
