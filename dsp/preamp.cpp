/*
 * Advances the feed network and one-transistor preamp by one time step, treating each capacitor as
 * a conductance C / h beside a current source that carries its previous voltage. network_values
 * forms the numbers, one of two solvers iterates on them, and accept_or_halve either stores the
 * result or retries in smaller steps. The node voltages and three capacitor voltages in
 * PreampCircuit link one step to the next, so the feed, trim and supply must be set before
 * solving. The last two functions find resting element resistances without the circuit.
 */
#include "dsp/preamp.h"

#include <algorithm>
#include <cmath>

#include "dsp/carbon_law.h"
#include "dsp/models.h"

namespace qor::dsp {

namespace {

// Parts of the netlist.
constexpr double supply_capacitor = 100e-6;  // F
constexpr double coupling_capacitor = 1e-6;  // F
constexpr double feedback_resistor = 82e3;   // ohms
constexpr double rail_resistor = 560.0;      // ohms
constexpr double rail_capacitor = 1e-6;      // F
constexpr double emitter_resistor = 560.0;   // ohms
constexpr double base_leak = 1e-9;           // S
constexpr double transistor_is = 3.5e-14;    // A
constexpr double transistor_beta_f = 300.0;
constexpr double transistor_beta_r = 5.0;
constexpr double max_collector_load = 4700.0;  // ohms, at trim 1
constexpr double min_collector_load = 100.0;   // ohms
constexpr double min_drive_resistance = 1.0;   // ohms

// 250 steps of 5 ms simulate 1.25 s, about fifteen times the 82 ms product of the feedback
// resistor and the coupling capacitor.
constexpr double settle_step = 0.005;        // s
constexpr uint32_t settle_steps = 250;

}  // namespace

// An index outside the list gives the supply of entry 0, through feed_model.
FeedSupply feed_supply(uint8_t feed) {
    const FeedModel& model = feed_model(feed);
    return {model.v_feed, model.r_feed};
}

// Sizes the element list and workspace once, so that later steps can write in place. Feed, trim,
// supply and step size are left to the caller.
PreampCircuit make_preamp() {
    PreampCircuit p;
    p.circuit.node_count = preamp_nodes;
    p.circuit.elements.resize(preamp_elements);
    p.workspace = mna::make_workspace(preamp_nodes);
    return p;
}

// Trim 0.5 gives 2350 ohms; below a trim of about 0.021 the load stays at 100 ohms.
double collector_load_ohms(double trim) {
    return std::max(std::clamp(trim, 0.0, 1.0) * max_collector_load, min_collector_load);
}

namespace {

// The netlist's values that follow only the step and the settings, worked out again only
// when one of those changed.
const NetlistConstants& netlist_constants(PreampCircuit& p, double h) {
    NetlistConstants& k = p.constants;
    // Any setting used in the block below must also be compared and stored here, or a change to it
    // would leave stale values. The step is part of the key, so a halved retry recomputes the
    // constants, and so does the return to the full step.
    if (k.h != h || k.trim != p.trim || k.v_feed != p.feed.v_feed || k.r_feed != p.feed.r_feed ||
        k.supply != p.supply) {
        k.h = h;
        k.trim = p.trim;
        k.v_feed = p.feed.v_feed;
        k.r_feed = p.feed.r_feed;
        k.supply = p.supply;
        k.supply_source = p.feed.v_feed / feed_source_ohms;
        // The conductance grows as the step shrinks: 100 uF gives 4.8 S at 48 kHz but only 0.02 S
        // at the 5 ms settling step.
        k.g_supply_cap = supply_capacitor / h;
        k.g_feed = 1.0 / p.feed.r_feed;
        k.g_coupling_cap = coupling_capacitor / h;
        k.g_load = 1.0 / collector_load_ohms(p.trim);
        // The supply behind its resistor is entered as a current beside a conductance, which saves
        // a node: 13 V behind 560 ohms becomes 23.2 mA.
        k.rail_source = p.supply / rail_resistor;
        k.g_rail_cap = rail_capacitor / h;
    }
    return k;
}

}  // namespace

// Reads the stored capacitor voltages, so the values hold for one step only and must be formed
// again after each accepted one, half steps included.
PreampNetwork network_values(PreampCircuit& p, const PreampDrive& drive, double h) {
    const NetlistConstants& k = netlist_constants(p, h);
    PreampNetwork n;
    n.g_supply = 1.0 / feed_source_ohms;
    n.i_supply = k.supply_source;
    n.g_supply_cap = k.g_supply_cap;
    // The capacitor current is C / h times the change in voltage over the step; this source is the
    // part due to the old voltage.
    n.i_supply_cap = k.g_supply_cap * p.u_supply;
    if (drive.kind == PreampDrive::element) {
        n.g_feed = k.g_feed;
        // For an element drive, a is its resistance in ohms, and the floor keeps the conductance
        // finite when it nears zero.
        n.g_drive = 1.0 / std::max(drive.a, min_drive_resistance);
    } else {
        // The other kind of drive is a volts behind b ohms, entered as a / b amperes beside 1 / b.
        // The element node then has no link to the supply node.
        const double b = std::max(drive.b, min_drive_resistance);
        n.g_drive = 1.0 / b;
        n.i_drive = drive.a / b;
    }
    n.g_coupling = k.g_coupling_cap;
    n.i_coupling = k.g_coupling_cap * p.u_coupling;
    n.g_feedback = 1.0 / feedback_resistor;
    n.is = transistor_is;
    n.beta_f = transistor_beta_f;
    n.beta_r = transistor_beta_r;
    n.g_load = k.g_load;
    n.g_rail = 1.0 / rail_resistor;
    n.i_rail = k.rail_source;
    n.g_rail_cap = k.g_rail_cap;
    n.i_rail_cap = k.g_rail_cap * p.u_rail;
    n.g_emitter = 1.0 / emitter_resistor;
    n.g_base = base_leak;
    return n;
}

// Writes the circuit for the general solver, used when workspace.reference is set. The numbers
// come from network_values, as they do for the other solver, so a changed part value belongs there
// and not here.
void build_netlist(PreampCircuit& p, const PreampDrive& drive, double h) {
    using mna::Conductance;
    using mna::CurrentSource;
    using namespace preamp_node;
    namespace part = preamp_part;
    const PreampNetwork n = network_values(p, drive, h);
    std::vector<mna::NodalElement>& e = p.circuit.elements;
    // Same elements for either drive; written in place, so the list keeps its storage.
    if (e.size() != preamp_elements) e.resize(preamp_elements);
    e[part::supply_source_g] = Conductance{supply, 0, n.g_supply};
    e[part::supply_source_i] = CurrentSource{supply, 0, n.i_supply};
    e[part::supply_cap_g] = Conductance{supply, 0, n.g_supply_cap};
    e[part::supply_cap_i] = CurrentSource{supply, 0, n.i_supply_cap};
    if (drive.kind == PreampDrive::element) {
        e[part::drive_g] = Conductance{supply, element, n.g_feed};
        e[part::drive_other] = Conductance{element, 0, n.g_drive};
    } else {
        e[part::drive_g] = Conductance{element, 0, n.g_drive};
        e[part::drive_other] = CurrentSource{element, 0, n.i_drive};
    }
    e[part::coupling_cap_g] = Conductance{element, base, n.g_coupling};
    // The source runs from base to element, matching u_coupling, which is stored as element minus
    // base; both signs must change together.
    e[part::coupling_cap_i] = CurrentSource{element, base, n.i_coupling};
    e[part::feedback] = Conductance{collector, base, n.g_feedback};
    e[part::transistor] = mna::Bjt{true, collector, base, emitter, n.is, n.beta_f, n.beta_r};
    e[part::collector_load] = Conductance{rail, collector, n.g_load};
    e[part::rail_source_g] = Conductance{rail, 0, n.g_rail};
    e[part::rail_source_i] = CurrentSource{rail, 0, n.i_rail};
    e[part::rail_cap_g] = Conductance{rail, 0, n.g_rail_cap};
    e[part::rail_cap_i] = CurrentSource{rail, 0, n.i_rail_cap};
    e[part::emitter_resistor] = Conductance{emitter, 0, n.g_emitter};
    e[part::base_leak] = Conductance{base, 0, n.g_base};
}

namespace {

// The end of a step that was tried once: accepted, or on failure retried as two half steps
// while depth < 4.
bool accept_or_halve(PreampCircuit& p, const PreampDrive& drive, double h, uint32_t depth, bool converged) {
    if (converged) {
        // State is replaced only after convergence, so a failed try leaves the old node and
        // capacitor voltages for its retry to start from.
        p.x = p.x_next;
        p.u_supply = node_voltage(p, preamp_node::supply);
        p.u_coupling = node_voltage(p, preamp_node::element) - node_voltage(p, preamp_node::base);
        p.u_rail = node_voltage(p, preamp_node::rail);
        return true;
    }
    if (depth >= preamp_max_depth) return false;
    // The second half starts from the state the first one stored, and so runs only if that was
    // accepted. The halves may split again, down to a sixteenth of the step with a limit of 4,
    // while the drive stays constant.
    return solve(p, drive, h * 0.5, depth + 1) && solve(p, drive, h * 0.5, depth + 1);
}

}  // namespace

bool solve(PreampCircuit& p, const PreampDrive& drive, double h, uint32_t depth) {
    bool converged;
    if (p.workspace.reference) {
        build_netlist(p, drive, h);
        converged = bool(mna::solve_sample(p.circuit, p.x, preamp_max_iterations, p.workspace, p.x_next));
    } else {
        converged = solve_network(network_values(p, drive, h), p.factors, p.x, preamp_max_iterations, p.workspace,
                                  p.x_next);
    }
    return accept_or_halve(p, drive, h, depth, converged);
}

std::array<bool, 2> solve_pair(PreampCircuit& a, const PreampDrive& drive_a, PreampCircuit& b,
                               const PreampDrive& drive_b) {
    // The reference solver has no paired form, so one circuit using it sends both through solve.
    if (a.workspace.reference || b.workspace.reference) return {solve(a, drive_a, a.h, 0), solve(b, drive_b, b.h, 0)};
    const PreampNetwork network_a = network_values(a, drive_a, a.h), network_b = network_values(b, drive_b, b.h);
    const std::array<bool, 2> converged =
        solve_network_pair({network_a, a.factors, a.x, a.workspace, a.x_next},
                           {network_b, b.factors, b.x, b.workspace, b.x_next}, preamp_max_iterations);
    // Each circuit is accepted or retried by itself, so a failure in one channel does not make the
    // other repeat its step.
    return {accept_or_halve(a, drive_a, a.h, 0, converged[0]), accept_or_halve(b, drive_b, b.h, 0, converged[1])};
}

void settle(PreampCircuit& p, const PreampDrive& drive) {
    p.x.fill(0.0);
    p.u_supply = p.u_coupling = p.u_rail = 0.0;
    // Passing the maximum depth rules out halving: the first failure ends the loop and keeps the
    // last accepted state. What carries over to audio steps is voltages, which do not depend on
    // the step size used here.
    for (uint32_t i = 0; i < settle_steps; ++i)
        if (!solve(p, drive, settle_step, preamp_max_depth)) break;
}

double relax_element(double r0, const FeedSupply& feed) {
    const double r_s = feed.r_s();
    double r = r0;
    for (int i = 0; i < 60; ++i) {
        // The feed and element form a divider: when r equals r_s, half of v_feed falls across the
        // element, unless the cap is lower.
        const double v = std::min(feed.v_feed * r / (r_s + r), carbon::max_volts);
        const double power = v * v / std::max(r, 1.0);
        const double target = carbon::rest_resistance(r0, power, v);
        // Resistance and voltage depend on each other, so r moves only half way to its target in
        // each pass, which damps swings between the two. The pass count is fixed, with no
        // convergence test.
        r += 0.5 * (target - r);
    }
    return r;
}

double fixed_point_at(double r0, double ohms, double volts) {
    // The voltage is held fixed here, so its divisor is constant and only heating needs iterating.
    // 107 ohms at 4.28 V starts from 0.171 W. The result matches ohms only if r0 is the nominal
    // resistance that rests at that point.
    const double scale = r0 / carbon::voltage_divisor(volts);
    double r = ohms;
    for (int i = 0; i < 50; ++i) r = scale * carbon::heating_share(volts * volts / std::max(r, 1.0));
    return r;
}

}  // namespace qor::dsp
