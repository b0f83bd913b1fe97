// The variant loader's Windows services under their real conditions: CNG digests, the cache
// under "LOCALAPPDATA" with ".dll" copies, the read-only sharing of a tested copy, the rename
// that takes POSIX semantics when a plain one is refused, and loading through LoadLibraryExW.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "loader/digest.h"
#include "loader/platform.h"
#include "loader/variant_loader.h"
#include "tests/loader/fixture_variant.h"

namespace qor::loader {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A folder of the test's own, with a name outside ASCII, as "LOCALAPPDATA" for the test.
struct CacheRig {
    fs::path root = fs::temp_directory_path() / (L"qor-loader-\u010d\u00e1st-" + std::to_wstring(std::random_device{}()));
    fs::path cache = root / "QOR" / "simd";
    CacheRig() {
        fs::create_directories(root);
        SetEnvironmentVariableW(L"LOCALAPPDATA", root.c_str());
        SetEnvironmentVariableW(L"QOR_SIMD_CACHE", nullptr);
        SetEnvironmentVariableW(L"QOR_SIMD", L"v1");  // the one fixture level every processor runs
    }
    ~CacheRig() {
        SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
        SetEnvironmentVariableW(L"QOR_SIMD", nullptr);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

TEST(LoaderWindows, Sha256ThroughCng) {
    EXPECT_EQ(sha256_text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_text(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(LoaderWindows, CachesADllCopyAndLoadsIt) {
    CacheRig rig;
    const std::string image = read_bytes(QOR_FIXTURE_V1);
    ASSERT_FALSE(image.empty());
    const std::string digest = sha256_text(image);
    const VariantRecord records[] = {{digest, image, 1}};

    struct Case {
        const char* what;
        const char* before;  // what lies in the cache: nothing, a damaged copy, the right one
    } cases[] = {{"empty cache", ""}, {"one byte changed", "damaged"}, {"right copy", "right"}};
    int round = 0;
    for (const Case& c : cases) {
        // A base of each case's own: a loaded copy stays loaded, and so cannot be removed.
        const fs::path base = rig.root / std::to_string(round++), cache = base / "QOR" / "simd";
        SetEnvironmentVariableW(L"LOCALAPPDATA", base.c_str());
        const fs::path cached = cache / (digest + ".dll");
        if (*c.before) {
            fs::create_directories(cache);
            std::string bytes = image;
            if (std::string_view(c.before) == "damaged") bytes[bytes.size() / 2] ^= 1;
            write_bytes(cached, bytes);
        }
        VariantLoader loader;
    loader.variants = records;
    loader.cpu = native_cpu_probe();
        ASSERT_TRUE(loader_init(loader, "C:\\plug-ins\\ZEL-MOR.vst3")) << c.what << ": " << loader.last_attempt;
        EXPECT_TRUE(loader.last_attempt.ends_with(", použiteľné v1, verzia v1 (cache)")) << loader.last_attempt;
        EXPECT_EQ(read_bytes(cached), image) << c.what;
        EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 1) << c.what;
        auto* fixture = static_cast<const test::FixtureVariant*>(loader_get_factory(loader, test::kFixtureFactoryId));
        ASSERT_NE(fixture, nullptr);
        EXPECT_EQ(fixture->level, 1);
        loader_deinit(loader);
    }
}

TEST(LoaderWindows, NoCacheBaseAndNoEntry) {
    CacheRig rig;
    SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
    const std::string image = read_bytes(QOR_FIXTURE_V1);
    const std::string digest = sha256_text(image);
    const VariantRecord records[] = {{digest, image, 1}};
    VariantLoader without_base;
    without_base.variants = records;
    without_base.cpu = native_cpu_probe();
    EXPECT_FALSE(loader_init(without_base, "x"));
    EXPECT_TRUE(without_base.last_attempt.ends_with(
        ", v1 zlyhala: cache: nie je priečinok cache (LOCALAPPDATA / HOME), ŽIADNA verzia"))
        << without_base.last_attempt;

    SetEnvironmentVariableW(L"LOCALAPPDATA", rig.root.c_str());
    const std::string no_entry = read_bytes(QOR_FIXTURE_WITHOUT_ENTRY);
    const std::string no_entry_digest = sha256_text(no_entry);
    const VariantRecord broken[] = {{no_entry_digest, no_entry, 1}};
    VariantLoader loader;
    loader.variants = broken;
    loader.cpu = native_cpu_probe();
    EXPECT_FALSE(loader_init(loader, "x"));
    EXPECT_TRUE(loader.last_attempt.ends_with(", v1 zlyhala: verzia nemá clap_entry, ŽIADNA verzia")) << loader.last_attempt;
}

// A tested copy is held with read-only sharing: nothing replaces it until it is closed. A copy
// that someone merely has open (sharing delete, as a loaded module's file is) refuses the
// plain rename with access denied, and the rename with POSIX semantics replaces it.
TEST(LoaderWindows, TestedCopyCannotBeReplacedWhileOpen) {
    CacheRig rig;
    fs::create_directories(rig.cache);
    const fs::path target = rig.cache / "copy.dll", incoming = rig.cache / "incoming.tmp";
    write_bytes(target, "tested");

    auto tested = platform::open_for_test(utf8(target));
    ASSERT_TRUE(tested);
    write_bytes(incoming, "replacement");
    auto refused = platform::rename_replacing(utf8(incoming), utf8(target));
    EXPECT_FALSE(refused);
    EXPECT_FALSE(platform::create_new(utf8(target)));  // nor removed and made anew
    platform::close(*tested);
    EXPECT_EQ(read_bytes(target), "tested");

    HANDLE reader = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    const bool plain = MoveFileExW(incoming.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
    const DWORD plain_error = GetLastError();
    auto renamed = platform::rename_replacing(utf8(incoming), utf8(target));
    CloseHandle(reader);
    if (!plain) {
        EXPECT_EQ(plain_error, DWORD(ERROR_ACCESS_DENIED));
    }
    if (!plain && !renamed && renamed.error().ends_with("chyba 87"))  // wine 8 has no FileRenameInfoEx
        GTEST_SKIP() << "this system renames with POSIX semantics only through NtSetInformationFile";
    ASSERT_TRUE(renamed || plain) << renamed.error();
    EXPECT_EQ(read_bytes(target), "replacement");
    EXPECT_FALSE(fs::exists(incoming));
}

}  // namespace
}  // namespace qor::loader
