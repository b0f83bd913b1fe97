// Capsule side of the microphone channel: the capsule table, the acoustic chamber
// filter of each capsule and the carbon element whose resistance follows the drive,
// its own heating and the voltage across it.
//
// Everything here is single precision and allocation-free; it belongs to the thread that
// owns the MicCircuit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace qor::dsp {

struct MicCircuitConfig;

// One point of an exponent curve over the rms drive.
struct CurvePoint {
    float level, exponent;
};

// Element settings of one capsule (its record with the calibration applied).
struct CapsuleParameters {
    float r0 = 100.f;                   // nominal resistance of element 1, ohms
    float r0_second = 103.f;            // element 2 (push-pull only): r0 x (1 + imbalance)
    float drive_scale = 0.2f;
    float curve_scale = 1.f;            // k of the default curve; 0 is a constant exponent 0.43
    std::span<const CurvePoint> curve;  // empty: default curve
    float dyn_amount = 0.f;
    float saturation = 0.f;
    bool push_pull = false;
};

// Element settings of config.capsule's record (dsp/models.h; indices outside the list read
// as 0), with the calibrated rows' r0 worked out for the configured distance and angle.
CapsuleParameters capsule_parameters(const MicCircuitConfig& config);

// ---- Chamber filter ------------------------------------------------------------------

// Transposed direct form II; pass-through by default.
struct Biquad {
    float b0 = 1.f, b1 = 0.f, b2 = 0.f, a1 = 0.f, a2 = 0.f;
    float s1 = 0.f, s2 = 0.f;
};

inline float step(Biquad& q, float x) {
    const float y = q.b0 * x + q.s1;
    q.s1 = q.b1 * x - q.a1 * y + q.s2;
    q.s2 = q.b2 * x - q.a2 * y;
    return y;
}

constexpr uint32_t max_chamber_sections = 6;

struct ChamberFilter {
    std::array<Biquad, max_chamber_sections> sections{};
    float gain = 1.f;  // normalises the cascade to unity at 1 kHz
};

// Designs the capsule's cascade for rate r (every frequency limited to 0.45 r), measures
// and normalises its 1 kHz gain, and leaves the states cleared.
void design_chamber(ChamberFilter& filter, uint8_t capsule, float rate);
void clear(ChamberFilter& filter);
// |H| of the cascade (without the normalisation gain) at freq Hz for rate r.
double cascade_magnitude(const ChamberFilter& filter, double freq, double rate);

// One section of a capsule's cascade as the table gives it, and its design for rate r
// (frequency limited to 0.45 r).
enum class SectionKind : uint8_t { low_shelf, high_shelf, peak, low_pass, high_pass, high_pass_1 };
struct SectionShape {
    SectionKind kind;
    double freq;   // Hz
    double two_q;  // sin(w0) / alpha (second-order sections other than shelves)
    double amp;    // cookbook amplitude A (shelves and peaks)
};
Biquad design_section(const SectionShape& shape, double rate);
// Section `index` of a capsule's cascade; nothing past the end of its list.
std::optional<SectionShape> chamber_section(uint8_t capsule, uint32_t index);

// Cascade times the normalisation gain. A non-finite result (an overflowing input)
// restarts the states and gives 0, so nothing sticks.
// The cascade's output y normalised; a non-finite one clears the states and gives 0.
inline float chamber_output(ChamberFilter& filter, float y) {
    y *= filter.gain;
    if (!(y - y == 0.f)) {
        clear(filter);
        return 0.f;
    }
    return y;
}

inline float step(ChamberFilter& filter, float x) {
    float y = x;
    for (Biquad& q : filter.sections) y = step(q, y);
    return chamber_output(filter, y);
}

// The steps of two distinct filters, section by section in turn.
inline std::array<float, 2> step_pair(ChamberFilter& a, ChamberFilter& b, float x_a, float x_b) {
    float y_a = x_a, y_b = x_b;
    for (uint32_t k = 0; k < max_chamber_sections; ++k) {
        y_a = step(a.sections[k], y_a);
        y_b = step(b.sections[k], y_b);
    }
    return {chamber_output(a, y_a), chamber_output(b, y_b)};
}

// ---- Carbon element ------------------------------------------------------------------

struct CarbonElement {
    std::array<float, 16> cells{};      // play operators of the granule hysteresis
    std::span<const CurvePoint> curve;  // empty: default curve
    float rate = 48000.f;
    float heat = 0.f;                   // smoothed electrical power, W
    float heat_coef = 0.f;              // 1.4 s
    float level = 0.f;                  // smoothed square of the drive
    float level_coef = 0.f;             // 20 ms
    float cell_decay = 1.f;             // 1.4 s
    float resistance = 100.f;           // ohms, 5 ... 5000
    float voltage = 0.f;                // |V| of the last step, at most 10
    float vfac_slow = 1.f, vfac_fast = 1.f;
    float vfac_fast_coef = 0.f;         // 1.4 ms
    float r0 = 100.f;
    float dyn_amount = 0.f;
    float dyn_scale = 0.02f;
    float dyn_norm = 0.1f;
    float saturation = 0.f;             // 0: none
    float drive_env = 0.f;
    float drive_env_coef = 0.f;         // 0.7 ms
    float curve_scale = 1.f;
    // |H'|^-0.43 for the heating factor it was last worked out for; the heat moves so
    // slowly that the factor is mostly unchanged from one sample to the next.
    float heating_memo = -1.f;
    float heating_power = 1.f;
};

constexpr float element_min_ohms = 5.f;
constexpr float element_max_ohms = 5000.f;

// Time constants for rate r.
void set_rate(CarbonElement& element, float rate);
// Heat, level, cells and drive envelope to 0, resistance r0, voltage 0, voltage factors 1.
void clear_state(CarbonElement& element);
// Element state of a settled operating point: R ohms with `volts` across it, silent.
void set_operating_point(CarbonElement& element, float ohms, float volts);

// One sample: drive x, `volts` across the element in the previous sample. Returns the
// resistance in ohms, always within 5 ... 5000.
float step(CarbonElement& element, float x, float volts);
// The steps of two distinct elements (drives x, voltages volts), with the results step gives
// each; their arithmetic interleaved so that the two chains of dependent operations overlap.
std::array<float, 2> step_pair(CarbonElement& a, CarbonElement& b, std::array<float, 2> x,
                               std::array<float, 2> volts);

}  // namespace qor::dsp
