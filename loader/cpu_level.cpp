/*
 * Grades the processor from 1 to 4 and lets a text setting lower that grade. detect_level reads
 * CPUID and XCR0 only through the CpuProbe it is given, so native_cpu_probe supplies the real
 * instructions and another probe can stand in for them. parse_level_cap turns the text into an
 * optional cap, and effective_level combines both results. Nothing here keeps state between calls.
 */
#include "loader/cpu_level.h"

#include <cpuid.h>

#include <string>
#include <vector>

namespace qor::loader {

namespace {

CpuidRegisters native_cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
    CpuidRegisters r;
    // The macro fills the four fields directly. The subleaf has to be passed because leaf 7
    // selects its output by it.
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

std::uint64_t native_xgetbv(std::uint32_t index) {
    std::uint32_t low = 0, high = 0;
    // XGETBV raises an invalid-opcode fault unless the operating system has enabled OSXSAVE, so
    // callers test that bit first. The result comes back in two halves, EDX high and EAX low.
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(index));
    return (std::uint64_t(high) << 32) | low;
}

constexpr bool has(std::uint32_t reg, int bit) { return (reg >> bit) & 1u; }

bool all_bits(std::uint32_t reg, std::initializer_list<int> bits) {
    for (int bit : bits)
        if (!has(reg, bit)) return false;
    return true;
}

// Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool decode_utf8(std::string_view text, std::vector<char32_t>& out) {
    for (size_t i = 0; i < text.size();) {
        const auto byte = [&](size_t k) { return std::uint8_t(text[k]); };
        std::uint8_t lead = byte(i);
        // The lead byte gives the sequence length; 0 marks a stray continuation byte or a lead of
        // 0xf8 and above.
        size_t length = lead < 0x80 ? 1 : (lead & 0xe0) == 0xc0 ? 2 : (lead & 0xf0) == 0xe0 ? 3 : (lead & 0xf8) == 0xf0 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        // The shift leaves just the lead's payload bits: 0x1f for two bytes, 0x0f for three, 0x07
        // for four. Thus C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
        char32_t c = length == 1 ? lead : lead & (0x7f >> length);
        for (size_t k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xc0) != 0x80) return false;
            c = (c << 6) | (byte(i + k) & 0x3f);
        }
        // Indexed by sequence length. C0 80 decodes to 0, below the 0x80 that two bytes must
        // reach, and is refused as overlong.
        static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < smallest[length] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return false;
        out.push_back(c);
        i += length;
    }
    return true;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

CpuProbe native_cpu_probe() { return {native_cpuid, native_xgetbv}; }

// Climbs level by level and returns at the first one that lacks something, so a later feature
// cannot make up for a missing earlier one.
std::uint8_t detect_level(const CpuProbe& probe) {
    const CpuidRegisters basic = probe.cpuid(0, 0);
    const CpuidRegisters leaf1 = basic.eax >= 1 ? probe.cpuid(1, 0) : CpuidRegisters{};
    // A leaf that is not read reports nothing.
    const CpuidRegisters leaf7 = basic.eax >= 7 ? probe.cpuid(7, 0) : CpuidRegisters{};
    // EAX of this leaf is the highest extended leaf, which must be known before 0x80000001 is
    // read.
    const CpuidRegisters extended = probe.cpuid(0x80000000u, 0);
    const CpuidRegisters leaf81 =
        extended.eax >= 0x80000001u ? probe.cpuid(0x80000001u, 0) : CpuidRegisters{};

    // SSSE3, SSE4.1, SSE4.2, POPCNT.
    if (!all_bits(leaf1.ecx, {9, 19, 20, 23})) return 1;

    // The operating system saves the vector state: XSAVE and OSXSAVE, then XCR0's SSE and AVX bits
    // (and, for AVX-512, the opmask and both upper ZMM halves).
    std::uint64_t xcr0 = 0;
    // Without both bits xcr0 stays 0, which turns off os_avx and os_avx512 alike. An XCR0 of 0x7
    // allows level 3 at most, while 0xe7 also allows level 4.
    if (has(leaf1.ecx, 26) && has(leaf1.ecx, 27)) xcr0 = probe.xgetbv(0);
    const bool os_avx = (xcr0 & 0x6u) == 0x6u;
    const bool os_avx512 = os_avx && (xcr0 & 0xe0u) == 0xe0u;

    // AVX, FMA, F16C, MOVBE; AVX2, BMI1, BMI2; LZCNT. AVX, AVX2 and FMA need the OS's support.
    if (!os_avx || !all_bits(leaf1.ecx, {28, 12, 29, 22}) || !all_bits(leaf7.ebx, {5, 3, 8}) ||
        !has(leaf81.ecx, 5))
        return 2;

    // AVX512F, AVX512DQ, AVX512CD, AVX512BW, AVX512VL.
    if (!os_avx512 || !all_bits(leaf7.ebx, {16, 17, 28, 30, 31})) return 3;
    return 4;
}

// Decodes the whole text before trimming, since white space such as U+3000 takes several bytes.
// Empty or blank text matches no form and gives no cap.
std::optional<std::uint8_t> parse_level_cap(std::string_view text) {
    std::vector<char32_t> chars;
    if (!decode_utf8(text, chars)) return std::nullopt;
    size_t first = 0, last = chars.size();
    while (first < last && is_white_space(chars[first])) ++first;
    while (last > first && is_white_space(chars[last - 1])) --last;
    std::string lower;
    for (size_t i = first; i < last; ++i) {
        char32_t c = chars[i];
        if (c >= 0x80) return std::nullopt;  // every accepted form is ASCII
        lower += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
    }

    std::string_view form = lower;
    // "x86-64-v3" loses seven characters, then the 'v', and ends as "3". Plain "x86-64" has no
    // trailing hyphen, so it passes whole to the next test.
    if (form.starts_with("x86-64-")) form.remove_prefix(7);
    if (form == "base" || form == "x86-64") return 1;
    if (form.size() == 2 && form[0] == 'v') form.remove_prefix(1);
    if (form.size() == 1 && form[0] >= '1' && form[0] <= '4') return std::uint8_t(form[0] - '0');
    return std::nullopt;
}

std::uint8_t effective_level(std::uint8_t detected, std::optional<std::uint8_t> cap) {
    return cap && *cap < detected ? *cap : detected;
}

// The names have static storage, so the returned view stays valid after the call.
std::string_view level_name(std::uint8_t level) {
    static constexpr std::string_view names[] = {"v0", "v1", "v2", "v3", "v4"};
    return level <= 4 ? names[level] : names[0];
}

}  // namespace qor::loader
