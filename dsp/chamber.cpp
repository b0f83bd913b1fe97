#include "dsp/chamber.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <complex>

#include "dsp/carbon_law.h"

#include "dsp/mic_circuit.h"

namespace qor::dsp {

namespace {

// ---- Capsule table -------------------------------------------------------------------

constexpr CurvePoint inset_13c_curve[] = {
    {0.0122f, 0.155f}, {0.0386f, 0.26f}, {0.122f, 0.43f}, {0.386f, 0.6f}, {1.22f, 0.6f}};

enum class Exponent : uint8_t { default_curve, constant, table };

struct CapsuleRow {
    float r0;  // 0: calibrated
    float drive_scale;
    Exponent exponent;
    float dyn_amount, saturation;
};

constexpr CapsuleRow capsule_rows[10] = {
    {111.f, 0.2f, Exponent::default_curve, 0.f, 0.f},          // T1
    {0.f, 0.187f, Exponent::constant, 1.f, 0.5f},              // F1
    {108.353943f, 0.0217f, Exponent::constant, 0.f, 0.f},      // 387 push-pull
    {418.213898f, 0.243f, Exponent::constant, 0.f, 0.f},       // Inset No. 16
    {418.213898f, 0.122f, Exponent::table, 0.f, 0.f},          // Inset No. 13C
    {112.573265f, 0.155f, Exponent::default_curve, 0.f, 0.f},  // 4 FE 560 01
    {0.f, 0.11625f, Exponent::default_curve, 0.f, 0.f},        // 4 FE 560 07
    {0.f, 0.2f, Exponent::default_curve, 0.f, 0.f},            // RLA 204
    {0.f, 0.177f, Exponent::default_curve, 0.f, 0.f},          // MK-16
    {1360.74707f, 0.00915f, Exponent::constant, 0.f, 0.0124f}, // MM-2
};

// Linear interpolation over (x, y) points, held constant outside them.
template <size_t N>
double interpolate(const double (&xs)[N], const double (&ys)[N], double x) {
    if (x <= xs[0]) return ys[0];
    for (size_t i = 1; i < N; ++i)
        if (x <= xs[i]) return ys[i - 1] + (x - xs[i - 1]) / (xs[i] - xs[i - 1]) * (ys[i] - ys[i - 1]);
    return ys[N - 1];
}

// F1: resistance by distance and angle, 63 ohms at distance 2 and angle 0.
double f1_ohms(double distance, double angle) {
    constexpr double d_x[] = {0.0, 1.0, 2.0, 4.0}, d_y[] = {30.0, 55.0, 63.0, 72.0};
    constexpr double a_x[] = {-90.0, -45.0, 0.0, 45.0, 90.0}, a_y[] = {39.0, 33.0, 28.0, 28.0, 31.0};
    return interpolate(d_x, d_y, distance) * interpolate(a_x, a_y, angle) / 28.0;
}

// ---- Chamber table -------------------------------------------------------------------

using Kind = SectionKind;
using Section = SectionShape;

constexpr Section LS(double f, double a) { return {Kind::low_shelf, f, 0.0, a}; }
constexpr Section HS(double f, double a) { return {Kind::high_shelf, f, 0.0, a}; }
constexpr Section PK(double f, double q2, double a) { return {Kind::peak, f, q2, a}; }
constexpr Section LP(double f, double q2) { return {Kind::low_pass, f, q2, 1.0}; }
constexpr Section HP(double f, double q2) { return {Kind::high_pass, f, q2, 1.0}; }
constexpr Section HP1(double f) { return {Kind::high_pass_1, f, 0.0, 1.0}; }

struct Cascade {
    Section sections[6];
    uint8_t count;
};

constexpr Cascade chambers[10] = {
    {{LS(598, 0.7717915), PK(1476, 4.64, 1.2302687), PK(3077, 6.12, 1.2395099), PK(4536, 7.3, 1.7782794),
      LP(4200, 1.64)}, 5},
    {{HP(288.5, 3.13), HP1(243), PK(1861.7, 2.728, 1.9420035), LP(3119.8, 2.346), PK(301.1, 3.236, 1.0262425)}, 5},
    {{LS(134.8, 1.120405), PK(2810.8, 8.132, 1.0972991), PK(4852.3, 10.216, 0.8743292), PK(8132.2, 5.88, 1.284621),
      LP(18865.8, 1.66)}, 5},
    {{LS(965.3, 0.85216755), PK(1444.6, 2.026, 2.1441245), PK(2600, 6.91, 0.8773038), PK(2986.6, 6.736, 1.581066),
      LP(3253.5, 1.456)}, 5},
    {{LS(1152.4, 0.86486834), PK(1091.3, 6.108, 1.0430377), PK(1081.9, 56.574, 0.57646775),
      PK(1400.2, 6.426, 3.1622777), PK(2400, 5.554, 1.5516722), LP(2202.7, 2.808)}, 6},
    {{LS(151.9, 0.6397348), HS(1433.8, 1.6468347), PK(3359.1, 2.53, 1.3285412), LP(3000.9, 0.892), HP1(63.1)}, 5},
    {{LS(150.1, 0.6190133), HS(1443.9, 1.7782794), PK(3388.2, 2.072, 1.3149977), LP(2604.4, 0.862), HP1(53.4)}, 5},
    {{LS(200.7, 0.8691105), PK(2125.4, 2.938, 1.6226506), PK(2579.4, 19.73, 0.6374557), PK(2672.8, 2.51, 1.9952624),
      LP(5981.8, 3.866)}, 5},
    {{HP(140.9, 1.382), HS(980.4, 1.27299), PK(4062.7, 3.858, 1.279676), LP(4370.1, 1.308)}, 4},
    {{LS(83.2, 1.4237214), PK(628.3, 2.416, 1.2111558), HS(1659.4, 0.94096833), PK(9000, 2.328, 1.095658), HP1(25),
      LP(12000, 1.414)}, 6},
};

constexpr double pi = 3.14159265358979323846;
constexpr float measured_rate_limit = 1048576.f;  // Hz

// Cookbook biquad for rate r. Coefficients are worked out in double precision: in single
// precision cos(w0) rounds to 1 at circuit rates of a few MHz and the low-pass sections
// would pass nothing.
Biquad design_section_impl(const Section& s, double rate) {
    const double f = std::min(s.freq, 0.45 * rate);
    Biquad q;
    if (s.kind == Kind::high_pass_1) {
        const double k = std::tan(pi * f / rate);
        q.b0 = float(1.0 / (k + 1.0));
        q.b1 = float(-1.0 / (k + 1.0));
        q.a1 = float((k - 1.0) / (k + 1.0));
        return q;
    }
    const double w0 = 2.0 * pi * f / rate;
    const double cw = std::cos(w0), sw = std::sin(w0);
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
        const float sine = std::sin(phase);
        float y = sine;
        for (Biquad& q : filter.sections) y = step(q, y);
        if (n >= eighth) {
            s += double(y) * double(sine);
            c += double(y) * double(std::cos(phase));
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
std::atomic<uint64_t> measured_gains[10][cached_rates];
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
    const uint8_t index = config.capsule < 10 ? config.capsule : 0;
    const CapsuleRow& row = capsule_rows[index];
    CapsuleParameters p;
    p.drive_scale = row.drive_scale;
    p.dyn_amount = row.dyn_amount;
    p.saturation = row.saturation;
    p.push_pull = index == 2;
    p.curve_scale = row.exponent == Exponent::default_curve ? config.curve_scale : 0.f;
    if (row.exponent == Exponent::table) p.curve = inset_13c_curve;

    double r0 = row.r0;
    switch (index) {
        case 1: {
            const double ohms = f1_ohms(config.distance, config.angle);
            r0 = carbon::calibrated_r0(ohms, 20.5 * ohms / (513.0 + ohms));
            break;
        }
        case 6: r0 = carbon::calibrated_r0(107.0, 4.28); break;
        case 7: r0 = carbon::calibrated_r0(60.0, 2.4); break;
        case 8: {
            const double ohms = 50.0 * (1.0 + 0.5 * std::min(std::fabs(double(config.angle)) / 90.0, 1.0));
            r0 = carbon::calibrated_r0(ohms, 0.056 * ohms);
            break;
        }
        default: break;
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
    const Cascade& cascade = chambers[capsule < 10 ? capsule : 0];
    if (index >= cascade.count) return std::nullopt;
    return cascade.sections[index];
}

double cascade_magnitude(const ChamberFilter& filter, double freq, double rate) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * pi * freq / rate);  // z^-1
    const std::complex<double> z2 = z1 * z1;
    double magnitude = 1.0;
    for (const Biquad& q : filter.sections) {
        const std::complex<double> num = double(q.b0) + double(q.b1) * z1 + double(q.b2) * z2;
        const std::complex<double> den = 1.0 + double(q.a1) * z1 + double(q.a2) * z2;
        magnitude *= std::abs(num / den);
    }
    return magnitude;
}

void design_chamber(ChamberFilter& filter, uint8_t capsule, float rate) {
    const uint8_t index = capsule < 10 ? capsule : 0;
    const Cascade& cascade = chambers[index];
    for (uint32_t i = 0; i < filter.sections.size(); ++i)
        filter.sections[i] = i < cascade.count ? design_section_impl(cascade.sections[i], double(rate)) : Biquad{};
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
    e.heat_coef = 1.f - std::exp(-1.f / (1.4f * rate));
    e.level_coef = 1.f - std::exp(-1.f / (0.02f * rate));
    e.cell_decay = std::exp(-1.f / (1.4f * rate));
    e.vfac_fast_coef = 1.f - std::exp(-1.f / (0.0014f * rate));
    e.drive_env_coef = 1.f - std::exp(-1.f / (0.0007f * rate));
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

float step(CarbonElement& e, float x, float volts) {
    const float a = std::min(std::fabs(volts), float(carbon::max_volts));
    e.heat += (a * a / std::max(e.resistance, 1.f) - e.heat) * e.heat_coef;

    const float s = carbon::voltage_factor(a);
    e.vfac_slow += (s - e.vfac_slow) * e.heat_coef;
    e.vfac_fast += (s - e.vfac_fast) * e.vfac_fast_coef;

    e.level += (x * x - e.level) * e.level_coef;
    const float rms = std::sqrt(std::max(e.level, 0.f));

    const float v = e.curve.empty() ? default_exponent(rms) * e.curve_scale + 0.43f : table_exponent(e.curve, rms);

    const float heating = carbon::heating_factor(e.heat);
    const float m = std::min(rms * 1.4142135f, 1.f);

    float sum = 0.f;
    for (int j = 0; j < 16; ++j) {
        const float w = (float(j) + 0.5f) / 16.f;
        float c = e.cells[j] * e.cell_decay;
        if (std::fabs(c) < 1e-20f) c = 0.f;
        c = std::min(std::max(c, x - w), x + w);
        e.cells[j] = c;
        sum += c;
    }

    float y = (m * -0.5f * x + sum / 16.f) * 0.85f + x;
    if (e.saturation > 0.f) y = std::tanh(y / e.saturation) * e.saturation;
    y = y / heating;
    y = std::max(y, -0.95f);

    if (heating != e.heating_memo) {
        e.heating_memo = heating;
        e.heating_power = carbon::heating_power(heating);
    }
    float r = e.heating_power * std::pow(std::fabs(y + 1.f), -v) * e.r0 * e.vfac_fast * e.vfac_slow;
    if (e.dyn_amount > 0.f) {
        e.drive_env += (std::fabs(x) - e.drive_env) * e.drive_env_coef;
        const float q = e.drive_env / e.dyn_norm;
        r *= e.dyn_amount * e.dyn_scale * std::pow(q, 1.6f) / (std::pow(q, 1.1f) + 1.f) + 1.f;
    }

    // A drive so large that its square or the cells overflow would leave infinities that
    // turn into NaN on the next sample and stay; such a state starts again from silence.
    if (!std::isfinite(e.level + sum + e.drive_env + r)) {
        e.level = 0.f;
        e.cells.fill(0.f);
        e.drive_env = 0.f;
        if (!std::isfinite(r)) r = e.r0;
    }
    e.resistance = std::clamp(r, element_min_ohms, element_max_ohms);
    e.voltage = a;
    return e.resistance;
}

}  // namespace qor::dsp
