// The outer module with the real processor-level builds: its record table, the loader's
// choices for processors described by a replaceable CPUID, its exports, and eight processes
// loading it at once on an empty cache.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "loader/digest.h"
#include "loader/embedded_variants.h"
#include "loader/proxy_calls.h"
#include "loader/proxy_entry.h"
#include "loader/variant_loader.h"
#include "tests/loader/loader_rig.h"

namespace {

using namespace qor::loader;
using namespace qor::test;
namespace fs = std::filesystem;

const char* const kStagedBuilds[] = {QOR_VARIANT_V1, QOR_VARIANT_V2, QOR_VARIANT_V3, QOR_VARIANT_V4};

std::string digest_of_level(int level) { return std::string(embedded_variants()[size_t(4 - level)].digest_text); }

std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TEST(OuterModule, RecordsAreTheFourBuildsEachAfterItsDigest) {
    auto records = embedded_variants();
    ASSERT_EQ(records.size(), 4u);
    std::set<std::string> digests;
    for (size_t i = 0; i < 4; ++i) {
        const VariantRecord& r = records[i];
        EXPECT_EQ(r.level, 4 - i);
        ASSERT_EQ(r.digest_text.size(), 64u);
        EXPECT_EQ(r.image.data(), r.digest_text.data() + 64);
        EXPECT_EQ(r.image, read_file(kStagedBuilds[r.level - 1])) << "level " << int(r.level);
        // The build's digest (CMake's) agrees with libcrypto's over the embedded bytes.
        EXPECT_EQ(sha256_text(r.image), r.digest_text);
        EXPECT_EQ(r.digest_text.find_first_not_of("0123456789abcdef"), std::string::npos);
        digests.insert(std::string(r.digest_text));
    }
    EXPECT_EQ(digests.size(), 4u);
}

TEST(OuterModule, ExportsClapEntryAloneAndNeedsNoLibcryptoOrCxxRuntime) {
    const std::string symbols = command_output(std::string("nm -D --defined-only ") + QOR_OUTER_MODULE);
    std::istringstream lines(symbols);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) names.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(names, std::vector<std::string>{"clap_entry"}) << symbols;

    const std::string dynamic = command_output(std::string("readelf -d ") + QOR_OUTER_MODULE);
    ASSERT_NE(dynamic.find("NEEDED"), std::string::npos);
    for (const char* library : {"libcrypto", "libssl", "libstdc++", "libgcc_s", "libX11", "libGL"})
        EXPECT_EQ(dynamic.find(library), std::string::npos) << library;
}

// A loader over the embedded builds with a processor of the test's choosing.
struct OuterRig {
    TemporaryFolder folder;
    fs::path cache = folder.path / "simd";
    ScopedEnvironment env{{"QOR_SIMD_CACHE", cache.string()}, {"QOR_SIMD_LOG", {}}, {"QOR_SIMD", {}}};

    std::unique_ptr<VariantLoader> loader(FakeCpu cpu) {
        auto l = std::make_unique<VariantLoader>();
        l->variants = embedded_variants();
        l->cpu = fake_probe(cpu);
        return l;
    }
    fs::path cached(int level) const { return cache / (digest_of_level(level) + ".so"); }
};

// The build behind a loader: the cached file its plug-in factory is mapped from.
std::string loaded_file(VariantLoader& loader) {
    const void* factory = loader_get_factory(loader, "clap.plugin-factory");
    return factory ? mapped_file_of(factory) : "";
}

TEST(OuterModule, ProcessorAndSimdVariableChooseTheBuild) {
    OuterRig rig;
    struct Row {
        FakeCpu cpu;
        std::optional<std::string> simd;
        const char* line;
        int level;
    };
    const Row rows[] = {
        {avx2_cpu(), {}, "procesor v3, použiteľné v3, verzia v3 (cache)", 3},
        {avx2_cpu(), " V2 ", "procesor v3, použiteľné v2, verzia v2 (cache)", 2},
        {avx2_cpu(), "v4", "procesor v3, použiteľné v3, verzia v3 (cache)", 3},
        {avx2_cpu(), "5", "procesor v3, použiteľné v3, verzia v3 (cache)", 3},
        {avx2_cpu(), "avx2", "procesor v3, použiteľné v3, verzia v3 (cache)", 3},
        {baseline_cpu(), {}, "procesor v1, použiteľné v1, verzia v1 (cache)", 1},
    };
    for (const Row& row : rows) {
        rig.env.set("QOR_SIMD", row.simd);
        auto loader = rig.loader(row.cpu);
        ASSERT_TRUE(loader_init(*loader, QOR_OUTER_MODULE)) << row.line;
        EXPECT_EQ(loader->last_attempt, row.line);
        EXPECT_EQ(loader->loaded_level, row.level);
        EXPECT_EQ(loaded_file(*loader), rig.cached(row.level).string()) << row.line;
        auto* factory = static_cast<const clap_plugin_factory_t*>(loader_get_factory(*loader, "clap.plugin-factory"));
        ASSERT_NE(factory, nullptr);
        ASSERT_EQ(factory->get_plugin_count(factory), 1u);
        EXPECT_STREQ(factory->get_plugin_descriptor(factory, 0)->name, "ZEL-MOR");
    }
    // One copy per level used, and no temporary file left.
    std::vector<std::string> expected;
    for (int level : {1, 2, 3}) expected.push_back(digest_of_level(level) + ".so");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(file_names(rig.cache), expected);
}

TEST(OuterModule, CacheWrittenOnceThenTestedReplacedOrRefused) {
    OuterRig rig;
    // Empty cache: written through the temporary file, then found without writing.
    auto first = rig.loader(avx2_cpu());
    ASSERT_TRUE(loader_init(*first, QOR_OUTER_MODULE));
    EXPECT_EQ(file_names(rig.cache), std::vector<std::string>{digest_of_level(3) + ".so"});
    struct stat before {};
    ASSERT_EQ(::stat(rig.cached(3).c_str(), &before), 0);
    auto second = rig.loader(avx2_cpu());
    ASSERT_TRUE(loader_init(*second, QOR_OUTER_MODULE));
    struct stat after {};
    ASSERT_EQ(::stat(rig.cached(3).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    // One changed byte: replaced by a correct copy, which is loaded. (The damaged copy is put
    // in place by a rename: the loaded file itself must not change under this process.)
    std::string damaged = read_file(rig.cached(3));
    damaged[damaged.size() / 3] ^= 1;
    write_file(rig.folder.path / "damaged", damaged);
    fs::rename(rig.folder.path / "damaged", rig.cached(3));
    auto third = rig.loader(avx2_cpu());
    ASSERT_TRUE(loader_init(*third, QOR_OUTER_MODULE));
    EXPECT_EQ(third->last_attempt, "procesor v3, použiteľné v3, verzia v3 (cache)");
    EXPECT_EQ(sha256_text(read_file(rig.cached(3))), digest_of_level(3));
    EXPECT_EQ(loaded_file(*third), rig.cached(3).string());

    // A location nobody can write in: every level fails on its own, and the next init retries.
    rig.env.set("QOR_SIMD_CACHE", "/proc/self/qor-simd");
    auto refused = rig.loader(avx2_cpu());
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(loader_init(*refused, QOR_OUTER_MODULE));
        const std::string& line = refused->last_attempt;
        EXPECT_TRUE(line.starts_with("procesor v3, použiteľné v3, v3 zlyhala: cache: ")) << line;
        EXPECT_NE(line.find(", v2 zlyhala: cache: "), std::string::npos) << line;
        EXPECT_NE(line.find(", v1 zlyhala: cache: "), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(", ŽIADNA verzia")) << line;
        EXPECT_EQ(loader_get_factory(*refused, "clap.plugin-factory"), nullptr);
    }
}

TEST(OuterModule, PlantedLinkAndRenameBeforeTheLoadLoadOnlyTestedBytes) {
    OuterRig rig;
    fs::create_directories(rig.cache);
    fs::path victim = rig.folder.path / "victim";
    write_file(victim, "keep me");
    fs::create_symlink(victim, rig.cache / temporary_name(digest_of_level(3) + ".so", std::uint64_t(::getpid())));
    // Between the digest test and the load, the level-1 build is renamed over the path.
    fs::path replacement = rig.folder.path / "replacement.so";
    write_file(replacement, read_file(QOR_VARIANT_V1));
    auto loader = rig.loader(avx2_cpu());
    loader->hooks = {[](void* context, const std::string& cached_path) {
                         fs::rename(*static_cast<fs::path*>(context), cached_path);
                     },
                     &replacement};
    ASSERT_TRUE(loader_init(*loader, QOR_OUTER_MODULE)) << loader->last_attempt;
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(sha256_text(read_file(rig.cached(3))), digest_of_level(1));
    // What runs is the tested v3 copy, which no name in the folder holds any more.
    EXPECT_EQ(loaded_file(*loader), rig.cached(3).string() + " (deleted)");
    EXPECT_EQ(file_names(rig.cache), std::vector<std::string>{digest_of_level(3) + ".so"});
}

TEST(OuterModule, InitCountAndGetFactoryThroughTheProxy) {
    OuterRig rig;
    auto loader = rig.loader(avx2_cpu());
    EXPECT_EQ(loader_get_factory(*loader, "clap.plugin-factory"), nullptr);
    loader_deinit(*loader);
    EXPECT_EQ(loader->init_count, 0u);
    ASSERT_TRUE(loader_init(*loader, QOR_OUTER_MODULE));
    ASSERT_TRUE(loader_init(*loader, QOR_OUTER_MODULE));
    EXPECT_EQ(loader->init_count, 2u);
    loader_deinit(*loader);
    loader_deinit(*loader);
    loader_deinit(*loader);
    EXPECT_EQ(loader->init_count, 0u);
    EXPECT_NE(loader_get_factory(*loader, "clap.plugin-factory"), nullptr);  // loaded for good
}

// The proxy entry itself, once per process (what it loads stays loaded): each row runs in a
// child that gives the process's loader its processor and reports the log line.
TEST(OuterModule, ProxyEntryOnDescribedProcessors) {
    OuterRig rig;
    fs::path log = rig.folder.path / "loader.log";
    rig.env.set("QOR_SIMD_LOG", log.string());
    struct Row {
        FakeCpu cpu;
        std::optional<std::string> simd;
        const char* line;
    };
    const Row rows[] = {
        {avx2_cpu(), {}, "simd: procesor v3, použiteľné v3, verzia v3 (cache)"},
        {avx2_cpu(), " V2 ", "simd: procesor v3, použiteľné v2, verzia v2 (cache)"},
        {avx2_cpu(), "avx2", "simd: procesor v3, použiteľné v3, verzia v3 (cache)"},
        {v2_cpu(), "x86-64-v4", "simd: procesor v2, použiteľné v2, verzia v2 (cache)"},
    };
    for (const Row& row : rows) {
        std::error_code ec;
        fs::remove(log, ec);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (row.simd) ::setenv("QOR_SIMD", row.simd->c_str(), 1);
            process_loader().cpu = fake_probe(row.cpu);
            const clap_plugin_entry_t& entry = proxy_entry;
            bool ok = entry.clap_version.major == 1 && entry.clap_version.minor == 2 && entry.clap_version.revision == 2;
            ok = ok && entry.get_factory("clap.plugin-factory") == nullptr;  // before init
            entry.deinit();                                                 // forwards nothing
            ok = ok && entry.init(QOR_OUTER_MODULE) && entry.init(QOR_OUTER_MODULE);
            ok = ok && process_loader().init_count == 2;
            entry.deinit();
            entry.deinit();
            ok = ok && process_loader().init_count == 0 && entry.get_factory("clap.plugin-factory") != nullptr;
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << row.line;
        EXPECT_EQ(read_file(log), std::string(row.line) + "\n");
    }
}

// Child of EightProcessesOnAnEmptyCache: waits for the start, loads the installed outer
// module through its clap_entry and checks the build it got. Returns the exit status.
int load_in_child(int start_pipe, std::optional<std::string> simd, int expected_level, const std::string& cache) {
    char go;
    if (::read(start_pipe, &go, 1) != 0) return 10;
    if (simd) ::setenv("QOR_SIMD", simd->c_str(), 1);
    void* module = ::dlopen(QOR_OUTER_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!module) return 11;
    auto* entry = static_cast<const clap_plugin_entry_t*>(::dlsym(module, "clap_entry"));
    if (!entry || !entry->init(QOR_OUTER_MODULE)) return 12;
    auto* factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory("clap.plugin-factory"));
    if (!factory || factory->get_plugin_count(factory) != 1) return 13;
    if (std::strcmp(factory->get_plugin_descriptor(factory, 0)->name, "ZEL-MOR") != 0) return 14;
    // The tested copy of the expected level; another process may have renamed its own,
    // equal copy over the path since.
    std::string mapped = mapped_file_of(factory);
    std::string want = cache + "/" + digest_of_level(expected_level) + ".so";
    if (mapped != want && mapped != want + " (deleted)") return 15;
    entry->deinit();
    return 0;
}

TEST(OuterModule, EightProcessesOnAnEmptyCache) {
    OuterRig rig;
    fs::path log = rig.folder.path / "loader.log";
    rig.env.set("QOR_SIMD_LOG", log.string());
    const std::uint8_t detected = detect_level(native_cpu_probe());
    const std::optional<std::string> settings[] = {std::nullopt, "2"};

    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    std::set<int> levels_used;
    for (int i = 0; i < 8; ++i) {
        const auto& simd = settings[i % 2];
        const int level = effective_level(detected, simd ? parse_level_cap(*simd) : std::nullopt);
        levels_used.insert(level);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(start[1]);
            ::_exit(load_in_child(start[0], simd, level, rig.cache.string()));
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);  // every child starts now
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << pid;
    }

    // Exactly one valid copy per level used, and no temporary files.
    std::vector<std::string> expected;
    for (int level : levels_used) expected.push_back(digest_of_level(level) + ".so");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(file_names(rig.cache), expected);
    for (int level : levels_used) EXPECT_EQ(sha256_text(read_file(rig.cached(level))), digest_of_level(level));
    std::istringstream lines(read_file(log));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        EXPECT_TRUE(line.starts_with("simd: procesor ") && line.ends_with(" (cache)")) << line;
    EXPECT_EQ(count, 8);
}

}  // namespace
