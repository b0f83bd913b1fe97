// Nodal circuit description and the element stamps of the Newton engine.
//
// Node 0 is ground and never an unknown; a circuit with node_count n has the unknowns
// x[0 ... n-1], x[k-1] being the voltage of node k in volts. There are no branch-current
// unknowns. Device models rebuild their element list every sample (clearing it keeps
// its capacity) and fold everything time-dependent into conductances and sources.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace qor::mna {

using Node = uint32_t;

constexpr double thermal_voltage = 0.02585;       // V
constexpr double inverse_thermal_voltage = 1.0 / thermal_voltage;  // 1/V, so the stamps multiply
constexpr double exp_limit = 40.0;                // argument above which exp continues linearly
constexpr double exp_at_limit = 2.3538526683702e+17;  // exp(40)
constexpr double gmin = 1e-9;                     // S, shunt from every node to ground

// Current g * (V_a - V_b) flows from a through the element to b.
struct Conductance {
    Node a = 0, b = 0;
    double g = 0.0;  // S
    bool operator==(const Conductance&) const = default;
};

// Delivers lambda * i into node a and takes it from node b.
struct CurrentSource {
    Node a = 0, b = 0;
    double i = 0.0;  // A
    bool operator==(const CurrentSource&) const = default;
};

// Ebers-Moll transport model; npn false is a PNP.
struct Bjt {
    bool npn = true;
    Node collector = 0, base = 0, emitter = 0;
    double is = 1e-14;  // saturation current, A
    double beta_f = 100.0;
    double beta_r = 1.0;
    bool operator==(const Bjt&) const = default;
};

using NodalElement = std::variant<Conductance, CurrentSource, Bjt>;

struct NodalCircuit {
    std::vector<NodalElement> elements;  // stamped in list order
    uint32_t node_count = 0;             // every node index used is at most this
};

// exp(u), continued above u = 40 by its tangent there: value and slope stay finite and
// join without a step. Returns {e(u), e'(u)}.
struct ContinuedExp {
    double value, slope;
};
ContinuedExp continued_exp(double u);

// Adds the gmin shunts and every element's contribution at the voltages x to the
// Jacobian j (n x n, row-major) and to the residual f (currents leaving each node).
// Only adds: j and f hold zeros or other contributions on entry. Sizes: x and f n, j n*n.
void stamp(const NodalCircuit& circuit, std::span<const double> x, double lambda, std::span<double> j,
           std::span<double> f);

}  // namespace qor::mna
