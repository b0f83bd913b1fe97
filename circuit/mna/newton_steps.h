// Steps the two Newton paths share: the damping rule and the clamped update. Internal to
// the engine.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qor::mna::detail {

constexpr double damping_start = 1.0;
constexpr double damping_floor = 0.05;
constexpr double damping_ceiling = 1.0;
constexpr double damping_reduce = 0.6;
constexpr double damping_grow = 1.5;
constexpr double stall_ratio = 0.9;
constexpr double progress_ratio = 0.3;
constexpr uint32_t first_damped_iteration = 9;

// After iteration k with largest applied step m: less damping on progress, more on a stall.
inline void adapt_damping(uint32_t k, double m, double& alpha, double& previous) {
    if (k >= first_damped_iteration && m > stall_ratio * previous)
        alpha = std::max(damping_reduce * alpha, damping_floor);
    else if (m < progress_ratio * previous)
        alpha = std::min(damping_grow * alpha, damping_ceiling);
    previous = m;
}

// x += clamp(alpha * delta, +-step_limit) per node; returns the largest applied step.
template <uint32_t N>
[[gnu::always_inline]] inline double apply_clamped_step(double* x, const double* delta, uint32_t n, double alpha, double step_limit) {
    double m = 0.0;
#pragma GCC unroll 8
    for (uint32_t i = 0; i < (N != 0 ? N : n); ++i) {
        const double s = std::clamp(alpha * delta[i], -step_limit, step_limit);
        x[i] += s;
        m = std::max(m, std::fabs(s));
    }
    return m;
}

}  // namespace qor::mna::detail
