// Entry points of the Newton solver: the choice of path by node count, the two attempts of
// a sample and the error texts.
#include "circuit/mna/newton.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "circuit/mna/newton_sized.h"

namespace qor::mna {

namespace {

// Builds the text in the error's own buffer, so a failing solve allocates nothing. Text and digits
// are both cut at 48 bytes, and no terminator is added: size alone marks the end. A null column
// means no number is appended.
SolveError make_error(std::string_view text, const uint32_t* column) {
    SolveError e;
    const size_t n = std::min(text.size(), sizeof e.bytes);
    std::memcpy(e.bytes, text.data(), n);
    size_t size = n;
    if (column != nullptr) {
        // Ten digits hold the largest uint32_t, 4294967295.
        char digits[10];
        size_t count = 0;
        uint32_t c = *column;
        // Digits come out lowest first and are copied back in reverse: 12 is stored as '2', '1'
        // and written as "12". The do-while makes column 0 give "0", not an empty number.
        do {
            digits[count++] = char('0' + c % 10);
            c /= 10;
        } while (c != 0);
        while (count != 0 && size < sizeof e.bytes) e.bytes[size++] = digits[--count];
    }
    e.size = uint8_t(size);
    return e;
}

SolveError singular_error(uint32_t column) { return make_error("singulárna matica v stĺpci ", &column); }

}  // namespace

NodalWorkspace make_workspace(uint32_t node_count) {
    NodalWorkspace w;
    w.node_count = node_count;
    // Sized for small circuits too, because setting the reference flag sends them through
    // newton_reference, which uses these arrays. The cast keeps the product from wrapping at 32
    // bits.
    w.jacobian.assign(size_t(node_count) * node_count, 0.0);
    w.residual.assign(node_count, 0.0);
    return w;
}

NewtonOutcome newton(const NodalCircuit& circuit, std::span<double> x, double lambda, uint32_t max_iterations,
                     double step_limit, NodalWorkspace& workspace) {
    double* const v = x.data();
    if (workspace.reference) return newton_reference(circuit, x, lambda, max_iterations, step_limit, workspace);
    // The size must be a compile-time constant for the templates. Eight is also the limit of
    // LinearCache, whose Jacobian has 8 * 8 + 1 entries; a ninth case would need a larger one.
    switch (circuit.node_count) {
        case 1: return detail::newton_sized<1>(circuit, v, lambda, max_iterations, step_limit, workspace);
        case 2: return detail::newton_sized<2>(circuit, v, lambda, max_iterations, step_limit, workspace);
        case 3: return detail::newton_sized<3>(circuit, v, lambda, max_iterations, step_limit, workspace);
        case 4: return detail::newton_sized<4>(circuit, v, lambda, max_iterations, step_limit, workspace);
        case 5: return detail::newton_sized<5>(circuit, v, lambda, max_iterations, step_limit, workspace);
        case 6: return detail::newton_sized<6>(circuit, v, lambda, max_iterations, step_limit, workspace);
        case 7: return detail::newton_sized<7>(circuit, v, lambda, max_iterations, step_limit, workspace);
        case 8: return detail::newton_sized<8>(circuit, v, lambda, max_iterations, step_limit, workspace);
        default: return newton_reference(circuit, x, lambda, max_iterations, step_limit, workspace);
    }
}

std::expected<void, SolveError> solve_sample(const NodalCircuit& circuit, std::span<const double> x_prev,
                                             uint32_t max_iterations, NodalWorkspace& workspace,
                                             std::span<double> x_out) {
    // The solver paths index by node count without checking lengths, so a mismatch would run past
    // the arrays.
    if (x_prev.size() != x_out.size() || x_out.size() != circuit.node_count ||
        workspace.node_count != circuit.node_count)
        std::abort();
    std::copy(x_prev.begin(), x_prev.end(), x_out.begin());
    NewtonOutcome outcome = newton(circuit, x_out, 1.0, max_iterations, first_step_limit, workspace);
    if (outcome.kind == NewtonOutcome::converged) return {};
    // A singular matrix ends the sample at once; only running out of iterations leads to the
    // retry.
    if (outcome.kind == NewtonOutcome::singular) return std::unexpected(singular_error(outcome.column));

    // The first attempt has overwritten x_out, so the retry starts afresh from x_prev, which
    // therefore must not share storage with x_out.
    std::copy(x_prev.begin(), x_prev.end(), x_out.begin());
    outcome = newton(circuit, x_out, 1.0, retry_iterations, retry_step_limit, workspace);
    if (outcome.kind == NewtonOutcome::converged) return {};
    if (outcome.kind == NewtonOutcome::singular) return std::unexpected(singular_error(outcome.column));
    return std::unexpected(make_error("NR nekonvergovala", nullptr));
}

}  // namespace qor::mna
