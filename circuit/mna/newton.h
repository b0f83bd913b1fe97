// Newton solver for one sample of a nodal circuit: dense Jacobian, Gaussian elimination
// with partial pivoting, adaptive damping, a per-node step clamp and one retry.
//
// Allocation-free per solve: the workspace is sized once for its circuit and the error
// texts live in a fixed buffer. Audio thread (or the thread building a device model);
// each device model owns its workspace.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "circuit/mna/nodal.h"

namespace qor::mna {

constexpr double newton_tolerance = 1e-7;  // V, largest applied step at convergence
constexpr double smallest_pivot = 1e-18;
constexpr double first_step_limit = 1.0;   // V per node and iteration
constexpr uint32_t retry_iterations = 800;
constexpr double retry_step_limit = 0.08;

constexpr uint32_t cached_element_capacity = 32;   // longer lists are assembled on every solve
constexpr uint32_t cached_transistor_capacity = 4;  // more transistors: stamped from the list

// A transistor ready for the fixed-size solver: slots into its x, j and f, where slot n of
// x holds ground and contributions to ground go to the spare last slots.
struct PreparedTransistor {
    uint32_t c, b, e;       // slots of collector, base and emitter
    uint32_t j_row[3][3];   // Jacobian slots, rows C, B, E by columns B, E, C
    double p, is, is_f, is_r;
    double g_unit, g_unit_f, g_unit_r;  // is, is_f and is_r over the thermal voltage
};

// What the fixed-size solver derives from the element list, kept between solves. Every
// solve compares the list with the copy here: a change of kind or nodes starts over; a
// conductance whose value changed is marked varying and taken out of the kept Jacobian,
// which is then summed again (and once more when it has stayed put for a while); varying
// conductances and
// all sources are added on every solve; a changed transistor is prepared again.
struct LinearCache {
    std::array<NodalElement, cached_element_capacity> elements{};
    std::array<bool, cached_element_capacity> varying{};
    std::array<uint16_t, cached_element_capacity> steady{};  // varying: solves since its last change
    std::array<uint8_t, cached_element_capacity> varying_list{}, source_list{};  // indices, list order
    std::array<PreparedTransistor, cached_transistor_capacity> transistors{};
    std::array<double, 8 * 8 + 1> jacobian{};  // gmin and the constant conductances, n x n + ground slot
    uint32_t element_count = 0, node_count = 0;  // node_count 0: nothing kept
    uint32_t varying_count = 0, source_count = 0, transistor_count = 0;
    bool all_transistors_listed = true;
};

struct NodalWorkspace {
    // Working storage of sizes above 8; the fixed sizes keep theirs on the stack.
    std::vector<double> jacobian;  // n x n, row-major; overwritten by the elimination
    std::vector<double> residual;  // F, then -F, then the update
    double tolerance = newton_tolerance;
    uint32_t node_count = 0;
    LinearCache linear;  // fixed sizes only
    // Every size by newton_reference: the plain arithmetic the fast paths are checked against.
    bool reference = false;
    // Statistics only, never read by the solver: Newton iterations run since creation.
    uint64_t iterations = 0;
};

// Allocates J and F for node count n, zeroed.
NodalWorkspace make_workspace(uint32_t node_count);

struct NewtonOutcome {
    enum Kind : uint8_t { converged, not_converged, singular };
    Kind kind = not_converged;
    uint32_t column = 0;  // singular: zero-based elimination column without a usable pivot
    uint32_t iterations = 0;
    double damping = 1.0;  // damping factor when the run ended
};

// Improves x (length n) in place by at most max_iterations Newton steps, each node's
// step clamped to +-step_limit volts. Node counts up to 8 take a fixed-size path that
// keeps the linear part between solves (newton_sized.h); larger ones, and every size when
// the workspace asks for the reference, newton_reference.
NewtonOutcome newton(const NodalCircuit& circuit, std::span<double> x, double lambda, uint32_t max_iterations,
                     double step_limit, NodalWorkspace& workspace);

// The same iterations done plainly: every element stamped in every iteration into the
// workspace's J and F, dense elimination. Results agree with newton up to rounding (the
// fixed-size path sums the linear part in another order); it keeps nothing in the workspace.
NewtonOutcome newton_reference(const NodalCircuit& circuit, std::span<double> x, double lambda,
                               uint32_t max_iterations, double step_limit, NodalWorkspace& workspace);

// Short error text in a fixed buffer: "singulárna matica v stĺpci <c>" or "NR nekonvergovala".
struct SolveError {
    char bytes[48] = {};
    uint8_t size = 0;
    std::string_view text() const { return {bytes, size}; }
};

// One sample from x_prev: first attempt clamped to 1 V, then, if it runs out of
// iterations, a second one from x_prev with 800 iterations clamped to 0.08 V. On success
// x_out holds the solution; on failure it holds the last iterate, which callers ignore.
// x_prev and x_out must both have length n (anything else stops the program).
std::expected<void, SolveError> solve_sample(const NodalCircuit& circuit, std::span<const double> x_prev,
                                             uint32_t max_iterations, NodalWorkspace& workspace,
                                             std::span<double> x_out);

}  // namespace qor::mna
