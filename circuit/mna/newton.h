// Newton solver for one sample of a nodal circuit: dense Jacobian, Gaussian elimination
// with partial pivoting, adaptive damping, a per-node step clamp and one retry.
//
// Allocation-free per solve: the workspace is sized once for its circuit and the error
// texts live in a fixed buffer. Audio thread (or the thread building a device model);
// each device model owns its workspace.
#pragma once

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

struct NodalWorkspace {
    // Working storage of sizes above 8; the fixed sizes keep theirs on the stack.
    std::vector<double> jacobian;  // n x n, row-major; overwritten by the elimination
    std::vector<double> residual;  // F, then -F, then the update
    double tolerance = newton_tolerance;
    uint32_t node_count = 0;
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
// step clamped to +-step_limit volts.
NewtonOutcome newton(const NodalCircuit& circuit, std::span<double> x, double lambda, uint32_t max_iterations,
                     double step_limit, NodalWorkspace& workspace);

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
