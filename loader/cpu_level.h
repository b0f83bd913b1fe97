// The processor's x86-64 micro-architecture level (1 baseline, 2, 3, 4) from CPUID and XGETBV,
// and the "QOR_SIMD" cap that may lower it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qor::loader {

struct CpuidRegisters {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// The two instructions the detection needs, replaceable so that any processor can be described.
struct CpuProbe {
    CpuidRegisters (*cpuid)(std::uint32_t leaf, std::uint32_t subleaf) = nullptr;
    std::uint64_t (*xgetbv)(std::uint32_t index) = nullptr;  // called only when OSXSAVE is reported
};

// The running processor's own instructions.
CpuProbe native_cpu_probe();

// Highest level n for which every feature of the levels 2 ... n is present, including the
// operating system's support of the AVX and AVX-512 register state.
std::uint8_t detect_level(const CpuProbe& probe);

// "QOR_SIMD": "1" ... "4", "v1" ... "v4", "base", "x86-64", each optionally after "x86-64-",
// ignoring surrounding white space and ASCII case. Anything else is no cap.
std::optional<std::uint8_t> parse_level_cap(std::string_view text);

// The cap lowers the detected level, never raises it.
std::uint8_t effective_level(std::uint8_t detected, std::optional<std::uint8_t> cap);

// "v1" ... "v4" ("v0" for a level out of range).
std::string_view level_name(std::uint8_t level);

}  // namespace qor::loader
