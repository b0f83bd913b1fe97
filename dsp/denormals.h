// Flush-to-zero for the audio path. The guard switches FTZ and DAZ on for its scope if
// they were off and switches them back off at the end only if it switched them on, so
// a host that already runs with them keeps its mode. On non-x86 targets it does nothing.
#pragma once

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <pmmintrin.h>
#include <xmmintrin.h>
#define QOR_DSP_HAS_MXCSR 1
#else
#define QOR_DSP_HAS_MXCSR 0
#endif

namespace qor::dsp {

struct FlushToZeroScope {
#if QOR_DSP_HAS_MXCSR
    static constexpr unsigned flush_bits = _MM_FLUSH_ZERO_MASK | _MM_DENORMALS_ZERO_MASK;
    unsigned set_here = 0;

    FlushToZeroScope() {
        const unsigned csr = _mm_getcsr();
        set_here = ~csr & flush_bits;
        if (set_here != 0) _mm_setcsr(csr | set_here);
    }
    ~FlushToZeroScope() {
        if (set_here != 0) _mm_setcsr(_mm_getcsr() & ~set_here);
    }
#else
    FlushToZeroScope() = default;
#endif
    FlushToZeroScope(const FlushToZeroScope&) = delete;
    FlushToZeroScope& operator=(const FlushToZeroScope&) = delete;
};

}  // namespace qor::dsp
