/*
 * Holds the gate's control circuit as one element list and cuts two solver netlists out of it by
 * node number. Both cutting functions build the whole list afresh and keep an element only when
 * its nodes all lie on their side of gate_split_node, with ground counting for both. The driver
 * half is also renumbered, and each half ends with one added element that takes the place of the
 * transformer between them. A value changed in the whole list therefore reaches its half by
 * itself.
 */
#include "dsp/gate_circuit.h"

#include <algorithm>
#include <type_traits>

namespace qor::dsp {

using namespace riesic;

namespace {

// Names for the polarity flag that opens each Bjt entry.
constexpr bool pnp = false, npn = true;
constexpr double n = gate_turns_ratio;

// Every node an element touches.
std::vector<Node> nodes_of(const TransientElement& element) {
    return std::visit(
        [](const auto& e) -> std::vector<Node> {
            using E = std::decay_t<decltype(e)>;
            // Types not named in a branch must have just the two terminals a and b; one with a
            // further terminal needs its own branch, or the split would not see that node.
            if constexpr (std::is_same_v<E, Source> || std::is_same_v<E, ControlledSource>) return {e.node};
            else if constexpr (std::is_same_v<E, Bjt>) return {e.collector, e.base, e.emitter};
            else if constexpr (std::is_same_v<E, Transformer>) return {e.a, e.b, e.c};
            else return {e.a, e.b};
        },
        element);
}

// Works on a copy, which it returns. Any node other than ground must lie above offset: with offset
// 12, node 28 becomes 16, but 12 itself would turn into ground.
TransientElement renumbered(TransientElement element, Node offset) {
    auto shift = [offset](Node& k) {
        if (k != 0) k -= offset;
    };
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Source> || std::is_same_v<E, ControlledSource>) {
                shift(e.node);
            } else if constexpr (std::is_same_v<E, Bjt>) {
                shift(e.collector);
                shift(e.base);
                shift(e.emitter);
            } else if constexpr (std::is_same_v<E, Transformer>) {
                shift(e.a);
                shift(e.b);
                shift(e.c);
            } else {
                // Only nodes shift. A ControlledResistor keeps its control index, so the driver
                // still answers to controls 4 and 5.
                shift(e.a);
                shift(e.b);
            }
        },
        element);
    return element;
}

}  // namespace

// Only the transformer from 12 to 13 may span the split; any other element with nodes on both
// sides would be missing from both halves.
std::vector<TransientElement> gate_netlist() {
    return {
        // Input, weighting and threshold divider.
        ControlledSource{1, 0, true, 0.0},
        Capacitor{1, 2, 100e-9},
        ControlledResistor{1, 2, 1},
        ControlledResistor{2, 3, 2},
        ControlledResistor{3, 0, 3},
        // Three-transistor amplifier on -24 V.
        Capacitor{3, 4, 3.3e-6},
        Source{4, 270e3, false, -24.0},
        Resistor{4, 0, 270e3},
        Bjt{pnp, 5, 4, 6, 2.92e-6, 100.0, 10.0},
        Source{5, 18e3, false, -24.0},
        Resistor{6, 7, 47.0},
        Resistor{7, 0, 27e3},
        Capacitor{7, 0, 100e-6},
        Resistor{6, 9, 68e3},
        Bjt{npn, 9, 5, 8, 3.12e-6, 45.0, 45.0},
        Source{8, 5.6e3, false, -24.0},
        Capacitor{8, 11, 100e-6},
        Resistor{9, 0, 8.2e3},
        Source{11, 0.1, false, -24.0},
        Bjt{pnp, 11, 9, 10, 2.92e-6, 100.0, 10.0},
        Resistor{10, 0, 1.5e3},
        Capacitor{10, 12, 250e-6},
        // Output transformer and its centre-tapped secondary on -15 V.
        Transformer{12, 0, 13, 1.0, 1.0},
        Transformer{14, 16, 13, n, 1.0},
        Transformer{16, 15, 13, n, 1.0},
        Source{16, 100.0, false, -15.0},
        Capacitor{16, 0, 50e-6},
        Resistor{14, 16, 22e3},
        Resistor{15, 16, 22e3},
        // Full-wave rectifier and Darlington switch.
        Resistor{17, 16, 1e6},
        Diode{14, 17, 1e-4, 0.165, 0.0347},
        Diode{15, 17, 1e-4, 0.165, 0.0347},
        Resistor{17, 18, 10e3},
        Bjt{npn, 20, 18, 19, 1.05e-14, 134.0, 5.0},
        Bjt{npn, 20, 19, 16, 1.05e-14, 134.0, 5.0},
        Resistor{20, 0, 5.6e3},
        // Timing network around the 470 nF capacitor.
        Diode{21, 20, 0.001, 0.6, 0.05},
        Resistor{21, 22, 1e3},
        Capacitor{22, 16, 470e-9},
        Resistor{16, 23, 2.2e3},
        ControlledResistor{23, 24, 4},
        ControlledResistor{24, 25, 5},
        Diode{0, 25, 0.001, 0.6, 0.05},
        Resistor{24, 22, 150e3},
        // PNP Darlington passing the lamp current from ground through 180 ohms.
        Bjt{pnp, 28, 22, 26, 1.05e-14, 134.0, 5.0},
        Bjt{pnp, 28, 26, 27, 1.05e-14, 134.0, 5.0},
        Resistor{27, 0, 180.0},
        Source{28, lamp_resistance, false, lamp_supply},  // the lamp
    };
}

std::vector<TransientElement> detector_netlist() {
    std::vector<TransientElement> out;
    for (const TransientElement& e : gate_netlist()) {
        const std::vector<Node> nodes = nodes_of(e);
        // Ground passes as 0; the coupling transformer fails on node 13.
        if (std::all_of(nodes.begin(), nodes.end(), [](Node k) { return k <= gate_split_node; })) out.push_back(e);
    }
    // With n = 0.372 this is about 79.5 kilohms. Without it node 12 would hang on the capacitor
    // from node 10 alone.
    out.push_back(Resistor{detector_output, 0, 11000.0 / (n * n)});
    return out;
}

std::vector<TransientElement> driver_netlist() {
    std::vector<TransientElement> out;
    for (const TransientElement& e : gate_netlist()) {
        const std::vector<Node> nodes = nodes_of(e);
        // The test for 0 keeps elements that return to ground, such as the 5.6 kilohm resistor at
        // node 20. Nodes 1 to 12 never get through, as renumbered requires.
        if (std::all_of(nodes.begin(), nodes.end(), [](Node k) { return k == 0 || k > gate_split_node; }))
            out.push_back(renumbered(e, gate_split_node));
    }
    // Added after the renumbering, so node 1 is the driver's own number, 13 in the whole list.
    out.push_back(Source{1, 0.001, true, 0.0});
    return out;
}

}  // namespace qor::dsp
