#include "dsp/half_band.h"

#include <algorithm>
#include <cmath>

namespace qor::dsp {

namespace {

constexpr double kaiser_beta = 10.06;  // about 100 dB of stop-band attenuation
constexpr double pi = 3.14159265358979323846;

}  // namespace

namespace half_band_detail {

float dot_any(const float* c, const float* x, std::size_t count) {
    const std::size_t whole = count / lanes * lanes;
    float acc[lanes] = {};
    for (std::size_t k = 0; k < whole; k += lanes)
        for (std::size_t j = 0; j < lanes; ++j) acc[j] += c[k + j] * x[k + j];
    for (std::size_t j = 0; j < (count & (lanes - 1)); ++j) acc[j] += c[whole + j] * x[whole + j];
    return combine(acc);
}

}  // namespace half_band_detail

double bessel_i0(double z) {
    // I0(z) = Σ ((z / 2)^j / j!)^2, summed until a term no longer shows at 1e-17 of the sum.
    double sum = 1.0, term = 1.0;
    for (int j = 1;; ++j) {
        const double ratio = z / (2.0 * j);
        term *= ratio * ratio;
        sum += term;
        if (term <= sum * 1e-17) return sum;
    }
}

std::vector<double> half_band_taps(uint32_t n) {
    n = std::max<uint32_t>(n, 1);
    std::vector<double> h(n);
    const double i0_beta = bessel_i0(kaiser_beta);
    for (uint32_t k = 0; k < n; ++k) {
        const double m = 2.0 * k + 1.0;
        const double u = m / (2.0 * n);
        const double window = bessel_i0(kaiser_beta * std::sqrt(1.0 - u * u)) / i0_beta;
        // sin(m π / 2) is exactly +1, -1, +1, ... for odd m.
        const double sine = k % 2 == 0 ? 1.0 : -1.0;
        h[k] = sine / (m * pi) * window;
    }
    // Scale so that each side sums to 0.25: with the centre tap 0.5 the DC gain is 1.
    double s = 0.0;
    for (uint32_t k = 0; k < n; ++k) s += h[k];
    for (double& tap : h) tap *= 0.25 / s;
    return h;
}

HalfBandStage new_half_band_stage(uint32_t n) {
    n = std::max<uint32_t>(n, 1);
    const std::vector<double> h = half_band_taps(n);
    HalfBandStage stage;
    stage.n = n;
    stage.coeffs.resize(2 * n);
    // Twice the odd-offset taps, oldest input first: 2h[N-1] ... 2h[0], 2h[0] ... 2h[N-1].
    for (uint32_t i = 0; i < 2 * n; ++i) {
        const int64_t offset = int64_t(2 * n) - 1 - 2 * int64_t(i);
        stage.coeffs[i] = float(2.0 * h[size_t((offset < 0 ? -offset : offset) / 2)]);
    }
    stage.interp_ring.assign(4 * n, 0.f);
    stage.decim_ring.assign(4 * n, 0.f);
    stage.delay_ring.assign(2 * n, 0.f);
    return stage;
}

void clear(HalfBandStage& stage) {
    std::fill(stage.interp_ring.begin(), stage.interp_ring.end(), 0.f);
    std::fill(stage.decim_ring.begin(), stage.decim_ring.end(), 0.f);
    std::fill(stage.delay_ring.begin(), stage.delay_ring.end(), 0.f);
}

}  // namespace qor::dsp
