// Linear parameter smoother: a fixed number of equal steps from the value at the
// moment the target changed to the target. Owned and stepped by the audio thread only.
#pragma once

#include <cmath>
#include <cstdint>

namespace qor {

struct LinearSmoother {
    float current = 0.f;
    float target = 0.f;
    float step = 0.f;
    int32_t steps_left = 0;
    int32_t steps_per_change = 0;  // round(rate x time); 0 jumps straight to the target
};

// Steps per change for a ramp of `seconds` at `sample_rate` (the activation rate).
inline void set_ramp_time(LinearSmoother& s, double sample_rate, double seconds) {
    double steps = std::round(sample_rate * seconds);
    s.steps_per_change = steps > 0 ? (steps < 2147483647.0 ? int32_t(steps) : 2147483647) : 0;
}

// Current and target become `value`; nothing left to ramp (activation, reset).
inline void jump_to(LinearSmoother& s, float value) {
    s.current = s.target = value;
    s.step = 0.f;
    s.steps_left = 0;
}

// Starts a new ramp from the current value when the target really changes.
inline void set_target(LinearSmoother& s, float target) {
    if (target == s.target) return;
    s.target = target;
    if (s.steps_per_change <= 0) {
        jump_to(s, target);
        return;
    }
    s.step = (target - s.current) / float(s.steps_per_change);
    s.steps_left = s.steps_per_change;
}

// Advances one sample and returns the new value; the last step lands exactly on the target.
inline float next(LinearSmoother& s) {
    if (s.steps_left > 0) {
        s.current = --s.steps_left == 0 ? s.target : s.current + s.step;
    }
    return s.current;
}

}  // namespace qor
