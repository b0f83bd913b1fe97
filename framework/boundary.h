// Calls that come from a host across the C boundary (CLAP, VST3) are noexcept. Our own code
// throws nothing, but the standard library reports exhausted memory by throwing; inside such a
// call that is the call's failure, answered with its failure value, not a terminated host.
#pragma once

#include <new>
#include <utility>

namespace qor {

template <class R, class Body>
R allocation_guard(R on_failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        return on_failure;
    }
}

}  // namespace qor
