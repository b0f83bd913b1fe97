#include "dsp/chamber.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <complex>

#include "circuit/portable/portable_math.h"
#include "dsp/carbon_law.h"
#include "dsp/mic_circuit.h"
#include "dsp/models.h"

namespace qor::dsp {

namespace {

// ---- Capsule calibration -------------------------------------------------------------

// Linear interpolation over (x, y) points, held constant outside them.
template <size_t N>
double interpolate(const double (&xs)[N], const double (&ys)[N], double x) {
    if (x <= xs[0]) return ys[0];
    for (size_t i = 1; i < N; ++i)
        if (x <= xs[i]) return ys[i - 1] + (x - xs[i - 1]) / (xs[i] - xs[i - 1]) * (ys[i] - ys[i - 1]);
    return ys[N - 1];
}

// Calibration::by_position: resistance by distance and angle, 63 ohms at distance 2 and
// angle 0.
double position_ohms(double distance, double angle) {
    constexpr double d_x[] = {0.0, 1.0, 2.0, 4.0}, d_y[] = {30.0, 55.0, 63.0, 72.0};
    constexpr double a_x[] = {-90.0, -45.0, 0.0, 45.0, 90.0}, a_y[] = {39.0, 33.0, 28.0, 28.0, 31.0};
    return interpolate(d_x, d_y, distance) * interpolate(a_x, a_y, angle) / 28.0;
}

// Calibration::by_angle: 50 ohms on axis, 50 % more from 90 degrees off it, at 56 mA.
constexpr double angle_amps = 0.056;
double angle_ohms(double angle) { return 50.0 * (1.0 + 0.5 * std::min(std::fabs(angle) / 90.0, 1.0)); }

using Kind = SectionKind;
using Section = SectionShape;

constexpr double pi = 3.14159265358979323846;
constexpr float measured_rate_limit = 1048576.f;  // Hz

// Cookbook biquad for rate r. Coefficients are worked out in double precision: in single
// precision cos(w0) rounds to 1 at circuit rates of a few MHz and the low-pass sections
// would pass nothing.
Biquad design_section_impl(const Section& s, double rate) {
    const double f = std::min(s.freq, 0.45 * rate);
    Biquad q;
    if (s.kind == Kind::high_pass_1) {
        const double k = portable::tan(pi * f / rate);
        q.b0 = float(1.0 / (k + 1.0));
        q.b1 = float(-1.0 / (k + 1.0));
        q.a1 = float((k - 1.0) / (k + 1.0));
        return q;
    }
    const double w0 = 2.0 * pi * f / rate;
    const double cw = portable::cos(w0), sw = portable::sin(w0);
    const double a = s.amp;
    double b0, b1, b2, a0, a1, a2;
    switch (s.kind) {
        case Kind::low_pass: {
            const double alpha = sw / s.two_q;
            b0 = (1.0 - cw) * 0.5, b1 = 1.0 - cw, b2 = (1.0 - cw) * 0.5;
            a0 = 1.0 + alpha, a1 = -2.0 * cw, a2 = 1.0 - alpha;
            break;
        }
        case Kind::high_pass: {
            const double alpha = sw / s.two_q;
            b0 = (1.0 + cw) * 0.5, b1 = -(1.0 + cw), b2 = (1.0 + cw) * 0.5;
            a0 = 1.0 + alpha, a1 = -2.0 * cw, a2 = 1.0 - alpha;
            break;
        }
        case Kind::peak: {
            const double alpha = sw / s.two_q;
            b0 = 1.0 + alpha * a, b1 = -2.0 * cw, b2 = 1.0 - alpha * a;
            a0 = 1.0 + alpha / a, a1 = -2.0 * cw, a2 = 1.0 - alpha / a;
            break;
        }
        case Kind::low_shelf: {
            const double beta = 2.0 * std::sqrt(a) * (sw / 2.0 * std::sqrt(2.0));
            b0 = a * ((a + 1.0) - (a - 1.0) * cw + beta);
            b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * cw);
            b2 = a * ((a + 1.0) - (a - 1.0) * cw - beta);
            a0 = (a + 1.0) + (a - 1.0) * cw + beta;
            a1 = -2.0 * ((a - 1.0) + (a + 1.0) * cw);
            a2 = (a + 1.0) + (a - 1.0) * cw - beta;
            break;
        }
        case Kind::high_shelf:
        default: {
            const double beta = 2.0 * std::sqrt(a) * (sw / 2.0 * std::sqrt(2.0));
            b0 = a * ((a + 1.0) + (a - 1.0) * cw + beta);
            b1 = -2.0 * a * ((a - 1.0) + (a + 1.0) * cw);
            b2 = a * ((a + 1.0) + (a - 1.0) * cw - beta);
            a0 = (a + 1.0) - (a - 1.0) * cw + beta;
            a1 = 2.0 * ((a - 1.0) - (a + 1.0) * cw);
            a2 = (a + 1.0) - (a - 1.0) * cw - beta;
            break;
        }
    }
    q.b0 = float(b0 / a0);
    q.b1 = float(b1 / a0);
    q.b2 = float(b2 / a0);
    q.a1 = float(a1 / a0);
    q.a2 = float(a2 / a0);
    return q;
}

// Amplitude of the cascade (gain 1, from zero state) at 1 kHz: a quarter second of sine,
// correlated with sine and cosine over its second half.
//
// Below about 2.2 kHz the tone would sit at or above the Nyquist frequency, so it is
// limited to 0.45 r like the sections; below 512 Hz the window is held at 128 samples
// so that it is never empty.
double measure_amplitude(ChamberFilter& filter, float rate) {
    const uint32_t whole = uint32_t(std::floor(rate));
    const uint32_t quarter = std::max(whole / 4, 128u);
    const uint32_t eighth = std::max(whole / 8, 64u);
    const float tone = std::min(1000.f, 0.45f * rate);
    const float w = 6.28318548f * tone / rate;
    double s = 0.0, c = 0.0;
    for (uint32_t n = 0; n < quarter; ++n) {
        const float phase = float(n) * w;
        const float sine = portable::sin(phase);
        float y = sine;
        for (Biquad& q : filter.sections) y = step(q, y);
        if (n >= eighth) {
            s += double(y) * double(sine);
            c += double(y) * double(portable::cos(phase));
        }
    }
    return 2.0 * std::sqrt(s * s + c * c) / double(eighth);
}

// Normalisation gains already measured, per capsule: the rate's bits above the gain's in
// one word, 0 for an empty place. The measurement runs a quarter second of tone and was
// most of a rebuild's time; it depends only on the capsule and the rate, so a later design
// for the same pair takes the very same gain from here. Lock-free, so the audio thread's
// synchronous rebuild may use it too.
constexpr uint32_t cached_rates = 8;
std::atomic<uint64_t> measured_gains[capsule_count][cached_rates];
std::atomic<uint32_t> next_cache_place{0};

float normalisation_gain(ChamberFilter& filter, uint8_t capsule, float rate) {
    const uint64_t key = uint64_t(std::bit_cast<uint32_t>(rate)) << 32;
    std::atomic<uint64_t>* places = measured_gains[capsule];
    for (uint32_t i = 0; i < cached_rates; ++i) {
        const uint64_t entry = places[i].load(std::memory_order_acquire);
        if (entry != 0 && (entry & 0xFFFFFFFF00000000ull) == key) return std::bit_cast<float>(uint32_t(entry));
    }
    const double amplitude = measure_amplitude(filter, rate);
    // Only a degenerate design (nothing measurable) would make the gain unusable.
    const float gain = amplitude > 1e-12 && std::isfinite(amplitude) ? float(1.0 / amplitude) : 1.f;
    const uint64_t entry = key | std::bit_cast<uint32_t>(gain);
    for (uint32_t i = 0; i < cached_rates; ++i) {
        uint64_t empty = 0;
        if (places[i].compare_exchange_strong(empty, entry, std::memory_order_acq_rel)) return gain;
    }
    places[next_cache_place.fetch_add(1, std::memory_order_relaxed) % cached_rates].store(entry, std::memory_order_release);
    return gain;
}

}  // namespace

CapsuleParameters capsule_parameters(const MicCircuitConfig& config) {
    const CapsuleModel& model = capsule_model(config.capsule);
    CapsuleParameters p;
    p.drive_scale = model.drive_scale;
    p.dyn_amount = model.dyn_amount;
    p.saturation = model.saturation;
    p.push_pull = model.push_pull;
    p.curve_scale = model.exponent == Exponent::default_curve ? config.curve_scale : 0.f;
    if (model.exponent == Exponent::table) p.curve = model.curve;

    double r0 = model.r0;
    switch (model.calibration) {
        case Calibration::fixed: break;
        case Calibration::at_point: r0 = carbon::calibrated_r0(model.nominal_ohms, model.nominal_volts); break;
        case Calibration::by_position: {
            const double ohms = position_ohms(config.distance, config.angle);
            const FeedModel& feed = feed_model(model.calibration_feed);
            r0 = carbon::calibrated_r0(ohms, feed.v_feed * ohms / ((feed.r_feed + feed_source_ohms) + ohms));
            break;
        }
        case Calibration::by_angle: {
            const double ohms = angle_ohms(config.angle);
            r0 = carbon::calibrated_r0(ohms, angle_amps * ohms);
            break;
        }
    }
    p.r0 = float(r0);
    p.r0_second = float(r0 * (1.0 + std::clamp(double(config.imbalance), 0.0, 1.0)));
    return p;
}

void clear(ChamberFilter& filter) {
    for (Biquad& q : filter.sections) q.s1 = q.s2 = 0.f;
}

Biquad design_section(const SectionShape& shape, double rate) { return design_section_impl(shape, rate); }

std::optional<SectionShape> chamber_section(uint8_t capsule, uint32_t index) {
    const CapsuleModel& model = capsule_model(capsule);
    if (index >= model.chamber_sections) return std::nullopt;
    return model.chamber[index];
}

double cascade_magnitude(const ChamberFilter& filter, double freq, double rate) {
    const double turn = -2.0 * pi * freq / rate;
    const std::complex<double> z1(portable::cos(turn), portable::sin(turn));  // z^-1
    const std::complex<double> z2 = z1 * z1;
    double magnitude = 1.0;
    for (const Biquad& q : filter.sections) {
        const std::complex<double> num = double(q.b0) + double(q.b1) * z1 + double(q.b2) * z2;
        const std::complex<double> den = 1.0 + double(q.a1) * z1 + double(q.a2) * z2;
        magnitude *= std::sqrt(std::norm(num) / std::norm(den));
    }
    return magnitude;
}

void design_chamber(ChamberFilter& filter, uint8_t capsule, float rate) {
    const uint8_t index = capsule < capsule_count ? capsule : 0;
    const CapsuleModel& model = capsule_models[index];
    for (uint32_t i = 0; i < filter.sections.size(); ++i)
        filter.sections[i] = i < model.chamber_sections ? design_section_impl(model.chamber[i], double(rate)) : Biquad{};
    if (rate <= measured_rate_limit) {
        filter.gain = normalisation_gain(filter, index, rate);
    } else {
        // Above about 1 MHz the quarter second of tone would take most of a second to run
        // (longer than a rebuild may wait); the steady-state gain it converges to is used there.
        const double amplitude = cascade_magnitude(filter, 1000.0, double(rate));
        filter.gain = amplitude > 1e-12 && std::isfinite(amplitude) ? float(1.0 / amplitude) : 1.f;
    }
    clear(filter);
}

// ---- Carbon element ------------------------------------------------------------------

void set_rate(CarbonElement& e, float rate) {
    e.rate = rate;
    e.heat_coef = 1.f - portable::exp(-1.f / (1.4f * rate));
    e.level_coef = 1.f - portable::exp(-1.f / (0.02f * rate));
    e.cell_decay = portable::exp(-1.f / (1.4f * rate));
    e.vfac_fast_coef = 1.f - portable::exp(-1.f / (0.0014f * rate));
    e.drive_env_coef = 1.f - portable::exp(-1.f / (0.0007f * rate));
}

void clear_state(CarbonElement& e) {
    e.heat = 0.f;
    e.level = 0.f;
    e.cells.fill(0.f);
    e.drive_env = 0.f;
    e.resistance = e.r0;
    e.voltage = 0.f;
    e.vfac_slow = e.vfac_fast = 1.f;
}

void set_operating_point(CarbonElement& e, float ohms, float volts) {
    const float vfac = carbon::voltage_factor(volts);
    e.heat = volts * volts / std::max(ohms, 1.f);
    e.vfac_slow = e.vfac_fast = vfac;
    e.resistance = ohms;
    e.voltage = volts;
    e.level = 0.f;
    e.cells.fill(0.f);
    e.drive_env = 0.f;
}

namespace {

// Default exponent curve over g = 50 x rms, as an offset from 0.43.
float default_exponent(float rms) {
    constexpr float xs[] = {0.5f, 2.f, 4.f, 7.f, 12.f, 16.f, 20.f};
    constexpr float ys[] = {0.1f, 0.25f, 0.33f, 0.4f, 0.45f, 0.47f, 0.47f};
    const float g = 50.f * rms;
    if (g <= 0.5f) return -0.33f;
    for (int i = 1; i < 7; ++i)
        if (g <= xs[i]) return ys[i - 1] + (g - xs[i - 1]) / (xs[i] - xs[i - 1]) * (ys[i] - ys[i - 1]) - 0.43f;
    return 0.04f;
}

float table_exponent(std::span<const CurvePoint> curve, float rms) {
    if (rms <= curve.front().level) return curve.front().exponent;
    for (size_t i = 1; i < curve.size(); ++i)
        if (rms <= curve[i].level) {
            const CurvePoint& a = curve[i - 1];
            const CurvePoint& b = curve[i];
            return a.exponent + (rms - a.level) / (b.level - a.level) * (b.exponent - a.exponent);
        }
    return curve.back().exponent;
}

}  // namespace

namespace {

// The element step for L distinct elements at once: each statement is taken for every lane
// in turn, so that the lanes' dependency chains interleave; each lane sees the operations
// of a step on its own, in the same order.
template <size_t L>
[[gnu::always_inline]] inline std::array<float, L> step_lanes(const std::array<CarbonElement*, L>& elements,
                                                               const std::array<float, L>& x,
                                                               const std::array<float, L>& volts) {
    std::array<float, L> a, s, rms, v, heating, sum, y, r, out;
    for (size_t l = 0; l < L; ++l) {
        CarbonElement& e = *elements[l];
        a[l] = std::min(std::fabs(volts[l]), float(carbon::max_volts));
        e.heat += (a[l] * a[l] / std::max(e.resistance, 1.f) - e.heat) * e.heat_coef;
    }
    for (size_t l = 0; l < L; ++l) s[l] = carbon::voltage_factor(a[l]);
    for (size_t l = 0; l < L; ++l) {
        CarbonElement& e = *elements[l];
        e.vfac_slow += (s[l] - e.vfac_slow) * e.heat_coef;
        e.vfac_fast += (s[l] - e.vfac_fast) * e.vfac_fast_coef;
        e.level += (x[l] * x[l] - e.level) * e.level_coef;
        rms[l] = std::sqrt(std::max(e.level, 0.f));
    }
    for (size_t l = 0; l < L; ++l) {
        const CarbonElement& e = *elements[l];
        v[l] = e.curve.empty() ? default_exponent(rms[l]) * e.curve_scale + 0.43f : table_exponent(e.curve, rms[l]);
        heating[l] = carbon::heating_factor(e.heat);
    }
    for (size_t l = 0; l < L; ++l) {
        CarbonElement& e = *elements[l];
        const float m = std::min(rms[l] * 1.4142135f, 1.f);
        // The cells first (a loop the compiler runs four at a time), then their sum in order.
        for (int j = 0; j < 16; ++j) {
            const float w = (float(j) + 0.5f) / 16.f;
            float c = e.cells[j] * e.cell_decay;
            if (std::fabs(c) < 1e-20f) c = 0.f;
            e.cells[j] = std::min(std::max(c, x[l] - w), x[l] + w);
        }
        sum[l] = 0.f;
        for (int j = 0; j < 16; ++j) sum[l] += e.cells[j];
        y[l] = (m * -0.5f * x[l] + sum[l] / 16.f) * 0.85f + x[l];
    }
    for (size_t l = 0; l < L; ++l) {
        CarbonElement& e = *elements[l];
        if (e.saturation > 0.f) y[l] = portable::tanh(y[l] / e.saturation) * e.saturation;
        y[l] = std::max(y[l] / heating[l], -0.95f);
        if (heating[l] != e.heating_memo) {
            e.heating_memo = heating[l];
            e.heating_power = carbon::heating_power(heating[l]);
        }
    }
    for (size_t l = 0; l < L; ++l) {
        const CarbonElement& e = *elements[l];
        r[l] = e.heating_power * portable::pow(std::fabs(y[l] + 1.f), -v[l]) * e.r0 * e.vfac_fast * e.vfac_slow;
    }
    for (size_t l = 0; l < L; ++l) {
        CarbonElement& e = *elements[l];
        if (e.dyn_amount > 0.f) {
            e.drive_env += (std::fabs(x[l]) - e.drive_env) * e.drive_env_coef;
            const float q = e.drive_env / e.dyn_norm;
            r[l] *= e.dyn_amount * e.dyn_scale * portable::pow(q, 1.6f) / (portable::pow(q, 1.1f) + 1.f) + 1.f;
        }
        // A drive so large that its square or the cells overflow would leave infinities that
        // turn into NaN on the next sample and stay; such a state starts again from silence.
        if (!std::isfinite(e.level + sum[l] + e.drive_env + r[l])) {
            e.level = 0.f;
            e.cells.fill(0.f);
            e.drive_env = 0.f;
            if (!std::isfinite(r[l])) r[l] = e.r0;
        }
        e.resistance = std::clamp(r[l], element_min_ohms, element_max_ohms);
        e.voltage = a[l];
        out[l] = e.resistance;
    }
    return out;
}

}  // namespace

float step(CarbonElement& e, float x, float volts) { return step_lanes<1>({&e}, {x}, {volts})[0]; }

std::array<float, 2> step_pair(CarbonElement& a, CarbonElement& b, std::array<float, 2> x,
                               std::array<float, 2> volts) {
    return step_lanes<2>({&a, &b}, x, volts);
}

}  // namespace qor::dsp
