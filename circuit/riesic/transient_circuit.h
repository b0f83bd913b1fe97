// Transient circuit solver: one time step per audio sample, trapezoidal capacitors,
// Newton's method with linearised companion models for diodes and transistors.
//
// A circuit is a fixed list of elements over nodes 0 (ground) ... N - 1. The unknown x[k - 1]
// is the voltage of node k in volts. The linear part of the matrix (gmin, resistors, source
// resistances, capacitor conductances, transformers) is kept between solves and rebuilt only
// when the mode or one of the eight controlled resistances changes. In time steps the nodes
// no junction touches are eliminated from it at that rebuild, so that each Newton iteration
// solves only the nodes of the junctions (FoldedSystem).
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

#include "circuit/riesic/elimination_plan.h"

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

// How the linear system of each iteration is solved:
// - folded: in time steps, the linear nodes (those no junction touches) are eliminated once
//   per build of the static matrix, and each iteration solves only the nodes the junctions
//   touch, through recorded plans; the operating point as `planned`;
// - planned: the whole system through recorded plans;
// - reference: always the plain dense elimination of the whole system, which the others
//   must reproduce.
// Circuits above 64 unknowns are always solved densely.
enum class Elimination : uint8_t { folded, planned, reference };

// Fixed limits of the solver.
constexpr double gmin = 1e-12;                    // S, on every diagonal
constexpr double smallest_resistance = 0.001;     // ohms, for controlled resistances
constexpr double bjt_vt = 0.02569;                // V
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

// A junction's step limit: its voltage sign * (x[a] - x[b]) moves forward past `threshold`
// by at most `allowance` (V).
struct JunctionLimit {
    uint32_t a, b;
    double sign;
    double threshold, allowance;
};

// The time-step system folded onto the nodes the junctions touch (J, m of them) by
// eliminating the others (L, l of them) once per static matrix: with the static matrix S in
// blocks by L and J,
//   (S_JJ - S_JL S_LL^-1 S_LJ + junction stamps) y_J = b_J + junction currents - S_JL S_LL^-1 b_L
//   y_L = S_LL^-1 b_L - S_LL^-1 S_LJ y_J.
// The junction stamps write only into the J block, so the fold is exact. J is ordered for
// little fill-in (least connected first); the products with the folded blocks skip their
// exact zeros.
struct SparseRows {
    std::vector<uint32_t> row_end;  // per row
    std::vector<uint32_t> column;   // where in the vector multiplied (the blocks by L: the unknown)
    std::vector<double> value;
};

struct FoldedSystem {
    bool usable = false;                  // built for the present static matrix
    std::vector<uint32_t> junction_nodes;  // unknown indices of J, in elimination order
    std::vector<uint32_t> linear_nodes;    // unknown indices of L, ascending
    std::vector<double> matrix;            // m * m: S_JJ - S_JL S_LL^-1 S_LJ
    std::vector<double> into_junctions;    // m * l: S_JL S_LL^-1
    std::vector<double> linear_inverse;    // l * l: S_LL^-1
    std::vector<double> linear_coupling;   // l * m: S_LL^-1 S_LJ
    SparseRows into_junctions_rows, linear_inverse_rows, linear_coupling_rows;  // their non-zeros
    std::vector<double> rhs;               // m: b_J - S_JL S_LL^-1 b_L of the present solve
    std::vector<double> linear_base;       // l: S_LL^-1 b_L of the present solve
    std::vector<double> work_matrix, work_rhs, y, inverse_pivot;  // work_*: sink slot at the end
    std::vector<double> scratch;           // l * 2l, for inverting S_LL
    std::vector<DiodeStamp> diode_stamps;  // offsets into the folded system
    std::vector<BjtStamp> bjt_stamps;
    PlannedElimination plans;
};

struct TransientCircuit {
    std::vector<TransientElement> elements;  // fixed after creation
    uint32_t n = 0;                          // unknowns: node count - 1
    double h = 0.0;                          // time step, s
    // x, x_prev and y hold one entry more than the n unknowns: x[n] = 0, the voltage of
    // ground, so that the per-iteration passes over the elements read terminals unguarded.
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
    // Where each capacitor's terminals a and b sit in x (ground at n). A junction's terminals
    // are the right-hand-side places of its stamp in diode_stamps or bjt_stamps, the same.
    std::vector<std::array<uint32_t, 2>> capacitor_slots;
    std::vector<DiodeStamp> diode_stamps;
    std::vector<BjtStamp> bjt_stamps;
    std::vector<JunctionLimit> junction_limits;  // every junction's step limit, in element order
    Elimination elimination = Elimination::folded;  // set before dc_init, or between solves
    PlannedElimination plans_of_elimination;         // circuits of up to 64 unknowns
    FoldedSystem folded;                             // circuits of up to 64 unknowns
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
