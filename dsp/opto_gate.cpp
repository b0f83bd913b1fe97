/*
 * Turns detector volts into a gate gain, one host sample per call of process: the detector circuit
 * drives the driver circuit, whose lamp node gives a current, and the resulting light reaches the
 * photocell through two lags and sets the divider's gain. Settings reach the circuits at once as
 * control resistances, while the closed depth glides through a separate series resistance. The
 * state carried between samples sits in OptoGate. new_opto_gate must come first, since the other
 * operations rely on its circuits and rate-dependent coefficients.
 */
#include "dsp/opto_gate.h"

#include <algorithm>
#include <cmath>

#include "circuit/portable/portable_math.h"
#include "circuit/riesic/compiled_plan.h"
#include "dsp/gate_circuit.h"
#include "dsp/gate_plan_programs.h"

namespace qor::dsp {

namespace {

constexpr double full_light_current = 0.055;  // A
constexpr double light_exponent = 3.4;
constexpr double filament_tau = 0.02147;      // s
constexpr double cell_rise_tau = 0.03766;     // s, light rising
constexpr double cell_fall_tau = 0.02147;     // s
constexpr double closed_depth_db = 60.0;      // "step" above 20
constexpr double depth_ramp_seconds = 0.03;   // as the smoothed parameters

// The eliminations the two circuits use most, compiled ahead (same arithmetic as their
// replay; the others are replayed).
namespace programs = gate_plan_programs;
constexpr auto detector_kernels =
    riesic::compiled_plans<programs::detector, programs::detector_unknowns, programs::detector_count>();
constexpr auto driver_kernels =
    riesic::compiled_plans<programs::driver, programs::driver_unknowns, programs::driver_count>();

void apply_controls(OptoGate& g, const GateConfig& config) {
    const GateControls c = gate_controls(config);
    g.detector.control[0] = c.input;
    g.detector.control[1] = c.weighting;
    g.detector.control[2] = c.upper;
    g.detector.control[3] = c.lower;
    g.driver.control[4] = c.timing_1;
    g.driver.control[5] = c.timing_2;
}

// The depth jumps to its setting (creation and reset).
void snap_depth(OptoGate& g, const GateConfig& config) {
    const GateControls c = gate_controls(config);
    g.depth_db = g.depth_target_db = c.depth_db;
    g.depth_increment = 0.0;
    g.depth_steps_left = 0;
    g.r_step = c.r_step;
}

// Lamp current from the driver, then the light: with `start` filament and cell jump to the
// light target, otherwise they follow it with their lags.
void update_lamp(OptoGate& g, bool start) {
    // Below lamp_supply the current is held at 0, which also keeps the base of the fractional
    // power non-negative. Half of full_light_current gives 0.5^3.4, about 0.095 of full light.
    g.lamp_current = std::max(0.0, (voltage(g.driver, driver_lamp) - lamp_supply) / lamp_resistance);
    const double light = portable::pow(std::min(g.lamp_current / full_light_current, 1.0), light_exponent);
    if (start) {
        g.filament = g.cell = light;
        return;
    }
    // The filament moves first, so the cell chases its new value and picks the rising or falling
    // lag from it.
    g.filament += g.filament_coef * (light - g.filament);
    g.cell += (g.filament > g.cell ? g.cell_rise_coef : g.cell_fall_coef) * (g.filament - g.cell);
}

// Controls, operating points of both circuits (the driver's input is 0 V, as is the
// detector's output behind its coupling capacitor), then the lamp settled to them.
void settle(OptoGate& g, const GateConfig& config) {
    // The controls must be in place before dc_init, because the operating points depend on them;
    // the lamp comes last because it reads the driver's solved voltage.
    apply_controls(g, config);
    snap_depth(g, config);
    riesic::dc_init(g.detector);
    riesic::dc_init(g.driver);
    update_lamp(g, true);
}

}  // namespace

GateControls gate_controls(const GateConfig& config) {
    GateControls c;
    c.input = std::max(config.aux_1, 1.0);
    c.weighting = config.weighted == 1 ? 1e12 : 0.001;
    const double t = std::clamp(config.threshold, -50.0, -10.0);
    // A threshold of -40 gives 10000 x 10^-0.5, so 3162 ohms below and 6838 above. At -50 the
    // lower part takes all 10000 and the upper one rests on its floor of 0.001.
    c.lower = 10000.0 * portable::pow(10.0, -(t + 50.0) / 20.0);
    c.upper = std::max(10000.0 - c.lower, 0.001);
    const double p = std::clamp(config.aux_2, 0.0, 1.0);
    // The two timing parts share 1000 ohms: p = 0 gives 1000 and the 0.001 floor, p = 1 the
    // reverse.
    c.timing_1 = std::max((1.0 - p) * 1000.0, 0.001);
    c.timing_2 = std::max(p * 1000.0, 0.001);
    c.depth_db = config.finite == 1 ? std::clamp(config.step, 0.0, 20.0) : closed_depth_db;
    c.r_step = depth_resistance(c.depth_db);
    return c;
}

// 20 dB gives (10 - 1) x 10000 = 90 kilohms, so a dark cell leaves a gain of about 0.1; 0 dB lands
// on the floor.
double depth_resistance(double depth_db) { return std::max((portable::pow(10.0, depth_db / 20.0) - 1.0) * 10000.0, 0.001); }

OptoGate new_opto_gate(double sample_rate, const GateConfig& config) {
    const double rate = std::isfinite(sample_rate) && sample_rate > 0.0 ? sample_rate : 48000.0;
    OptoGate g;
    g.detector = riesic::new_transient_circuit(detector_netlist(), detector_node_count, rate);
    g.driver = riesic::new_transient_circuit(driver_netlist(), driver_node_count, rate);
    // Must follow the two assignments above, which replace the whole circuits along with their
    // plans.
    riesic::set_plan_kernels(g.detector.folded.plans, detector_kernels);
    riesic::set_plan_kernels(g.driver.folded.plans, driver_kernels);
    g.h = 1.0 / rate;
    // The exponential form keeps the coefficients between 0 and 1 at any positive rate, so the
    // lags cannot overshoot.
    g.filament_coef = 1.0 - portable::exp(-g.h / filament_tau);
    g.cell_rise_coef = 1.0 - portable::exp(-g.h / cell_rise_tau);
    g.cell_fall_coef = 1.0 - portable::exp(-g.h / cell_fall_tau);
    const double steps = std::round(rate * depth_ramp_seconds);
    // The range is tested before the cast, as converting a double too large for int32_t is
    // undefined. 48 kHz gives 1440 steps; a count of 0 makes set_config jump.
    g.depth_ramp_steps = steps < 1.0 ? 0 : steps < 2147483647.0 ? int32_t(steps) : 2147483647;
    settle(g, config);
    return g;
}

void set_config(OptoGate& g, const GateConfig& config) {
    apply_controls(g, config);
    const double target = gate_controls(config).depth_db;
    // Repeating the same setting every block must not restart a glide that is under way.
    if (target == g.depth_target_db) return;
    g.depth_target_db = target;
    if (g.depth_ramp_steps <= 0) {
        g.depth_db = target;
        g.depth_steps_left = 0;
        g.r_step = depth_resistance(target);
        return;
    }
    // Starts from the present depth, so a change in mid-glide continues without a jump and takes a
    // full ramp again. From 20 to 10 dB in 1440 steps is about -0.0069 dB per sample.
    g.depth_increment = (target - g.depth_db) / double(g.depth_ramp_steps);
    g.depth_steps_left = g.depth_ramp_steps;
}

void reset(OptoGate& g, const GateConfig& config) {
    riesic::reset(g.detector);
    riesic::reset(g.driver);
    g.lamp_current = 0.0;
    g.filament = g.cell = 0.0;
    // settle leaves these two alone; the next process derives both from the settled cell.
    g.r_cell = 1e9;
    g.gain = 1.0;
    settle(g, config);
}

double process(OptoGate& g, double detector_volts) {
    riesic::step(g.detector, detector_volts);
    riesic::step(g.driver, voltage(g.detector, detector_output));
    update_lamp(g, false);
    if (g.depth_steps_left > 0) {
        // The last step assigns the target itself, so rounding summed over the ramp does not
        // remain in the depth.
        g.depth_db = --g.depth_steps_left == 0 ? g.depth_target_db : g.depth_db + g.depth_increment;
        g.r_step = depth_resistance(g.depth_db);
    }
    // Full light gives about 100 ohms; the 1e-9 term bounds a dark cell at 1e9 ohms instead of
    // dividing by zero.
    g.r_cell = 1.0 / (g.cell / 100.0 + 1e-9);
    g.gain = divider_gain(g.r_step, g.r_cell);
    return g.gain;
}

}  // namespace qor::dsp
