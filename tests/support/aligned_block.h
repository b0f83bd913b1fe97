// Aligned blocks for the tests that replace the global allocation functions: the Windows C
// runtime has no aligned_alloc, and its aligned blocks must go back through _aligned_free.
#pragma once

#include <cstddef>
#include <cstdlib>
#ifdef _WIN32
#include <malloc.h>
#endif

namespace qor::test {

inline void* aligned_block(std::size_t align, std::size_t size) {
#ifdef _WIN32
    return _aligned_malloc(size ? size : 1, align);
#else
    return std::aligned_alloc(align, (size + align - 1) / align * align);
#endif
}

inline void free_aligned_block(void* p) {
#ifdef _WIN32
    _aligned_free(p);
#else
    std::free(p);
#endif
}

}  // namespace qor::test
