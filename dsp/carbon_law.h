// The carbon element's law. An element of nominal resistance r0, heated by a power P (W)
// and with a voltage V across it, settles at
//
//   R = r0 |H'|^-0.43 / D(V),   H' = 1 + 0.94 P   (the heating factor),
//   D(V) = atan(u) / u x (-5.65) + 6.65,   u = max(|V|, 1e-6) / 7.12,
//
// D rising from 1 at 0 V toward 6.65.
//
// The sample-by-sample element (dsp/chamber.h) applies the same two factors to its
// smoothed heat and to the voltage of the previous sample in single precision; the
// operating-point procedures (dsp/preamp.h) and the capsule calibration solve it at rest in
// double precision. Both take the factors from here.
#pragma once

#include <algorithm>
#include <cmath>

#include "circuit/portable/portable_math.h"

namespace qor::dsp::carbon {

constexpr double heating_coefficient = 0.94;  // 1/W
constexpr double heating_exponent = -0.43;
constexpr double divisor_voltage = 7.12;      // V, the knee of D(V)
constexpr double divisor_span = 5.65;         // D(0) = 6.65 - 5.65 = 1
constexpr double divisor_limit = 6.65;        // D for large V
constexpr double min_volts = 1e-6;            // keeps u / u finite at 0 V
constexpr double max_volts = 10.0;            // the voltage an element is taken to see at most

// H' = 1 + 0.94 P.
template <class T>
constexpr T heating_factor(T power) {
    return T(heating_coefficient) * power + T(1);
}
// |H'|^-0.43, the share of r0 the heat leaves.
template <class T>
T heating_power(T heating) {
    return portable::pow(std::fabs(heating), T(heating_exponent));
}
// |H'|^-0.43 for a power P.
template <class T>
T heating_share(T power) {
    return heating_power(heating_factor(power));
}

// D(V).
template <class T>
T voltage_divisor(T volts) {
    const T u = std::max(std::fabs(volts), T(min_volts)) / T(divisor_voltage);
    return portable::atan(u) / u * -T(divisor_span) + T(divisor_limit);
}
// D(V)^-1/2: the element follows it twice, once slowly and once fast, and multiplies both.
template <class T>
T voltage_factor(T volts) {
    return std::sqrt(T(1) / voltage_divisor(volts));
}

// R at rest.
inline double rest_resistance(double r0, double power, double volts) {
    return r0 * heating_share(power) / voltage_divisor(volts);
}
// The r0 that makes the element rest at `ohms` with `volts` across it.
inline double calibrated_r0(double ohms, double volts) {
    return ohms / (heating_share(volts * volts / ohms) * (1.0 / voltage_divisor(volts)));
}

}  // namespace qor::dsp::carbon
