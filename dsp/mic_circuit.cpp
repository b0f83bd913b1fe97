#include "dsp/mic_circuit.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "circuit/portable/portable_math.h"
#include "dsp/carbon_law.h"

namespace qor::dsp {

namespace {

float clamped_imbalance(const MicCircuit& c) { return std::clamp(c.config.imbalance, 0.f, 1.f); }

// Silent steps per look for rest (the last two of them are compared).
constexpr uint32_t rest_watch_period = 64;

// One step at the circuit rate (process without the rest check).
float step_sample(MicCircuit& c, float x);

// What a step hands its preamp solve: the drive, and the drive to settle on after too
// many failures in a row.
struct StepDrives {
    PreampDrive solve, settle;
};

// A step in two parts around its preamp solve: glides, chamber and carbon element; then
// the failure count, output high-pass and scale.
StepDrives step_to_solve(MicCircuit& c, float x);
std::array<StepDrives, 2> steps_to_solve(MicCircuit& a, MicCircuit& b, float x_a, float x_b);
float step_from_solve(MicCircuit& c, const StepDrives& drives, bool converged);

// The parts of MicStepState and where they live, for state of either constness.
template <class State, class Circuit, class F>
void for_each_part(State& s, Circuit& c, F&& f) {
    auto& p = c.preamp;
    f(s.chamber, c.chamber);
    f(s.element_1, c.element_1);
    f(s.element_2, c.element_2);
    f(s.x, p.x);
    f(s.x_next, p.x_next);
    f(s.u_supply, p.u_supply);
    f(s.u_coupling, p.u_coupling);
    f(s.u_rail, p.u_rail);
    f(s.trim, p.trim);
    f(s.trim_glide, c.trim_glide);
    f(s.constants, p.constants);
    f(s.factors, p.factors);
    f(s.failures_total, p.failures_total);
    f(s.failures_in_row, p.failures_in_row);
    f(s.input_gain, c.input_gain);
    f(s.r0_glide, c.r0_glide);
    f(s.hp_v_prev, c.hp_v_prev);
    f(s.hp_y_prev, c.hp_y_prev);
}

// Copies and comparisons by bytes: memcpy keeps the padding too, so equal bytes mean equal
// states, NaNs included.
void save(MicStepState& s, const MicCircuit& c) {
    for_each_part(s, c, [](auto& saved, const auto& live) {
        static_assert(std::is_trivially_copyable_v<std::remove_cvref_t<decltype(live)>>);
        std::memcpy(&saved, &live, sizeof live);
    });
}

void restore(MicCircuit& c, const MicStepState& s) {
    for_each_part(s, c, [](const auto& saved, auto& live) { std::memcpy(&live, &saved, sizeof live); });
}

bool unchanged(const MicStepState& s, const MicCircuit& c) {
    bool same = true;
    for_each_part(s, c, [&](const auto& saved, const auto& live) {
        same = same && std::memcmp(&saved, &live, sizeof live) == 0;
    });
    return same;
}

// Leaves rest: after an odd number of skipped steps the true state is the one saved
// before the cycle's other step.
void leave_rest(MicCircuit& c) {
    if (c.at_rest && c.rest_phase != c.live_phase) restore(c, c.seen[c.live_phase ^ 1]);
    c.at_rest = false;
    c.silent_steps = 0;
}

// The parameter step of configure: capsule row, input target and preamp settings.
void apply_parameters(MicCircuit& c) {
    c.capsule = capsule_parameters(c.config);
    const CapsuleParameters& p = c.capsule;
    for (CarbonElement* e : {&c.element_1, &c.element_2}) {
        e->curve = p.curve;
        e->curve_scale = p.curve_scale;
        e->saturation = p.saturation;
    }
    c.element_1.dyn_amount = p.dyn_amount;
    c.element_2.dyn_amount = 0.f;
    c.element_2.r0 = p.r0_second;
    c.input_target = float(portable::pow(10.0, (double(c.config.spl) - 94.0) / 20.0));
    c.preamp.supply = c.config.preamp_supply;
    c.preamp.feed = feed_supply(c.config.feed);
}

void snap_glides(MicCircuit& c) {
    c.trim_glide = c.config.trim;
    c.input_gain = c.input_target;
    c.r0_glide = c.capsule.r0;
    c.element_1.r0 = c.r0_glide;
    c.preamp.trim = c.trim_glide;
}

// Glides toward the settings; each is skipped once it sits on its target.
void step_glides(MicCircuit& c) {
    const double trim = c.config.trim;
    if (c.trim_glide != trim) {
        c.trim_glide += (trim - c.trim_glide) * double(c.glide_coef);
        if (std::fabs(c.trim_glide - trim) < 0.0001) c.trim_glide = trim;
        c.preamp.trim = c.trim_glide;
    }
    if (c.input_gain != c.input_target) {
        c.input_gain += (c.input_target - c.input_gain) * c.glide_coef;
        if (std::fabs(c.input_gain / c.input_target - 1.f) < 0.0001f) c.input_gain = c.input_target;
    }
    const float r0 = c.capsule.r0;
    if (c.r0_glide != r0) {
        c.r0_glide += (r0 - c.r0_glide) * c.r0_coef;
        if (std::fabs(c.r0_glide - r0) < 0.001f) c.r0_glide = r0;
        c.element_1.r0 = c.r0_glide;
    }
}

// Element state at rest for one element in the feed: relaxation, then the fixed point at
// the voltage it gives. Returns {R, V}.
struct Rest {
    double ohms, volts;
};
Rest rest_in_feed(double r0, const FeedSupply& feed) {
    const double relaxed = relax_element(r0, feed);
    const double volts = std::min(std::fabs(feed.v_feed * relaxed / (feed.r_s() + relaxed)), carbon::max_volts);
    return {fixed_point_at(r0, relaxed, volts), volts};
}

}  // namespace

MicCircuitConfig make_mic_config(uint8_t capsule, uint8_t feed, double trim) {
    MicCircuitConfig config;
    config.capsule = capsule;
    config.feed = feed;
    config.trim = trim;
    return config;
}

MicCircuit build_mic_circuit(float host_rate, const MicCircuitConfig& config) {
    MicCircuit c;
    c.config = config;
    c.host_rate = host_rate;
    c.preamp = make_preamp();
    apply_parameters(c);
    set_rate(c, host_rate);
    return c;
}

MicCircuit build_mic_circuit_at(float host_rate, float circuit_rate, const MicCircuitConfig& config) {
    MicCircuit c;
    c.config = config;
    c.host_rate = host_rate;
    c.preamp = make_preamp();
    apply_parameters(c);
    set_rate(c, circuit_rate);
    return c;
}

void set_rate(MicCircuit& c, float rate) {
    leave_rest(c);
    c.circuit_rate = rate;
    design_chamber(c.chamber, c.config.capsule, rate);
    c.chamber_capsule = c.config.capsule;
    set_rate(c.element_1, rate);
    set_rate(c.element_2, rate);
    clear_state(c.element_1);
    clear_state(c.element_2);
    c.glide_coef = 1.f - portable::exp(-1.f / (0.03f * rate));
    c.r0_coef = 1.f - portable::exp(-1.f / (0.05f * rate));
    c.preamp.h = 1.0 / double(rate);
    // Below 62.8 Hz the formula would turn the high-pass into a growing recursion; it is
    // held at 0 there (a plain difference).
    c.hp_coef = std::max(1.f - 62.8318558f / rate, 0.f);
    reset(c);
}

void configure(MicCircuit& c, const MicCircuitConfig& config) {
    const bool model_changed = config.capsule != c.config.capsule || config.feed != c.config.feed;
    leave_rest(c);
    c.config = config;
    apply_parameters(c);
    if (c.chamber_capsule != c.config.capsule) {
        design_chamber(c.chamber, c.config.capsule, c.circuit_rate);
        c.chamber_capsule = c.config.capsule;
    }
    if (model_changed) reset(c);
}

void reset(MicCircuit& c) {
    leave_rest(c);
    snap_glides(c);
    clear(c.chamber);
    clear_state(c.element_1);
    clear_state(c.element_2);
    PreampCircuit& p = c.preamp;
    settle(p, element_drive(111.0));

    if (!c.capsule.push_pull) {
        const double r0 = c.element_1.r0;
        Rest rest = rest_in_feed(r0, p.feed);
        set_operating_point(c.element_1, float(rest.ohms), float(rest.volts));
        settle(p, element_drive(rest.ohms));
        const double v1 = std::min(std::fabs(node_voltage(p, preamp_node::element)), carbon::max_volts);
        const double ohms = fixed_point_at(r0, rest.ohms, v1);
        set_operating_point(c.element_1, float(ohms), float(v1));
        settle(p, element_drive(ohms));
    } else {
        const double r_s = p.feed.r_s();
        double volts[2];
        double ohms_sum = 0.0;
        CarbonElement* elements[2] = {&c.element_1, &c.element_2};
        for (int i = 0; i < 2; ++i) {
            const double ohms = relax_element(elements[i]->r0, p.feed);
            volts[i] = p.feed.v_feed * ohms / (r_s + ohms);
            set_operating_point(*elements[i], float(ohms), float(std::min(std::fabs(volts[i]), carbon::max_volts)));
            ohms_sum += ohms;
        }
        c.op_volts_1 = float(volts[0]);
        c.op_volts_2 = float(volts[1]);
        settle(p, external_drive(0.0, ohms_sum));
    }

    c.hp_v_prev = float(node_voltage(p, preamp_node::collector));
    c.hp_y_prev = 0.f;
    c.output_scale = float(1.0 / std::max(node_voltage(p, preamp_node::rail) - node_voltage(p, preamp_node::collector), 1.0));
    p.failures_in_row = 0;
}

namespace {

// Whether process(c, x) would be one plain step and nothing else (no rest to give back
// or to look for); if so, the silence count is moved on as process moves it.
bool begin_plain_step(MicCircuit& c, float x) {
    if (c.at_rest) return false;
    if (x != 0.f || !c.skip_at_rest || c.preamp.workspace.reference) {
        c.silent_steps = 0;
        return true;
    }
    if (c.silent_steps % rest_watch_period >= rest_watch_period - 2) return false;
    ++c.silent_steps;
    return true;
}

}  // namespace

std::array<float, 2> process_pair(MicCircuit& a, MicCircuit& b, float x_a, float x_b) {
    if (!std::isfinite(x_a)) x_a = 0.f;
    if (!std::isfinite(x_b)) x_b = 0.f;
    if (!begin_plain_step(a, x_a)) return {process(a, x_a), process(b, x_b)};
    if (!begin_plain_step(b, x_b)) return {step_sample(a, x_a), process(b, x_b)};
    const std::array<StepDrives, 2> drives = steps_to_solve(a, b, x_a, x_b);
    const StepDrives &drives_a = drives[0], &drives_b = drives[1];
    const std::array<bool, 2> converged = solve_pair(a.preamp, drives_a.solve, b.preamp, drives_b.solve);
    return {step_from_solve(a, drives_a, converged[0]), step_from_solve(b, drives_b, converged[1])};
}

float process(MicCircuit& c, float x) {
    // A NaN or infinity would stay in the filter and element states for good.
    if (!std::isfinite(x)) x = 0.f;
    // Rest: when the state after a zero-input step equals the state before the step ahead
    // of it, the two steps would repeat bit for bit as long as their inputs do; their
    // outputs and Newton counts are then given again in turn. Audio pays one comparison,
    // and the reference solve (with caches of its own) is never skipped.
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    if (c.at_rest) {
        const uint8_t k = c.rest_phase;
        if (bits == c.seen_input[k]) {
            c.preamp.workspace.iterations += c.seen_iterations[k];
            c.rest_phase = k ^ 1;
            return c.seen_output[k];
        }
        leave_rest(c);
    }
    if (x != 0.f || !c.skip_at_rest || c.preamp.workspace.reference) {
        c.silent_steps = 0;
        return step_sample(c, x);
    }
    // A rest, once reached, lasts; so only the last two steps of every rest_watch_period
    // silent steps are saved and compared, which keeps silence that never rests cheap.
    const uint32_t watched = c.silent_steps++ % rest_watch_period;
    if (watched < rest_watch_period - 2) return step_sample(c, x);
    const uint8_t k = uint8_t(watched - (rest_watch_period - 2));
    save(c.seen[k], c);
    const uint64_t iterations = c.preamp.workspace.iterations;
    const float y = step_sample(c, x);
    c.seen_input[k] = bits;
    c.seen_output[k] = y;
    c.seen_iterations[k] = c.preamp.workspace.iterations - iterations;
    if (k == 1 && unchanged(c.seen[0], c)) {
        c.at_rest = true;
        c.rest_phase = c.live_phase = 0;
    }
    return y;
}

namespace {

StepDrives step_to_solve(MicCircuit& c, float x) {
    step_glides(c);
    const float pascals = x * c.input_gain;
    const float drive = step(c.chamber, pascals) * c.capsule.drive_scale;

    PreampCircuit& p = c.preamp;
    if (!c.capsule.push_pull) {
        const float ohms = step(c.element_1, drive, float(node_voltage(p, preamp_node::element)));
        return {element_drive(ohms), element_drive(ohms)};
    }
    const float imbalance = clamped_imbalance(c);
    const float r1 = step(c.element_1, drive, c.op_volts_1);
    const float r2 = step(c.element_2, -(1.f - imbalance) * drive, c.op_volts_2);
    const double v_s = p.feed.v_feed, r_s = p.feed.r_s();
    const double v1 = v_s * r1 / (r_s + r1);
    const double v2 = v_s * r2 / (r_s + r2);
    const double sum = double(r1) + double(r2);
    return {external_drive((v1 - v2) - (double(c.op_volts_1) - double(c.op_volts_2)), sum), external_drive(0.0, sum)};
}

// step_to_solve for the two channels of a pair, with their chamber and element steps side
// by side when each has a single element.
std::array<StepDrives, 2> steps_to_solve(MicCircuit& a, MicCircuit& b, float x_a, float x_b) {
    if (a.capsule.push_pull || b.capsule.push_pull) return {step_to_solve(a, x_a), step_to_solve(b, x_b)};
    step_glides(a);
    step_glides(b);
    const std::array<float, 2> chamber = step_pair(a.chamber, b.chamber, x_a * a.input_gain, x_b * b.input_gain);
    const std::array<float, 2> ohms =
        step_pair(a.element_1, b.element_1, {chamber[0] * a.capsule.drive_scale, chamber[1] * b.capsule.drive_scale},
                  {float(node_voltage(a.preamp, preamp_node::element)), float(node_voltage(b.preamp, preamp_node::element))});
    return {StepDrives{element_drive(ohms[0]), element_drive(ohms[0])},
            StepDrives{element_drive(ohms[1]), element_drive(ohms[1])}};
}

float step_from_solve(MicCircuit& c, const StepDrives& drives, bool converged) {
    PreampCircuit& p = c.preamp;
    if (converged) {
        p.failures_in_row = 0;
    } else {
        ++p.failures_total;
        if (++p.failures_in_row > 15) {
            p.failures_in_row = 0;
            settle(p, drives.settle);
        }
    }

    const float v = float(node_voltage(p, preamp_node::collector));
    const float y = (v - c.hp_v_prev) + c.hp_coef * c.hp_y_prev;
    c.hp_v_prev = v;
    c.hp_y_prev = y;
    return y * c.output_scale;
}

float step_sample(MicCircuit& c, float x) {
    const StepDrives drives = step_to_solve(c, x);
    return step_from_solve(c, drives, solve(c.preamp, drives.solve, c.preamp.h, 0));
}

}  // namespace

}  // namespace qor::dsp
