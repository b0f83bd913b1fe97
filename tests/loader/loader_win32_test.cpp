// The variant loader's Windows services under their real conditions: CNG digests, the cache
// under "LOCALAPPDATA" with ".dll" copies, the read-only sharing of a tested copy, the rename
// that takes POSIX semantics when a plain one is refused, and loading through LoadLibraryExW.
// The cases between processes run this test program again as the other process: a child
// does its part (named in its environment) before any test runs, and exits.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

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

std::wstring wide(const std::string& s) {
    std::wstring out(s.size() + 1, L'\0');
    out.resize(MultiByteToWideChar(CP_UTF8, 0, s.c_str(), int(s.size()), out.data(), int(out.size())));
    return out;
}

std::string env_text(const wchar_t* name) {
    wchar_t value[32768];
    const DWORD n = GetEnvironmentVariableW(name, value, 32768);
    return n && n < 32768 ? utf8(fs::path(std::wstring(value, n))) : std::string();
}

// ---- The other process ----------------------------------------------------------------------

// Its part, from "QOR_TEST_CHILD":
//   "replace": rename QOR_TEST_INCOMING over QOR_TEST_TARGET, also by deleting the target and
//     by opening it for writing; exit 0 when the target was replaced, 10 + a bit per refused
//     way (1 rename, 2 delete, 4 open for writing) when none worked, 20 when some did but not all
//     were refused; reading the target must work either way (else 30).
//   "load": init a loader over the v1 fixture with the environment as it is, write its log
//     text to QOR_TEST_OUT, exit 0 when a build was loaded, 1 when none.
int child_replace() {
    const std::string target = env_text(L"QOR_TEST_TARGET"), incoming = env_text(L"QOR_TEST_INCOMING");
    HANDLE reader = CreateFileW(wide(target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (reader == INVALID_HANDLE_VALUE) return 30;
    CloseHandle(reader);
    int refused = 0;
    if (!platform::rename_replacing(incoming, target)) refused |= 1;
    if (refused == 0) return 0;
    if (!DeleteFileW(wide(target).c_str())) refused |= 2;
    HANDLE writer = CreateFileW(wide(target).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (writer == INVALID_HANDLE_VALUE) {
        refused |= 4;
    } else {
        CloseHandle(writer);
    }
    return refused == 7 ? 10 + refused : 20;
}

int child_load() {
    const std::string image = read_bytes(QOR_FIXTURE_V1), digest = sha256_text(image);
    const VariantRecord records[] = {{digest, image, 1}};  // views of the two
    VariantLoader loader;
    loader.variants = records;
    loader.cpu = native_cpu_probe();
    const bool loaded = loader_init(loader, "C:\\plug-ins\\ZEL-MOR.vst3");
    std::ofstream(fs::path(wide(env_text(L"QOR_TEST_OUT"))), std::ios::binary) << loader.last_attempt;
    return loaded ? 0 : 1;
}

// The child's part runs once every static object of the program is made, as the first thing
// GoogleTest does.
class ChildPart : public testing::Environment {
public:
    void SetUp() override {
        const std::string role = env_text(L"QOR_TEST_CHILD");
        if (role.empty()) return;
        std::fflush(nullptr);
        std::_Exit(role == "replace" ? child_replace() : role == "load" ? child_load() : 99);
    }
};
testing::Environment* const g_child_part = testing::AddGlobalTestEnvironment(new ChildPart);

// Starts this program as the other process with `role` and `variables` (name, value) added to
// the environment.
HANDLE start_child(const char* role, const std::vector<std::pair<const wchar_t*, std::wstring>>& variables) {
    SetEnvironmentVariableW(L"QOR_TEST_CHILD", wide(role).c_str());
    for (const auto& [name, value] : variables) SetEnvironmentVariableW(name, value.c_str());
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const bool started =
        CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableW(L"QOR_TEST_CHILD", nullptr);
    for (const auto& [name, value] : variables) SetEnvironmentVariableW(name, nullptr);
    if (!started) return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

DWORD wait_for(HANDLE process) {
    if (!process) return DWORD(-1);
    WaitForSingleObject(process, 60000);
    DWORD code = DWORD(-1);
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return code;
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

// Another process can read a tested copy but can neither rename over it, delete it nor open
// it for writing while this process holds it; once it is closed, the other process's rename
// goes through.
TEST(LoaderWindows, AnotherProcessCannotReplaceTheTestedCopyWhileItIsOpen) {
    CacheRig rig;
    fs::create_directories(rig.cache);
    const fs::path target = rig.cache / "copy.dll", incoming = rig.cache / "incoming.tmp";
    write_bytes(target, "tested");
    write_bytes(incoming, "replacement");
    const std::vector<std::pair<const wchar_t*, std::wstring>> paths = {{L"QOR_TEST_TARGET", target.native()},
                                                                       {L"QOR_TEST_INCOMING", incoming.native()}};
    auto tested = platform::open_for_test(utf8(target));
    ASSERT_TRUE(tested);
    EXPECT_EQ(wait_for(start_child("replace", paths)), 17u) << "rename, delete and write all refused";
    platform::close(*tested);
    EXPECT_EQ(read_bytes(target), "tested");

    EXPECT_EQ(wait_for(start_child("replace", paths)), 0u);
    EXPECT_EQ(read_bytes(target), "replacement");
    EXPECT_FALSE(fs::exists(incoming));
}

// Processes that start on an empty cache at the same moment each write a temporary file of
// their own and load a matching copy; one copy stays, no temporary file is left, and a later
// process tests that copy and loads it without writing.
TEST(LoaderWindows, ProcessesAtOnceOnAnEmptyCacheThenOneThatWritesNothing) {
    CacheRig rig;
    const std::string image = read_bytes(QOR_FIXTURE_V1);
    const fs::path cached = rig.cache / (sha256_text(image) + ".dll");
    constexpr int kProcesses = 4;
    std::vector<HANDLE> children;
    std::vector<fs::path> outs;
    for (int i = 0; i < kProcesses; ++i) {
        outs.push_back(rig.root / ("out-" + std::to_string(i) + ".txt"));
        children.push_back(start_child("load", {{L"QOR_TEST_OUT", outs.back().native()}}));
    }
    for (int i = 0; i < kProcesses; ++i) {
        EXPECT_EQ(wait_for(children[size_t(i)]), 0u) << read_bytes(outs[size_t(i)]);
        EXPECT_TRUE(read_bytes(outs[size_t(i)]).ends_with(", použiteľné v1, verzia v1 (cache)")) << read_bytes(outs[size_t(i)]);
    }
    EXPECT_EQ(read_bytes(cached), image);
    EXPECT_EQ(std::distance(fs::directory_iterator(rig.cache), fs::directory_iterator()), 1);

    const auto written = fs::last_write_time(cached);
    EXPECT_EQ(wait_for(start_child("load", {{L"QOR_TEST_OUT", outs[0].native()}})), 0u) << read_bytes(outs[0]);
    EXPECT_EQ(fs::last_write_time(cached), written);
    EXPECT_EQ(std::distance(fs::directory_iterator(rig.cache), fs::directory_iterator()), 1);
}

// The temporary name carries the process id: a leftover under this process's name is removed
// and the copy written anew; the copy's name is the digest with ".dll", and the log line ends
// in a line feed alone.
TEST(LoaderWindows, LeftoverAtTheTemporaryNameAndTheLogLine) {
    CacheRig rig;
    const std::string image = read_bytes(QOR_FIXTURE_V1);
    const std::string digest = sha256_text(image);
    fs::create_directories(rig.cache);
    const fs::path leftover = rig.cache / ("." + digest + ".dll." + std::to_string(GetCurrentProcessId()) + ".tmp");
    write_bytes(leftover, "left over by an earlier process of the same id");
    const fs::path log = rig.root / "simd.log";
    SetEnvironmentVariableW(L"QOR_SIMD_LOG", log.c_str());
    const VariantRecord records[] = {{digest, image, 1}};
    VariantLoader loader;
    loader.variants = records;
    loader.cpu = native_cpu_probe();
    const bool loaded = loader_init(loader, "x");
    SetEnvironmentVariableW(L"QOR_SIMD_LOG", nullptr);
    ASSERT_TRUE(loaded) << loader.last_attempt;
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(read_bytes(rig.cache / (digest + ".dll")), image);
    EXPECT_EQ(read_bytes(log), "simd: " + loader.last_attempt + "\n");
    loader_deinit(loader);
}

// A cache folder that cannot be made (a file stands where a parent folder should be) fails
// every level up to the effective one with a "cache: " message of its own, ends the line in
// ", ŽIADNA verzia", and the next init tries again.
TEST(LoaderWindows, CacheThatCannotBeMadeFailsEveryLevelAndTheNextInitTriesAgain) {
    CacheRig rig;
    write_bytes(rig.root / "QOR", "a file, not a folder");
    SetEnvironmentVariableW(L"QOR_SIMD", L"v2");
    const std::string v1 = read_bytes(QOR_FIXTURE_V1), v2 = read_bytes(QOR_FIXTURE_V2);
    const std::string v1_digest = sha256_text(v1), v2_digest = sha256_text(v2);
    const VariantRecord records[] = {{v2_digest, v2, 2}, {v1_digest, v1, 1}};
    VariantLoader loader;
    loader.variants = records;
    loader.cpu = native_cpu_probe();
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(loader_init(loader, "x"));
        const std::string& line = loader.last_attempt;
        const size_t v2_at = line.find(", v2 zlyhala: cache: "), v1_at = line.find(", v1 zlyhala: cache: ");
        EXPECT_NE(v2_at, std::string::npos) << line;
        EXPECT_NE(v1_at, std::string::npos) << line;
        EXPECT_LT(v2_at, v1_at) << line;
        EXPECT_TRUE(line.ends_with(", ŽIADNA verzia")) << line;
        EXPECT_NE(line.find("chyba "), std::string::npos) << line;  // the system's error code
        EXPECT_EQ(loader_get_factory(loader, test::kFixtureFactoryId), nullptr);
    }
    loader_deinit(loader);  // nothing to forward
    EXPECT_EQ(loader.init_count, 0u);
}

}  // namespace
}  // namespace qor::loader
