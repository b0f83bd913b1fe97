// The opto gate's control circuit as one netlist over nodes 0 ... 28, and its split at the
// output transformer into two smaller circuits for the transient solver:
// - detector (nodes 0 ... 12): input with weighting and threshold divider, three-transistor
//   amplifier on -24 V; the transformer it drives is seen as a fixed reflected load;
// - driver (nodes 13 ... 28, renumbered 1 ... 16): transformer secondary, full-wave
//   rectifier, Darlington switch, timing network and the PNP Darlington into the lamp; its
//   node 1 is driven by the detector's node 12 voltage.
//
// Controls: detector 0 input series resistance, 1 weighting switch, 2 and 3 threshold
// divider legs; driver 4 and 5 the two legs of the timing network.
#pragma once

#include <vector>

#include "circuit/riesic/transient_circuit.h"

namespace qor::dsp {

constexpr double gate_turns_ratio = 0.372;                // output windings
constexpr riesic::Node gate_split_node = 12;              // last node of the detector
constexpr uint32_t detector_node_count = 13;              // with ground
constexpr uint32_t driver_node_count = 17;                // with ground
constexpr riesic::Node detector_output = 12;              // drives the driver's input
constexpr riesic::Node driver_lamp = 16;                  // lamp node (28 of the whole netlist)
constexpr double lamp_resistance = 93.2590909090909;      // ohms, to -15 V
constexpr double lamp_supply = -15.0;                     // V

// The 48 elements in their single numbering.
std::vector<riesic::TransientElement> gate_netlist();

// Elements with every node at or below 12, plus the reflected load 11000 / n^2 from node 12
// to ground.
std::vector<riesic::TransientElement> detector_netlist();

// Elements whose every non-ground node lies above 12, renumbered k - 12, plus a 0.001 ohm
// source at node 1 driven by the input. The transformer from node 12 to node 13 is the
// coupling the two circuits replace and belongs to neither.
std::vector<riesic::TransientElement> driver_netlist();

}  // namespace qor::dsp
