#include "dsp/subsonic_filter.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "circuit/portable/portable_math.h"

namespace qor::dsp {

namespace {

constexpr double pi = 3.14159265358979323846;

// Analogue elliptic high-pass prototype, order 6, 0.1 dB passband ripple, 50 dB stopband,
// normalised to its passband edge: per section the frequency of its transmission zero and
// of its poles (both relative to the edge) and the poles' Q. The stopband starts at
// 0.7400 x the edge.
struct PrototypeSection {
    double zero, pole, q;
};
constexpr PrototypeSection prototype[3] = {
    {0.7230401230443251, 0.9583411113788258, 7.391747865637314},
    {0.5721880928569618, 1.1008534735501987, 1.724511298540345},
    {0.2280630540578803, 1.5812717545223107, 0.621630485079248},
};
// The sections pass 1 at high frequencies, the ripple's top; this centres the ripple on 0 dB.
constexpr double ripple_db = 0.1;

}  // namespace

SubsonicFilter design_subsonic_filter(double rate) {
    const double edge = std::min(subsonic_edge_hz, 0.45 * rate);
    const double wc = 2.0 * pi * edge;
    // Bilinear transform, prewarped at the edge.
    const double k = wc / portable::tan(pi * edge / rate);
    const double kk = k * k;
    SubsonicFilter f;
    for (size_t i = 0; i < f.sections.size(); ++i) {
        const double wz = prototype[i].zero * wc, w0 = prototype[i].pole * wc, q = prototype[i].q;
        const double a0 = kk + w0 / q * k + w0 * w0;
        SubsonicSection& s = f.sections[i];
        s.b0 = (kk + wz * wz) / a0;
        s.b1 = 2.0 * (wz * wz - kk) / a0;
        s.b2 = s.b0;
        s.a1 = 2.0 * (w0 * w0 - kk) / a0;
        s.a2 = (kk - w0 / q * k + w0 * w0) / a0;
    }
    const double centre = portable::pow(10.0, -ripple_db / 40.0);
    SubsonicSection& first = f.sections[0];
    first.b0 *= centre;
    first.b1 *= centre;
    first.b2 *= centre;
    return f;
}

double subsonic_magnitude(const SubsonicFilter& filter, double freq, double rate) {
    const double turn = -2.0 * pi * freq / rate;
    const std::complex<double> z1(portable::cos(turn), portable::sin(turn));
    const std::complex<double> z2 = z1 * z1;
    double magnitude = 1.0;
    for (const SubsonicSection& s : filter.sections)
        magnitude *= std::sqrt(std::norm(s.b0 + s.b1 * z1 + s.b2 * z2) / std::norm(1.0 + s.a1 * z1 + s.a2 * z2));
    return magnitude;
}

float process(const SubsonicFilter& filter, SubsonicState& state, float x) {
    double y = x;
    for (size_t i = 0; i < filter.sections.size(); ++i) {
        const SubsonicSection& c = filter.sections[i];
        double& s1 = state.s[2 * i];
        double& s2 = state.s[2 * i + 1];
        const double out = c.b0 * y + s1;
        s1 = c.b1 * y - c.a1 * out + s2;
        s2 = c.b2 * y - c.a2 * out;
        y = out;
    }
    if (!std::isfinite(y)) {
        state.s.fill(0.0);
        return 0.f;
    }
    return float(y);
}

ClipServoGains clip_servo_gains(double rate) {
    const double w = 2.0 * pi * clip_servo_hz / rate;
    return {std::sqrt(2.0) * w, w * w};
}

}  // namespace qor::dsp
