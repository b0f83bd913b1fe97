/*
 * Callable wrappers that forward to the inline stamping kernel.
 */
#include "circuit/mna/nodal.h"

#include "circuit/mna/stamp_kernel.h"

namespace qor::mna {

ContinuedExp continued_exp(double u) { return detail::continued_exp_inline(u); }

void stamp(const NodalCircuit& circuit, std::span<const double> x, double lambda, std::span<double> j,
           std::span<double> f) {
    // Size 0 makes the kernel read n from circuit.node_count; the span lengths must match it.
    detail::stamp_into<0>(circuit, x.data(), lambda, j.data(), f.data());
}

}  // namespace qor::mna
