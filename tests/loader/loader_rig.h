// Shared pieces of the loader tests: processors described by their CPUID and XCR0 bits, the
// environment set for one test, and a temporary folder.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "loader/cpu_level.h"

namespace qor::test {

constexpr std::uint32_t bits(std::initializer_list<int> list) {
    std::uint32_t value = 0;
    for (int bit : list) value |= 1u << bit;
    return value;
}

// A processor as CPUID and XGETBV describe it. The leaves beyond the reported maxima still
// answer with features, so that a detection reading them would be caught.
struct FakeCpu {
    std::uint32_t max_basic = 0xd, max_extended = 0x80000008u;
    std::uint32_t leaf1_ecx = 0, leaf7_ebx = 0, leaf81_ecx = 0;
    std::uint64_t xcr0 = 0;
};

inline constexpr std::uint32_t kV2Ecx = bits({9, 19, 20, 23});                // SSSE3 SSE4.1 SSE4.2 POPCNT
inline constexpr std::uint32_t kV3Ecx = kV2Ecx | bits({28, 12, 29, 22, 26, 27});  // + AVX FMA F16C MOVBE XSAVE OSXSAVE
inline constexpr std::uint32_t kV3Ebx7 = bits({5, 3, 8});                     // AVX2 BMI1 BMI2
inline constexpr std::uint32_t kV4Ebx7 = kV3Ebx7 | bits({16, 30, 28, 17, 31});  // AVX-512 F BW CD DQ VL
inline constexpr std::uint32_t kLzcnt = bits({5});
inline constexpr std::uint64_t kXcr0Avx = 0x7, kXcr0Avx512 = 0xe7;

inline FakeCpu baseline_cpu() { return {}; }
inline FakeCpu v2_cpu() { return {.leaf1_ecx = kV2Ecx}; }
// AVX2 without AVX-512.
inline FakeCpu avx2_cpu() { return {.leaf1_ecx = kV3Ecx, .leaf7_ebx = kV3Ebx7, .leaf81_ecx = kLzcnt, .xcr0 = kXcr0Avx}; }
inline FakeCpu avx512_cpu() {
    return {.leaf1_ecx = kV3Ecx, .leaf7_ebx = kV4Ebx7, .leaf81_ecx = kLzcnt, .xcr0 = kXcr0Avx512};
}

// The processor the fake probe answers for, and how often XGETBV was asked.
inline FakeCpu current_cpu;
inline int xgetbv_calls = 0;

inline loader::CpuProbe fake_probe(const FakeCpu& cpu) {
    current_cpu = cpu;
    xgetbv_calls = 0;
    return {[](std::uint32_t leaf, std::uint32_t) {
                loader::CpuidRegisters r;
                if (leaf == 0) r.eax = current_cpu.max_basic;
                if (leaf == 1) r.ecx = current_cpu.leaf1_ecx;
                if (leaf == 7) r.ebx = current_cpu.leaf7_ebx;
                if (leaf == 0x80000000u) r.eax = current_cpu.max_extended;
                if (leaf == 0x80000001u) r.ecx = current_cpu.leaf81_ecx;
                return r;
            },
            [](std::uint32_t index) {
                ++xgetbv_calls;
                return index == 0 ? current_cpu.xcr0 : 0;
            }};
}

// Sets (or, with nullopt, removes) environment variables for one scope and restores them.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
        for (const auto& [name, value] : values) set(name, value);
    }
    void set(const char* name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A folder removed when the test program ends: modules loaded from it stay loaded, and a
// file deleted earlier could hand its device and inode numbers to a later test's file.
struct TemporaryFolder {
    std::filesystem::path path;
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qor-loader-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
        static struct Sweeper {
            std::vector<std::filesystem::path> folders;
            pid_t owner = ::getpid();
            ~Sweeper() {
                if (::getpid() != owner) return;
                for (const auto& folder : folders) {
                    std::error_code ec;
                    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
                    std::filesystem::remove_all(folder, ec);
                }
            }
        } sweeper;
        sweeper.folders.push_back(path);
    }
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::vector<std::string> file_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The file mapped at `address` in this process, as /proc/self/maps names it.
inline std::string mapped_file_of(const void* address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const auto where = reinterpret_cast<std::uintptr_t>(address);
    while (std::getline(maps, line)) {
        std::uintptr_t from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) != 2 || where < from || where >= to) continue;
        size_t slash = line.find('/');
        return slash == std::string::npos ? "" : line.substr(slash);
    }
    return "";
}

}  // namespace qor::test
