// The outer module on Windows: the four processor-level builds it embeds, chosen by the
// processor, cached as ".dll" copies and loaded through the loader's Windows services; and
// the outer modules themselves, which export only their entry points and import only the
// system's own DLLs.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "framework/clap/core.h"
#include "loader/digest.h"
#include "loader/embedded_variants.h"
#include "loader/variant_loader.h"

namespace qor::loader {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact, as text mode on Windows would turn CR LF into LF and the
// comparison with the embedded image would fail. A file that can't be opened gives an empty
// string.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const char* const kStagedBuilds[] = {QOR_VARIANT_V1, QOR_VARIANT_V2, QOR_VARIANT_V3, QOR_VARIANT_V4};

// Records run from level 4 down to level 1, so level 3 is found at index 1. The level must lie in
// 1 to 4, as the index isn't checked.
std::string digest_of_level(int level) { return std::string(embedded_variants()[size_t(4 - level)].digest_text); }

// Processors described by their CPUID and XGETBV answers: the x86-64 baseline, and one with
// AVX2 but without AVX-512.
bool g_avx2 = false;
// The probe is a plain function without a context argument, so the described processor is passed
// through g_avx2. Leaves 0 and 0x80000000 report the highest leaf that may be asked for, and they
// answer for both processors. The subleaf is ignored.
CpuidRegisters described_cpuid(std::uint32_t leaf, std::uint32_t) {
    CpuidRegisters r;
    if (leaf == 0) r.eax = 7;
    if (leaf == 0x80000000u) r.eax = 0x80000001u;
    if (!g_avx2) return r;
    // Builds a register from bit numbers in any order: {5, 3, 8} gives 0x20 + 0x8 + 0x100 = 0x128.
    auto bits = [](std::initializer_list<int> list) {
        std::uint32_t v = 0;
        for (int b : list) v |= 1u << b;
        return v;
    };
    if (leaf == 1) r.ecx = bits({9, 19, 20, 23, 28, 12, 29, 22, 26, 27});
    if (leaf == 7) r.ebx = bits({5, 3, 8});
    if (leaf == 0x80000001u) r.ecx = bits({5});
    return r;
}
// Bits 0 to 2 are set and the higher ones are clear, so the enabled register state agrees with a
// processor that has AVX2 but no AVX-512.
std::uint64_t described_xgetbv(std::uint32_t) { return g_avx2 ? 0x7 : 0; }

std::string utf8(const fs::path& path) {
    // In C++20 u8string() returns char8_t text, which doesn't convert to std::string, so the bytes
    // are copied one by one.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The file a loaded module was mapped from.
fs::path module_file_of(const void* address) {
    HMODULE module = nullptr;
    // With FROM_ADDRESS the second argument is an address inside the module, not a name.
    // UNCHANGED_REFCOUNT takes no reference, so there is nothing to free afterwards.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return {};
    wchar_t name[32768];
    const DWORD n = GetModuleFileNameW(module, name, 32768);
    return fs::path(std::wstring(name, n));
}

TEST(OuterModuleWindows, RecordsAreTheFourBuildsEachAfterItsDigest) {
    auto records = embedded_variants();
    ASSERT_EQ(records.size(), 4u);
    std::set<std::string> digests;
    for (size_t i = 0; i < 4; ++i) {
        const VariantRecord& r = records[i];
        // Index 0 must hold level 4 and index 3 level 1; digest_of_level relies on this order.
        EXPECT_EQ(r.level, 4 - i);
        ASSERT_EQ(r.digest_text.size(), 64u);
        // Compares addresses, not contents: the image has to start right behind the 64 digest
        // characters in memory.
        EXPECT_EQ(r.image.data(), r.digest_text.data() + 64);
        EXPECT_EQ(r.image, read_bytes(kStagedBuilds[r.level - 1])) << "level " << int(r.level);
        // The build's digest (CMake's) agrees with the system's CNG over the embedded bytes.
        EXPECT_EQ(sha256_text(r.image), r.digest_text);
        digests.insert(std::string(r.digest_text));
    }
    // Four different digests rule out one build being embedded under two levels.
    EXPECT_EQ(digests.size(), 4u);
}

TEST(OuterModuleWindows, TheProcessorChoosesTheBuildLoadedFromItsDllCopy) {
    // The random suffix gives each run its own folder, so the listing at the end isn't disturbed
    // by copies from an earlier run.
    const fs::path root = fs::temp_directory_path() / ("qor-outer-" + std::to_string(std::random_device{}()));
    const fs::path cache = root / "simd";
    SetEnvironmentVariableW(L"QOR_SIMD_CACHE", cache.c_str());
    // A null value removes the variable, so a setting inherited from the surrounding environment
    // can't influence the rows.
    SetEnvironmentVariableW(L"QOR_SIMD_LOG", nullptr);
    struct Row {
        bool avx2;
        const wchar_t* simd;
        const char* line;
        int level;
    };
    // The level used is the lower of the processor's and the cap in QOR_SIMD. " V2 " caps v3 to 2
    // despite its spaces and capital, while "avx2" is no level and leaves 3.
    const Row rows[] = {
        {true, nullptr, "procesor v3, použiteľné v3, verzia v3 (cache)", 3},
        {true, L" V2 ", "procesor v3, použiteľné v2, verzia v2 (cache)", 2},
        {true, L"avx2", "procesor v3, použiteľné v3, verzia v3 (cache)", 3},
        {false, nullptr, "procesor v1, použiteľné v1, verzia v1 (cache)", 1},
    };
    for (const Row& row : rows) {
        // Must be set before loader_init, since the probe functions read the flag when they are
        // called.
        g_avx2 = row.avx2;
        SetEnvironmentVariableW(L"QOR_SIMD", row.simd);
        VariantLoader loader;
        loader.variants = embedded_variants();
        loader.cpu = {described_cpuid, described_xgetbv};
        ASSERT_TRUE(loader_init(loader, "C:\\plug-ins\\ZEL-MOR.vst3")) << loader.last_attempt;
        EXPECT_EQ(loader.last_attempt, row.line);
        EXPECT_EQ(loader.loaded_level, row.level);
        auto* factory = static_cast<const clap_plugin_factory_t*>(loader_get_factory(loader, CLAP_PLUGIN_FACTORY_ID));
        ASSERT_NE(factory, nullptr);
        // Compares the files themselves, not the spelling of their paths, which may differ for the
        // temporary folder, for example by short names.
        EXPECT_TRUE(fs::equivalent(module_file_of(factory), cache / (digest_of_level(row.level) + ".dll"))) << row.line;
        ASSERT_EQ(factory->get_plugin_count(factory), 1u);
        EXPECT_STREQ(factory->get_plugin_descriptor(factory, 0)->name, "ZEL-MOR");
        loader_deinit(loader);
    }
    // The variables belong to the whole process, so they are removed before other tests run.
    SetEnvironmentVariableW(L"QOR_SIMD", nullptr);
    SetEnvironmentVariableW(L"QOR_SIMD_CACHE", nullptr);
    // One copy per level used, and no temporary file left. (The copies stay loaded.)
    std::vector<std::string> names, expected;
    for (const auto& entry : fs::directory_iterator(cache)) names.push_back(utf8(entry.path().filename()));
    for (int level : {1, 2, 3}) expected.push_back(digest_of_level(level) + ".dll");
    // Directory order is unspecified and digests don't sort by level, so both lists are sorted
    // before the comparison.
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

// A module's import and export tables, read from its file.
struct ModuleTables {
    std::set<std::string> imports, exports;
    // Tells a file that couldn't be parsed from one whose tables are empty.
    bool read = false;
};

// Parses the file's bytes without loading the module, so none of its code runs. The tables refer
// to each other by addresses relative to the loaded image (RVAs), and each must be turned into a
// file offset first.
ModuleTables tables_of(const std::string& bytes) {
    ModuleTables t;
    auto at = [&](size_t offset, size_t size) { return offset + size <= bytes.size() ? bytes.data() + offset : nullptr; };
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(at(0, sizeof(IMAGE_DOS_HEADER)));
    if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE) return t;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(at(size_t(dos->e_lfanew), sizeof(IMAGE_NT_HEADERS64)));
    // The structures used here have the 64-bit layout, so a 32-bit module is turned away with read
    // still false.
    if (!nt || nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return t;
    const auto* sections = IMAGE_FIRST_SECTION(nt);
    // Finds the section holding the address and moves it to that section's place in the file. With
    // a section at RVA 0x2000 stored at 0x600, RVA 0x2010 becomes 0x610.
    auto file_offset = [&](DWORD rva) -> size_t {
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
            const IMAGE_SECTION_HEADER& s = sections[i];
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + std::max(s.Misc.VirtualSize, s.SizeOfRawData))
                return rva - s.VirtualAddress + s.PointerToRawData;
        }
        // An address in no section maps to the end of the file, where at() returns null and
        // text_at() an empty string.
        return bytes.size();
    };
    auto text_at = [&](DWORD rva) {
        const size_t offset = file_offset(rva);
        std::string s;
        for (size_t i = offset; i < bytes.size() && bytes[i]; ++i) s += bytes[i];
        return s;
    };
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // The import table carries no count here: it ends at a descriptor without a name, or where the
    // file ends.
    for (size_t offset = file_offset(imports.VirtualAddress);; offset += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(at(offset, sizeof(IMAGE_IMPORT_DESCRIPTOR)));
        if (!d || d->Name == 0) break;
        std::string name = text_at(d->Name);
        // Windows ignores case in DLL names and linkers spell them differently, so they are
        // lowered to match the list in the test. Export names are case-sensitive and stay as they
        // are.
        std::transform(name.begin(), name.end(), name.begin(), [](char c) { return char(std::tolower(c)); });
        t.imports.insert(name);
    }
    const IMAGE_DATA_DIRECTORY& exports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (exports.Size) {
        const auto* e = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(
            at(file_offset(exports.VirtualAddress), sizeof(IMAGE_EXPORT_DIRECTORY)));
        if (!e) return t;
        for (DWORD i = 0; i < e->NumberOfNames; ++i) {
            // AddressOfNames leads to an array of 4-byte RVAs, one per name, so name 2 is read 8
            // bytes in. Functions exported by ordinal alone have no entry here.
            const auto* name = reinterpret_cast<const DWORD*>(at(file_offset(e->AddressOfNames) + 4 * i, 4));
            if (name) t.exports.insert(text_at(*name));
        }
    }
    t.read = true;
    return t;
}

TEST(OuterModuleWindows, ModulesExportTheirEntriesAloneAndImportOnlySystemDlls) {
    struct Case {
        const char* path;
        std::set<std::string> exports;
    };
    const Case cases[] = {
        {QOR_OUTER_MODULE, {"clap_entry"}},
        {QOR_VST3_MODULE, {"GetPluginFactory", "InitDll", "ExitDll"}},
        {QOR_VARIANT_V3, {"clap_entry"}},
    };
    // The system's own DLLs; the C++, GCC and thread runtimes are linked in.
    const std::set<std::string> system = {"kernel32.dll", "msvcrt.dll", "bcrypt.dll", "user32.dll",  "gdi32.dll",
                                          "opengl32.dll", "shell32.dll", "ole32.dll", "shcore.dll",  "advapi32.dll",
                                          "imm32.dll",    "dwmapi.dll", "winmm.dll", "comctl32.dll", "uxtheme.dll"};
    for (const Case& c : cases) {
        const ModuleTables t = tables_of(read_bytes(c.path));
        ASSERT_TRUE(t.read) << c.path;
        // The sets must be equal, so an additional export fails as well as a missing one.
        EXPECT_EQ(t.exports, c.exports) << c.path;
        // Guards the loop below, which would pass without checking anything if no imports had been
        // found.
        EXPECT_TRUE(t.imports.contains("kernel32.dll")) << c.path;
        for (const std::string& dll : t.imports) EXPECT_TRUE(system.contains(dll)) << c.path << " imports " << dll;
    }
}

}  // namespace
}  // namespace qor::loader
