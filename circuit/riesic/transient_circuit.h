// Transient circuit solver: one time step per audio sample, trapezoidal capacitors,
// Newton's method with linearised companion models for diodes and transistors.
//
// A circuit is a fixed list of elements over nodes 0 (ground) ... N - 1. The unknown x[k - 1]
// is the voltage of node k in volts. The linear part of the matrix (gmin, resistors, source
// resistances, capacitor conductances, transformers) is kept between solves and rebuilt only
// when the mode or one of the eight controlled resistances changes.
//
// Threads and call order: new_transient_circuit allocates and reads the environment variable
// ZEVIZE_TOL; call it at activation. The owner then sets its controls and calls dc_init.
// step, dc_init, reset and voltage belong to one thread at a time (the audio thread); they
// allocate nothing, take no locks and make no system calls.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace qor::riesic {

using Node = uint32_t;  // 0 is ground

constexpr uint32_t control_count = 8;

struct Resistor {
    Node a, b;
    double r;  // ohms
};
// Resistance control[k], at least 0.001 ohm.
struct ControlledResistor {
    Node a, b;
    uint32_t k;
};
// Voltage source to ground behind a series resistance: the step's input sample when
// use_input is set, else v_dc scaled by the source-stepping factor.
struct Source {
    Node node;  // non-zero
    double r;   // ohms
    bool use_input;
    double v_dc;  // volts
};
// As Source, with the series resistance control[k], at least 0.001 ohm.
struct ControlledSource {
    Node node;
    uint32_t k;
    bool use_input;
    double v_dc;
};
// Trapezoidal in time steps; open in the operating-point solve.
struct Capacitor {
    Node a, b;
    double c;  // farads
};
// I = is * exp((V_a - V_b - offset) / nvt), continued linearly above an exponent of 8.
struct Diode {
    Node a, b;  // anode, cathode
    double is;      // A
    double offset;  // V
    double nvt;     // V
};
// Ebers-Moll transport model, Vt = 0.02569 V, exponent continued linearly above 40.
struct Bjt {
    bool npn;
    Node collector, base, emitter;
    double is;  // A
    double beta_f, beta_r;
};
// Ideal transformer with series resistance r: the primary current
// i = (V_a - V_b - ratio * V_c) / r flows from a to b, and ratio * i flows into node c.
struct Transformer {
    Node a, b;  // primary
    Node c;     // secondary, to ground
    double ratio;
    double r;  // ohms
};

using TransientElement =
    std::variant<Resistor, ControlledResistor, Source, ControlledSource, Capacitor, Diode, Bjt, Transformer>;

enum class MatrixMode : uint8_t { operating_point, transient, invalid };

// The operations of one elimination with partial pivoting, by matrix row (rows are not
// moved; `pivot` says which row serves each column). Lists are stored flat with end offsets
// per column. A replay checks at each column that it would choose the same pivot; where it
// would not, the elimination carries on live from that column with the pattern kept for it.
struct EliminationPlan {
    bool valid = false;
    uint64_t last_used = 0;                // solve count when it last finished a solve
    std::vector<uint8_t> pivot;            // per column
    std::vector<uint8_t> candidates;       // rows compared with the pivot, in position order;
                                           // bit 7 set for those that come before it
    std::vector<uint16_t> candidates_end;  // per column
    std::vector<uint8_t> targets;          // rows the pivot row eliminates
    std::vector<uint16_t> targets_end;
    std::vector<uint8_t> columns;          // columns right of the diagonal in the pivot row
    std::vector<uint16_t> columns_end;
    std::vector<uint8_t> back_columns;     // per position: columns of its back substitution
    std::vector<uint16_t> back_columns_end;
    std::vector<uint64_t> patterns;        // per column: row and column masks before it (2 n)
    std::vector<uint8_t> order;            // per column: matrix row at each position before it
    std::vector<uint64_t> prefix_hash;     // per column k (n + 1): hash of the pivots before k
};

// Fixed limits of the solver.
constexpr double gmin = 1e-12;                    // S, on every diagonal
constexpr double smallest_resistance = 0.001;     // ohms, for controlled resistances
constexpr double bjt_vt = 0.02569;                // V
constexpr double smallest_pivot = 1e-300;
constexpr double largest_node_change = 5.0;       // V per iteration
constexpr double bjt_critical_current = 1e-6;     // A
constexpr double bjt_allowance = 0.07707;         // V, 3 Vt
constexpr uint32_t step_iterations = 80;
constexpr uint32_t source_steps = 40;
constexpr uint32_t source_step_iterations = 400;
constexpr double default_tolerance = 0.001;

// What a junction's stamp needs besides its element: offsets into the working matrix
// (row-major) and right-hand side it adds to, precomputed so that assembly needs no test
// for ground (entries of ground go to a sink slot after the end), and the reciprocals it
// would otherwise divide by.
struct DiodeStamp {
    uint32_t aa, bb, ab, ba;  // matrix
    uint32_t a, b;            // right-hand side
    double inverse_nvt;       // 1 / V
    double is_per_nvt;        // is / nvt, S
};
struct BjtStamp {
    uint32_t cb, ce, cc, bb, be, bc, eb, ee, ec;  // matrix, by collector, base, emitter
    uint32_t c, b, e;                             // right-hand side
    double inverse_beta_f, inverse_beta_r;
    double reverse;    // 1 + 1 / beta_r
    double is_per_vt;  // is / Vt, S
};

struct TransientCircuit {
    std::vector<TransientElement> elements;  // fixed after creation
    uint32_t n = 0;                          // unknowns: node count - 1
    double h = 0.0;                          // time step, s
    std::vector<double> x;                   // present solution, V
    std::vector<double> x_prev;              // solution of the last completed step
    std::vector<double> cap_current;         // trapezoidal history current per Capacitor, A
    std::vector<double> static_matrix;       // n * n, row-major
    std::vector<double> static_rhs;
    std::vector<double> work_matrix, work_rhs, y;  // work_*: one sink slot at the end
    std::vector<double> inverse_pivot;       // per column, reused by the back substitution
    std::array<double, control_count> control{};         // ohms, written by the owner
    std::array<double, control_count> cached_control{};  // what static_matrix was built with
    MatrixMode matrix_mode = MatrixMode::invalid;
    double tolerance = default_tolerance;
    uint64_t iterations = 0;  // Newton iterations since creation or reset
    uint64_t failures = 0;    // steps that ended without convergence
    uint64_t rebuilds = 0;    // builds of static_matrix since creation or reset
    uint64_t plans = 0;       // eliminations recorded afresh (no kept plan fitted) since then

    // The elements by kind, in list order, for the per-step work.
    std::vector<Source> sources;
    std::vector<ControlledSource> controlled_sources;
    std::vector<Capacitor> capacitors;
    std::vector<Diode> diodes;
    std::vector<Bjt> bjts;
    std::vector<double> bjt_v_crit;  // Vt ln(1e-6 A / is) per Bjt, V
    std::vector<DiodeStamp> diode_stamps;
    std::vector<BjtStamp> bjt_stamps;
    // Circuits of up to 64 unknowns are eliminated through bit masks of the entries that can
    // be non-zero (static matrix and junction stamps), and the elimination is recorded as a
    // plan that later solves replay while their pivots stay the same. The arithmetic is that
    // of the dense elimination with the exact zeros left out.
    std::vector<uint64_t> stamp_pattern;        // per row: columns the junction stamps write
    std::vector<uint64_t> matrix_pattern;       // n row masks, then n column masks
    std::vector<uint64_t> elimination_pattern;  // the same during an elimination
    // Many plans, for circuits whose pivots alternate (symmetric halves of a circuit take
    // turns at the larger entry, at several places independently, so the pivot orders
    // multiply); plans with the same pivots up to a column share its work. A replay that meets
    // another pivot finds the plan to carry on with through `plan_lookup` (by the hash of the
    // pivots so far); a new recording replaces the plan used longest ago.
    std::vector<EliminationPlan> plans_kept;
    std::vector<uint16_t> plan_lookup;  // hash slot -> plan index + 1, 0 for none
    uint32_t plan_in_use = 0;
    uint64_t plan_clock = 0;  // solves through a plan, for the replacement order
};

// n = node_count - 1, everything zeroed, controls 1.0 ohm, matrix invalid. The tolerance is
// ZEVIZE_TOL when it holds a finite positive number, else 0.001. sample_rate must be > 0.
TransientCircuit new_transient_circuit(std::span<const TransientElement> elements, uint32_t node_count,
                                       double sample_rate);

// The tolerance a ZEVIZE_TOL text gives: a finite positive number in decimal or exponent
// notation, the whole text; anything else (or null) gives 0.001.
double tolerance_from_text(const char* text);

// Operating point by source stepping (capacitors open, DC sources raised in 40 steps, the
// input held at 0); clears the capacitor history. Returns whether the last solve converged.
bool dc_init(TransientCircuit& circuit);

// One time step with the input sample `input` (volts). Without convergence the step is
// completed with the last iterate and counted in `failures`. Returns whether it converged.
bool step(TransientCircuit& circuit, double input);

// Zeroes solution, history, matrices and counters; the matrix becomes invalid. Controls keep
// their values. Call dc_init again afterwards.
void reset(TransientCircuit& circuit);

// exp(u) within about 1 ulp for finite -700 <= u <= 709, without the library's error
// handling, as the junction models use it; below -700 (results near the subnormal range)
// the library's.
double fast_exp(double u);

// Voltage of `node` in volts; 0 for ground.
inline double voltage(const TransientCircuit& circuit, Node node) {
    return node == 0 ? 0.0 : circuit.x[node - 1];
}

}  // namespace qor::riesic
