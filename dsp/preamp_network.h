// The preamp netlist as a handful of values, and the per-sample Newton solve on them that
// skips the element list: the linear nodes (supply, top of the element, preamp rail) are
// eliminated once per solve onto the transistor's three terminals, so that every Newton
// iteration factors a 3 x 3 system instead of 6 x 6. The iterations, damping, step clamp
// and retry are those of mna::solve_sample; results agree with it up to rounding.
//
// Allocation-free; belongs to the thread that owns the MicCircuit.
#pragma once

#include <array>
#include <cstdint>

#include "circuit/mna/newton.h"

namespace qor::dsp {

// The netlist's values (dsp/preamp.h names its nodes and parts). Conductances in S,
// sources in A (into the node they name).
struct PreampNetwork {
    double g_supply = 0.0;     // supply node to ground: source resistance, then capacitor
    double g_supply_cap = 0.0;
    double i_supply = 0.0;     // source current, then capacitor history
    double i_supply_cap = 0.0;
    double g_feed = 0.0;       // supply node to element top (0: external drive)
    double g_drive = 0.0;      // element top to ground
    double i_drive = 0.0;      // into the element top (external drive)
    double g_coupling = 0.0;   // element top to base
    double i_coupling = 0.0;   // coupling history: into the element top, out of the base
    double g_feedback = 0.0;   // collector to base
    double g_load = 0.0;       // rail to collector
    double g_rail = 0.0;       // rail to ground: resistor, then capacitor
    double g_rail_cap = 0.0;
    double i_rail = 0.0;       // source current, then capacitor history
    double i_rail_cap = 0.0;
    double g_emitter = 0.0;    // emitter to ground
    double g_base = 0.0;       // base to ground
    double is = 0.0, beta_f = 1.0, beta_r = 1.0;  // the npn transistor
};

// The elimination's factors that follow only the settings and the step (not the drive or
// the capacitor histories), kept between solves with the values they were worked out for.
struct NetworkFactors {
    PreampNetwork key;
    bool valid = false;
    double supply_ground = 0.0, rail_ground = 0.0;  // gmin and everything to ground at those nodes
    double d_supply = 0.0, inverse_supply = 0.0, supply_factor = 0.0;  // supply_factor: g_feed / d_supply
    double top_without_drive = 0.0;  // element top's diagonal after the supply, less the drive
    double d_rail = 0.0, inverse_rail = 0.0, rail_factor = 0.0;         // rail_factor: g_load / d_rail
    double base_without_top = 0.0, collector_collector = 0.0, emitter_emitter = 0.0, base_collector = 0.0;
    double is = 0.0, is_f = 0.0, is_r = 0.0, g_unit = 0.0, g_unit_f = 0.0, g_unit_r = 0.0;
};

// One sample from x_prev as mna::solve_sample does it on the same netlist (first attempt
// with `max_iterations`, clamp 1 V; then 800 iterations clamped to 0.08 V from x_prev).
// True on convergence, with the solution in x_out; iterations are counted in `workspace`.
// A block without a usable pivot ends the solve as a failure, as the singular text does.
bool solve_network(const PreampNetwork& network, NetworkFactors& factors, const std::array<double, 6>& x_prev,
                   uint32_t max_iterations, mna::NodalWorkspace& workspace, std::array<double, 6>& x_out);

// One solve_network call's operands.
struct NetworkSolve {
    const PreampNetwork& network;
    NetworkFactors& factors;
    const std::array<double, 6>& x_prev;
    mna::NodalWorkspace& workspace;
    std::array<double, 6>& x_out;
};

// Two independent solves (the two channels of a stereo pair), each with the results,
// iteration counts and kept factors solve_network gives it; their Newton iterations run
// side by side. The operands of one solve must not overlap those of the other.
std::array<bool, 2> solve_network_pair(const NetworkSolve& a, const NetworkSolve& b, uint32_t max_iterations);

}  // namespace qor::dsp
