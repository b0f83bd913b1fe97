// Supply network and one-transistor preamp of the microphone channel, solved as one
// nodal circuit per sample.
//
// The feed V_feed sits behind 50 ohms with 100 uF to ground (node supply) and reaches the
// top of the carbon element (node element) through R_feed; 1 uF couples the element into
// the base. The collector feeds back to the base through 82 k and hangs from the preamp
// rail (13 V through 560 ohms, 1 uF) on the trimmed load; the emitter has 560 ohms to
// ground.
//
// Each sample is solved on the netlist's values with the linear nodes eliminated
// (dsp/preamp_network.h); the element list is written for the plain reference solve only.
//
// make_preamp allocates; everything else reuses the element list and workspace and
// belongs to the thread that owns the MicCircuit.
#pragma once

#include <array>
#include <cstdint>

#include "circuit/mna/newton.h"
#include "dsp/preamp_network.h"

namespace qor::dsp {

constexpr double feed_source_ohms = 50.0;  // behind V_feed

// Source V_feed behind 50 ohms, then r_feed to the element.
struct FeedSupply {
    double v_feed;  // V
    double r_feed;  // ohms
    double r_s() const { return r_feed + feed_source_ohms; }  // equivalent source resistance
};

// Feed by index (dsp/models.h); indices outside the list read as 0.
FeedSupply feed_supply(uint8_t feed);

// How node 2 is driven in one solve.
struct PreampDrive {
    enum Kind : uint8_t { element, external };
    Kind kind = element;
    double a = 111.0;  // element: the element's resistance to ground; external: source voltage
    double b = 0.0;    // external: source resistance, ohms
};
inline PreampDrive element_drive(double ohms) { return {PreampDrive::element, ohms, 0.0}; }
inline PreampDrive external_drive(double volts, double ohms) { return {PreampDrive::external, volts, ohms}; }

// The netlist's nodes (0 is ground).
namespace preamp_node {
constexpr mna::Node supply = 1;     // V_feed's side of R_feed, 100 uF to ground
constexpr mna::Node element = 2;    // top of the carbon element
constexpr mna::Node base = 3;
constexpr mna::Node collector = 4;
constexpr mna::Node rail = 5;       // preamp rail behind 560 ohms
constexpr mna::Node emitter = 6;
}  // namespace preamp_node

// The netlist's places, in the order they are stamped. A capacitor is its backward-Euler
// companion: C / h in parallel with a source (C / h) u of its last voltage u.
namespace preamp_part {
enum : uint32_t {
    supply_source_g,      // 50 ohms behind V_feed ...
    supply_source_i,      // ... as its Norton source
    supply_cap_g,         // 100 uF, supply to ground
    supply_cap_i,
    drive_g,              // element drive: R_feed; external drive: the source's resistance
    drive_other,          // element drive: the element to ground; external: the source's current
    coupling_cap_g,       // 1 uF, element to base
    coupling_cap_i,
    feedback,             // 82 k, collector to base
    transistor,
    collector_load,       // trim x 4700 ohms, rail to collector
    rail_source_g,        // 560 ohms from the 13 V rail supply ...
    rail_source_i,        // ... as its Norton source
    rail_cap_g,           // 1 uF, rail to ground
    rail_cap_i,
    emitter_resistor,     // 560 ohms to ground
    base_leak,            // 1 nS, base to ground
    count,
};
}  // namespace preamp_part

constexpr uint32_t preamp_nodes = preamp_node::emitter;
constexpr uint32_t preamp_elements = preamp_part::count;
constexpr uint32_t preamp_max_iterations = 60;
constexpr uint32_t preamp_max_depth = 4;  // halvings of the step after a failed solve

// Netlist values that depend only on the step and the settings, with the inputs they were
// worked out for (h 0: not yet).
struct NetlistConstants {
    double h = 0.0, trim = 0.0, v_feed = 0.0, r_feed = 0.0, supply = 0.0;
    double supply_source = 0.0;   // A, V_feed / 50 ohms
    double g_supply_cap = 0.0;    // S, 100 uF / h
    double g_feed = 0.0;          // S, 1 / R_feed
    double g_coupling_cap = 0.0;  // S, 1 uF / h
    double g_load = 0.0;          // S, collector load
    double rail_source = 0.0;     // A, V_pre / 560
    double g_rail_cap = 0.0;      // S, 1 uF / h
};

struct PreampCircuit {
    mna::NodalCircuit circuit;  // rewritten for every solve, storage kept
    mna::NodalWorkspace workspace;
    std::array<double, preamp_nodes> x{};       // last accepted solution, next Newton start
    std::array<double, preamp_nodes> x_next{};  // receives the solver's result
    double u_supply = 0.0;    // V across the 100 uF supply capacitor (node supply)
    double u_coupling = 0.0;  // V across the 1 uF coupling capacitor (element - base)
    double u_rail = 0.0;      // V across the 1 uF rail capacitor (node rail)
    double h = 1.0 / 48000.0; // s
    double supply = 13.0;     // V_pre
    double trim = 0.5;
    FeedSupply feed{60.0, 1370.0};
    uint32_t failures_total = 0;
    uint32_t failures_in_row = 0;
    NetlistConstants constants;
    NetworkFactors factors;  // the reduced solve's, kept between solves
};

PreampCircuit make_preamp();

// Collector load for a trim: clamp(trim, 0, 1) x 4700 ohms, at least 100.
double collector_load_ohms(double trim);

// Writes the element list for the drive and step h (s); the reference solve reads it.
void build_netlist(PreampCircuit& preamp, const PreampDrive& drive, double h);

// One step of h seconds from the last solution (with workspace.reference set, the element
// list by mna::solve_sample); on failure, while depth < 4, two steps of h / 2. Returns
// whether the (last) step converged; a failed step leaves the last solution and the
// capacitor histories in place.
bool solve(PreampCircuit& preamp, const PreampDrive& drive, double h, uint32_t depth);

// solve(a, drive_a, a.h, 0) and solve(b, drive_b, b.h, 0) for two distinct circuits, with
// the same results; without the reference solve their first attempts run side by side.
std::array<bool, 2> solve_pair(PreampCircuit& a, const PreampDrive& drive_a, PreampCircuit& b,
                               const PreampDrive& drive_b);

// Clears voltages and histories, then 5 ms steps without halving until one fails or 250 ran.
void settle(PreampCircuit& preamp, const PreampDrive& drive);

// Voltage of a node of preamp_node.
inline double node_voltage(const PreampCircuit& preamp, mna::Node node) { return preamp.x[node - 1]; }

// Element resistance at rest for nominal resistance r0 in the feed: 60 half steps of
// relaxation from r0 toward the law's R(P, V) (dsp/carbon_law.h) at the feed's divider.
double relax_element(double r0, const FeedSupply& feed);
// 50 fixed-point steps of R = (r0 / D(V)) (1 + 0.94 V^2 / R)^-0.43 at the fixed voltage.
double fixed_point_at(double r0, double ohms, double volts);

}  // namespace qor::dsp
