// The variant loader against fixture builds that count their calls: level detection, the
// "QOR_SIMD" cap, the cache folder, the digest-tested cache, the fall-through, the log line
// and the forwarding of the entry's calls.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "loader/digest.h"
#include "loader/variant_loader.h"
#include "tests/loader/fixture_variant.h"
#include "tests/loader/loader_rig.h"

namespace {

using namespace qor::loader;
using namespace qor::test;
namespace fs = std::filesystem;

TEST(Sha256, PublishedVectors) {
    EXPECT_EQ(sha256_text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes leave too little room in a 64-byte block for SHA-256's padding byte and
    // 8-byte length, so the padding spills into a second block.
    EXPECT_EQ(sha256_text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes make the digest carry its state across thousands of blocks.
    EXPECT_EQ(sha256_text(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Each row pairs a described processor with the level detect_level must report. Most rows start
// from the full AVX-512 processor and take one thing away, so a wrong level points at that one
// condition.
TEST(CpuLevel, LevelTableAndOperatingSystemSupport) {
    struct Row {
        const char* what;
        FakeCpu cpu;
        std::uint8_t level;
    };
    std::vector<Row> rows = {
        {"baseline", baseline_cpu(), 1},
        {"v2", v2_cpu(), 2},
        {"AVX2 without AVX-512", avx2_cpu(), 3},
        {"AVX-512", avx512_cpu(), 4},
    };
    // Takes the processor by value, so a change stays in its own row and the next row starts from
    // an unchanged description.
    auto with = [](FakeCpu cpu, auto change) {
        change(cpu);
        return cpu;
    };
    // Each feature of a level, missing alone, stops at the level below.
    for (int bit : {9, 19, 20, 23})
        rows.push_back({"v2 bit missing", with(avx512_cpu(), [&](FakeCpu& c) { c.leaf1_ecx &= ~(1u << bit); }), 1});
    // Bits 26 and 27 also belong to kV3Ecx but are left out here, since they concern the system's
    // saving of registers and have rows of their own below.
    for (int bit : {28, 12, 29, 22})
        rows.push_back({"v3 leaf 1 bit missing", with(avx512_cpu(), [&](FakeCpu& c) { c.leaf1_ecx &= ~(1u << bit); }), 2});
    for (int bit : {5, 3, 8})
        rows.push_back({"v3 leaf 7 bit missing", with(avx512_cpu(), [&](FakeCpu& c) { c.leaf7_ebx &= ~(1u << bit); }), 2});
    // LZCNT is reported in extended leaf 80000001h, apart from the other v3 features, so it needs
    // its own row.
    rows.push_back({"no LZCNT", with(avx512_cpu(), [](FakeCpu& c) { c.leaf81_ecx = 0; }), 2});
    for (int bit : {16, 30, 28, 17, 31})
        rows.push_back({"v4 bit missing", with(avx512_cpu(), [&](FakeCpu& c) { c.leaf7_ebx &= ~(1u << bit); }), 3});
    // The operating system's part.
    rows.push_back({"no XSAVE", with(avx512_cpu(), [](FakeCpu& c) { c.leaf1_ecx &= ~(1u << 26); }), 2});
    // With this bit clear XGETBV must not be executed, so the level stops at 2 even though the
    // fake's XCR0 value would allow 4.
    rows.push_back({"no OSXSAVE", with(avx512_cpu(), [](FakeCpu& c) { c.leaf1_ecx &= ~(1u << 27); }), 2});
    // AVX needs both bit 1 (SSE state) and bit 2 (AVX state). 0x3 lacks bit 2, 0x5 lacks bit 1,
    // and 0x1 and 0x0 lack both.
    for (std::uint64_t xcr0 : {0x3, 0x5, 0x1, 0x0})
        rows.push_back({"XCR0 without SSE or AVX state", with(avx512_cpu(), [&](FakeCpu& c) { c.xcr0 = xcr0; }), 2});
    // AVX-512 needs bits 5, 6 and 7 on top of 0x7, together 0xe7. 0x7 has none of the three, 0x67
    // lacks bit 7, 0xa7 lacks bit 6 and 0xc7 lacks bit 5; the AVX bits are present in each, so
    // level 3 remains.
    for (std::uint64_t xcr0 : {0x7, 0x67, 0xa7, 0xc7})
        rows.push_back({"XCR0 without all AVX-512 state", with(avx512_cpu(), [&](FakeCpu& c) { c.xcr0 = xcr0; }), 3});
    // Leaves beyond the reported maxima are not read.
    rows.push_back({"highest basic leaf 6", with(avx512_cpu(), [](FakeCpu& c) { c.max_basic = 6; }), 2});
    // The fake still answers leaf 80000001h with LZCNT here, so a detection that skipped the check
    // of the maximum would report 4.
    rows.push_back({"no extended leaves", with(avx512_cpu(), [](FakeCpu& c) { c.max_extended = 0; }), 2});
    // One short of the leaf that holds LZCNT, the boundary case of the same check.
    rows.push_back({"highest extended leaf 80000000h", with(avx512_cpu(), [](FakeCpu& c) { c.max_extended = 0x80000000u; }), 2});
    // A level counts only on top of every lower one.
    rows.push_back({"AVX-512 bits on a v2 processor", with(v2_cpu(), [](FakeCpu& c) { c.leaf7_ebx = kV4Ebx7; c.xcr0 = kXcr0Avx512; }), 2});
    // SSE4.2 belongs to v2, so its absence drops the result to 1 although the v3 and v4 bits are
    // all set.
    rows.push_back({"v3 and v4 bits without SSE4.2", with(avx512_cpu(), [](FakeCpu& c) { c.leaf1_ecx &= ~(1u << 20); }), 1});

    // fake_probe keeps the processor in a global that its callbacks read, so each probe has to be
    // used before the next one is made.
    for (const Row& row : rows) EXPECT_EQ(detect_level(fake_probe(row.cpu)), row.level) << row.what;

    // XGETBV is executed only when the processor and the system report it.
    detect_level(fake_probe(with(avx512_cpu(), [](FakeCpu& c) { c.leaf1_ecx &= ~(1u << 27); })));
    // fake_probe resets the counter, so it covers just the detection on the line above.
    EXPECT_EQ(xgetbv_calls, 0);
    detect_level(fake_probe(baseline_cpu()));
    EXPECT_EQ(xgetbv_calls, 0);
}

// A cap is an optional level: text that names no level gives nullopt, which effective_level treats
// as no cap.
TEST(CpuLevel, SimdVariableLowersNeverRaises) {
    struct Row {
        const char* text;
        std::optional<std::uint8_t> cap;
    };
    // The rows accept surrounding white space, Unicode spaces included, and either letter case.
    // They fit an "x86-64-" prefix taken off once: "x86-64-x86-64" leaves "x86-64", which means
    // level 1, while "x86-64-x86-64-v3" leaves "x86-64-v3", which is no level. White space inside
    // the name is refused, and so are bytes that are not valid UTF-8, such as a lone 0xff, an
    // overlong zero or an encoded surrogate.
    const Row rows[] = {
        {"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}, {"v1", 1}, {"v4", 4}, {"V3", 3}, {" V2 ", 2},
        {"\t x86-64-v3\n", 3}, {"x86-64-3", 3}, {"x86-64-base", 1}, {"X86-64-V4", 4}, {"base", 1},
        {"BASE", 1}, {"x86-64", 1}, {"x86-64-x86-64", 1}, {"\u2003v2\u00a0", 2},
        {"", std::nullopt}, {"5", std::nullopt}, {"0", std::nullopt}, {"v0", std::nullopt}, {"v5", std::nullopt},
        {"avx2", std::nullopt}, {"x86-64-", std::nullopt}, {"x86_64-v3", std::nullopt}, {"v 3", std::nullopt},
        {"vv3", std::nullopt}, {"x86-64-x86-64-v3", std::nullopt}, {"3 ", 3}, {"v3x", std::nullopt},
        {"\xff" "v2", std::nullopt}, {"v2\xc0\x80", std::nullopt}, {"\xed\xa0\x80v2", std::nullopt},
        {"\xc3\xa9", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(parse_level_cap(row.text), row.cap) << '"' << row.text << '"';

    // The result is the smaller of the processor's level and the cap: 3 capped at 2 gives 2, while
    // 3 with a cap of 4 stays 3.
    EXPECT_EQ(effective_level(3, 2), 2);
    EXPECT_EQ(effective_level(3, 4), 3);
    EXPECT_EQ(effective_level(3, std::nullopt), 3);
    EXPECT_EQ(effective_level(1, 1), 1);
    EXPECT_EQ(level_name(1), "v1");
    EXPECT_EQ(level_name(4), "v4");
}

TEST(CacheFolder, VariablesInOrder) {
    using V = std::optional<std::string>;
    struct Row {
        V simd_cache, local_app_data, xdg_cache, home;
        V folder;
    };
    // The first column is taken as the folder itself; the others are bases to which QOR/simd is
    // added, with .cache in between for the home folder. A relative XDG or home path is passed
    // over, and with no usable variable there is no folder at all. A trailing slash, as in "/h/",
    // is not doubled.
    const Row rows[] = {
        {"/c", "/l", "/x", "/h", "/c"},
        {"", "/l", "/x", "/h", ""},  // present counts as set
        {{}, "/l", "/x", "/h", "/l/QOR/simd"},
        {{}, {}, "/x", "/h", "/x/QOR/simd"},
        {{}, {}, "relative", "/h", "/h/.cache/QOR/simd"},
        {{}, {}, {}, "/h/", "/h/.cache/QOR/simd"},
        {{}, {}, {}, {}, {}},
        {{}, {}, "relative", "relative", {}},
    };
    for (const Row& row : rows) {
        // All four variables are set or removed for each row, so nothing from the machine's own
        // environment decides the result; they are restored at the end of each pass.
        ScopedEnvironment env{{"QOR_SIMD_CACHE", row.simd_cache},
                              {"LOCALAPPDATA", row.local_app_data},
                              {"XDG_CACHE_HOME", row.xdg_cache},
                              {"HOME", row.home}};
        EXPECT_EQ(cache_folder(), row.folder) << row.folder.value_or("(none)");
    }
    // The leading dot and the number, which the loader takes from the process id, give each
    // process a temporary name of its own beside the final one.
    EXPECT_EQ(temporary_name(std::string(64, 'a') + ".so", 4711), "." + std::string(64, 'a') + ".so.4711.tmp");
    EXPECT_EQ(temporary_name("", 7), ".x.7.tmp");
}

// ---- The loader over fixture builds --------------------------------------------------------

struct FixtureImage {
    // The digest is that of these same bytes, as a cached copy must match it before it is loaded.
    std::string bytes, digest;
};

FixtureImage image_of(const char* path) {
    FixtureImage image{read_file(path), {}};
    image.digest = sha256_text(image.bytes);
    return image;
}

// The four files are read and hashed once, on the first call. The images live until the program
// ends, so the returned reference, and records that refer to its text, stay usable in every test.
const FixtureImage& fixture(int level) {
    static const FixtureImage images[] = {image_of(QOR_FIXTURE_V1), image_of(QOR_FIXTURE_V2), image_of(QOR_FIXTURE_V3),
                                          image_of(QOR_FIXTURE_V4)};
    // The level must be 1 to 4; it is not checked here.
    return images[level - 1];
}

VariantRecord record_of(const FixtureImage& image, std::uint8_t level) { return {image.digest, image.bytes, level}; }

// A loader over the four fixture builds, its own cache folder, log file and processor.
struct Rig {
    // The order of the members matters: cache and log are built from the folder's path, and env
    // from both of them. Being last, env is destroyed first and restores the variables while the
    // other members still exist.
    TemporaryFolder folder;
    fs::path cache = folder.path / "cache" / "simd";
    fs::path log = folder.path / "loader.log";
    std::vector<VariantRecord> records;
    VariantLoader loader;
    // QOR_SIMD is removed rather than set, so a cap in the tester's own environment cannot change
    // which build is chosen.
    ScopedEnvironment env{{"QOR_SIMD_CACHE", cache.string()}, {"QOR_SIMD_LOG", log.string()}, {"QOR_SIMD", {}}};

    explicit Rig(FakeCpu cpu = avx512_cpu()) {
        // Highest level first, the order in which the fall-through tests expect the builds to be
        // tried.
        for (int level : {4, 3, 2, 1}) records.push_back(record_of(fixture(level), std::uint8_t(level)));
        loader.variants = records;
        // The fake processor is shared by the whole program, so making a second Rig also changes
        // what the first one's probe answers.
        loader.cpu = fake_probe(cpu);
    }

    // The name comes from the contents: a build with other bytes gets another path in the cache.
    fs::path cached(int level) const { return cache / (fixture(level).digest + ".so"); }
    // Points at the counters inside the loaded build, so it is null until a build is loaded. Once
    // obtained, the pointer can be kept and read again to see later calls counted.
    const FixtureVariant* state() { return static_cast<const FixtureVariant*>(loader_get_factory(loader, kFixtureFactoryId)); }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(log));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

TEST(VariantLoader, EmptyCacheIsWrittenThroughATemporaryFileAndFoundByTheNext) {
    Rig rig(avx2_cpu());
    // Asking for a factory before init neither loads a build nor fails; it answers null.
    EXPECT_EQ(loader_get_factory(rig.loader, kFixtureFactoryId), nullptr);
    ASSERT_TRUE(loader_init(rig.loader, "/plug/ins/ZEL-MOR.clap"));
    // The line gives the processor's level, the usable level after the cap, and then the build
    // that was loaded. The log gets the same text behind "simd: ".
    EXPECT_EQ(rig.loader.last_attempt, "procesor v3, použiteľné v3, verzia v3 (cache)");
    EXPECT_EQ(rig.log_lines(), std::vector<std::string>{"simd: procesor v3, použiteľné v3, verzia v3 (cache)"});
    ASSERT_NE(rig.state(), nullptr);
    EXPECT_EQ(rig.state()->level, 3);
    EXPECT_STREQ(rig.state()->last_path, "/plug/ins/ZEL-MOR.clap");
    // One file, the copy, byte for byte; the temporary file is gone.
    EXPECT_EQ(file_names(rig.cache), std::vector<std::string>{fixture(3).digest + ".so"});
    EXPECT_EQ(read_file(rig.cached(3)), fixture(3).bytes);

    // A second loader (as a second process would) tests the copy and loads it without writing.
    struct stat before {};
    // The file's inode and modification time are noted so that a needless rewrite shows: a new
    // file renamed over the path would bring another inode, and a write in place another time.
    ASSERT_EQ(::stat(rig.cached(3).c_str(), &before), 0);
    VariantLoader second;
    second.variants = rig.records;
    second.cpu = fake_probe(avx2_cpu());
    ASSERT_TRUE(loader_init(second, "/p")) << second.last_attempt;
    EXPECT_EQ(second.loaded_level, 3);
    struct stat after {};
    ASSERT_EQ(::stat(rig.cached(3).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(file_names(rig.cache).size(), 1u);
}

TEST(VariantLoader, ChangedByteInTheCachedCopyIsReplacedAndLoaded) {
    // The first, middle and last byte are damaged in turn, so a test of the copy that skipped part
    // of the file would let one of them through.
    for (size_t at : {size_t(0), fixture(4).bytes.size() / 2, fixture(4).bytes.size() - 1}) {
        Rig rig;
        // The loader has not run yet, so the folder has to be made here before a copy can be
        // planted in it.
        fs::create_directories(rig.cache);
        std::string damaged = fixture(4).bytes;
        // Flipping one bit guarantees a different byte, whatever value it had.
        damaged[at] = char(damaged[at] ^ 0x20);
        write_file(rig.cached(4), damaged);
        ASSERT_TRUE(loader_init(rig.loader, "/p")) << rig.loader.last_attempt;
        EXPECT_EQ(rig.loader.last_attempt, "procesor v4, použiteľné v4, verzia v4 (cache)");
        EXPECT_EQ(rig.state()->level, 4) << mapped_file_of(rig.state());
        EXPECT_EQ(read_file(rig.cached(4)), fixture(4).bytes);
    }
    // A truncated or grown copy too.
    for (std::string wrong : {fixture(4).bytes.substr(0, 100), fixture(4).bytes + "x", std::string()}) {
        Rig rig;
        fs::create_directories(rig.cache);
        // The three wrong copies are a 100-byte beginning, the whole build with one byte too many,
        // and an empty file.
        write_file(rig.cached(4), wrong);
        ASSERT_TRUE(loader_init(rig.loader, "/p")) << rig.loader.last_attempt;
        EXPECT_EQ(read_file(rig.cached(4)), fixture(4).bytes);
    }
}

TEST(VariantLoader, SimdVariableChoosesTheBuild) {
    struct Row {
        FakeCpu cpu;
        std::optional<std::string> simd;
        const char* line;
    };
    // " V2 " lowers level 3 to 2, "v4" cannot raise it, and "5" and "avx2" name no level and so
    // leave the processor's own.
    const Row rows[] = {
        {avx2_cpu(), " V2 ", "procesor v3, použiteľné v2, verzia v2 (cache)"},
        {avx2_cpu(), "v4", "procesor v3, použiteľné v3, verzia v3 (cache)"},
        {avx2_cpu(), "5", "procesor v3, použiteľné v3, verzia v3 (cache)"},
        {avx2_cpu(), "avx2", "procesor v3, použiteľné v3, verzia v3 (cache)"},
        {avx512_cpu(), "x86-64-base", "procesor v4, použiteľné v1, verzia v1 (cache)"},
        {v2_cpu(), {}, "procesor v2, použiteľné v2, verzia v2 (cache)"},
        {baseline_cpu(), "4", "procesor v1, použiteľné v1, verzia v1 (cache)"},
    };
    for (const Row& row : rows) {
        Rig rig(row.cpu);
        // The Rig's environment already holds the variable's value from before the test, so
        // changing it again here still restores that one.
        rig.env.set("QOR_SIMD", row.simd);
        ASSERT_TRUE(loader_init(rig.loader, "/p")) << row.line;
        EXPECT_EQ(rig.loader.last_attempt, row.line);
        // The last 'v' in the line stands before the loaded level, so "verzia v2 (cache)" yields
        // '2' - '0' = 2.
        EXPECT_EQ(rig.state()->level, row.line[std::string_view(row.line).rfind('v') + 1] - '0');
    }
}

TEST(VariantLoader, FailingBuildsFallThroughToLowerLevels) {
    Rig rig;
    const std::string not_a_module = "this is not a shared object";
    const std::string without_entry = read_file(QOR_FIXTURE_WITHOUT_ENTRY);
    const std::string without_entry_digest = sha256_text(without_entry);
    const std::string garbage_digest = sha256_text(not_a_module);
    const std::string wrong_digest(64, '0');
    rig.records = {
        {garbage_digest, not_a_module, 4},
        {without_entry_digest, without_entry, 3},
        {wrong_digest, fixture(2).bytes, 2},  // no copy can ever match
        record_of(fixture(1), 1),
    };
    // The list is handed over again because filling records anew may have moved its storage.
    rig.loader.variants = rig.records;
    ASSERT_TRUE(loader_init(rig.loader, "/p")) << rig.loader.last_attempt;
    const std::string& line = rig.loader.last_attempt;
    // The error code after this text depends on the system, so the line is compared from both ends
    // and the code itself is left open.
    const std::string start = "procesor v4, použiteľné v4, v4 zlyhala: dlopen: chyba ";
    EXPECT_EQ(line.substr(0, start.size()), start) << line;
    // Each build fails at a later or different step: the v3 build loads but exports its entry
    // under another name, and the v2 copy is refused by its digest before any loading. The v1
    // build then serves.
    const std::string rest =
        ", v3 zlyhala: verzia nemá clap_entry, v2 zlyhala: cache: kópia v cache nesedí so SHA-256, verzia v1 (cache)";
    ASSERT_GT(line.size(), rest.size());
    EXPECT_EQ(line.substr(line.size() - rest.size()), rest) << line;
    // The first separator after the v4 message must be the one that begins the v3 message, so
    // nothing else stands between them.
    EXPECT_EQ(line.find(", ", start.size()), line.size() - rest.size()) << "one message per build";
    EXPECT_EQ(rig.state()->level, 1);
    EXPECT_EQ(rig.loader.loaded_level, 1);
}

TEST(VariantLoader, ReadOnlyCacheFailsEveryLevelAndTheNextInitTriesAgain) {
    Rig rig(avx2_cpu());
    // A folder nobody may write in; root writes anywhere, so it gets one of the kernel's.
    fs::path read_only = rig.folder.path / "read-only";
    fs::create_directories(read_only);
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
    // Permissions do not hold root back, but no one can create files in /proc/self.
    rig.env.set("QOR_SIMD_CACHE", ::geteuid() == 0 ? std::string("/proc/self") : read_only.string());

    // The second pass shows that a failure is not remembered: the whole attempt runs again and
    // adds its own log line.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(loader_init(rig.loader, "/p"));
        const std::string& line = rig.loader.last_attempt;
        EXPECT_TRUE(line.starts_with("procesor v3, použiteľné v3, v3 zlyhala: cache: ")) << line;
        for (int level : {3, 2, 1}) {
            // Each level's own failure, naming its own temporary file.
            std::string failed = ", v" + std::to_string(level) + " zlyhala: cache: ";
            size_t at = line.find(failed);
            ASSERT_NE(at, std::string::npos) << line;
            // Searching from at + 2 steps over the ", " that begins this message, so the next
            // level's message is found and not this one. After v1 no ", v" follows, and the
            // message runs to the end of the line.
            size_t end = line.find(", v", at + 2);
            std::string message = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
            EXPECT_NE(message.find("." + fixture(level).digest + ".so." + std::to_string(::getpid()) + ".tmp"),
                      std::string::npos)
                << message;
        }
        // Level 4 lies above what this processor can use, so its build is not even tried.
        EXPECT_EQ(line.find("v4 zlyhala"), std::string::npos);
        EXPECT_TRUE(line.ends_with(", ŽIADNA verzia")) << line;
        EXPECT_EQ(rig.log_lines().size(), size_t(attempt + 1));
        EXPECT_EQ(rig.log_lines().back(), "simd: " + line);
        EXPECT_EQ(loader_get_factory(rig.loader, kFixtureFactoryId), nullptr);
        loader_deinit(rig.loader);  // nothing to forward
    }

    // Once the cache can be written, the same loader loads.
    rig.env.set("QOR_SIMD_CACHE", rig.cache.string());
    ASSERT_TRUE(loader_init(rig.loader, "/p")) << rig.loader.last_attempt;
    EXPECT_EQ(rig.state()->level, 3);
}

TEST(VariantLoader, NoCacheFolderAndAnUnwritableLog) {
    Rig rig(v2_cpu());
    rig.env.set("QOR_SIMD_CACHE", {});
    rig.env.set("LOCALAPPDATA", {});
    rig.env.set("XDG_CACHE_HOME", {});
    rig.env.set("HOME", {});
    rig.env.set("QOR_SIMD_LOG", rig.folder.path.string());  // a folder: cannot be opened for appending
    // The failure comes from the missing cache folder; a log that cannot be opened leaves the text
    // in last_attempt complete.
    EXPECT_FALSE(loader_init(rig.loader, "/p"));
    EXPECT_EQ(rig.loader.last_attempt,
              "procesor v2, použiteľné v2, v2 zlyhala: cache: nie je priečinok cache (LOCALAPPDATA / HOME), "
              "v1 zlyhala: cache: nie je priečinok cache (LOCALAPPDATA / HOME), ŽIADNA verzia");
}

TEST(VariantLoader, EffectiveLevelIsComputedOnce) {
    Rig rig(avx512_cpu());
    rig.env.set("QOR_SIMD", "2");
    rig.env.set("QOR_SIMD_CACHE", {});
    rig.env.set("LOCALAPPDATA", {});
    rig.env.set("XDG_CACHE_HOME", {});
    rig.env.set("HOME", {});
    // This init fails, yet it settles the processor's level at 4 and the usable level at 2.
    EXPECT_FALSE(loader_init(rig.loader, "/p"));
    rig.env.set("QOR_SIMD", "1");
    // Computed anew, the levels would now both be 1. The expected line still shows 4 and 2, while
    // the cache folder is looked up again and lets the load succeed.
    rig.loader.cpu = fake_probe(baseline_cpu());
    rig.env.set("QOR_SIMD_CACHE", rig.cache.string());
    ASSERT_TRUE(loader_init(rig.loader, "/p")) << rig.loader.last_attempt;
    EXPECT_EQ(rig.loader.last_attempt, "procesor v4, použiteľné v2, verzia v2 (cache)");
}

TEST(VariantLoader, ForwardsEachSuccessfulInitOnceAndDeinitNoMoreOften) {
    Rig rig;
    loader_deinit(rig.loader);  // before any init: nothing loaded, nothing forwarded
    EXPECT_EQ(loader_get_factory(rig.loader, kFixtureFactoryId), nullptr);

    ASSERT_TRUE(loader_init(rig.loader, "/a")) << rig.loader.last_attempt;
    const FixtureVariant* state = rig.state();
    ASSERT_NE(state, nullptr);
    // The count starts from zero because this Rig's copy is a file of its own, which the system
    // loads as a separate module with separate variables.
    EXPECT_EQ(state->inits, 1);
    EXPECT_EQ(state->deinits, 0);  // the early deinit was not forwarded

    ASSERT_TRUE(loader_init(rig.loader, "/b"));
    EXPECT_EQ(state->inits, 2);
    EXPECT_EQ(rig.loader.init_count, 2u);
    loader_deinit(rig.loader);
    loader_deinit(rig.loader);
    // Two inits were counted, so this third deinit has nothing to match: it is not forwarded, and
    // the count stays at 0 instead of wrapping round.
    loader_deinit(rig.loader);
    EXPECT_EQ(state->deinits, 2);
    EXPECT_EQ(rig.loader.init_count, 0u);

    // A refused init is not counted and gets no deinit; the build stays loaded.
    EXPECT_FALSE(loader_init(rig.loader, kRefusedPath));
    loader_deinit(rig.loader);
    EXPECT_EQ(state->deinits, 2);
    EXPECT_EQ(rig.state(), state);

    // After all deinits the same build is initialised again, without a new loading attempt.
    ASSERT_TRUE(loader_init(rig.loader, "/c"));
    // The refused init returned before the fixture counted it, so the total goes from 2 to 3.
    EXPECT_EQ(state->inits, 3);
    EXPECT_STREQ(state->last_path, "/c");
    // The line is written by a loading attempt, not by each init, so four inits after one load
    // leave a single line.
    EXPECT_EQ(rig.log_lines().size(), 1u);
    EXPECT_EQ(loader_get_factory(rig.loader, "clap.plugin-factory"), nullptr);  // the build's own answer
}

TEST(VariantLoader, PlantedLinkAtTheTemporaryNameIsNeitherFollowedNorLoaded) {
    Rig rig;
    fs::create_directories(rig.cache);
    // A link where this process will write, pointing at a file it must not touch, and a link
    // at the cached path pointing at another build.
    fs::path victim = rig.folder.path / "victim";
    write_file(victim, "keep me");
    // The same name the loader will build for itself, since the test runs in the same process and
    // so has the same id.
    const std::string temporary = temporary_name(fixture(4).digest + ".so", std::uint64_t(::getpid()));
    fs::create_symlink(victim, rig.cache / temporary);
    fs::path other = rig.folder.path / "other-build.so";
    write_file(other, fixture(2).bytes);
    fs::create_symlink(other, rig.cached(4));

    ASSERT_TRUE(loader_init(rig.loader, "/p")) << rig.loader.last_attempt;
    EXPECT_EQ(rig.state()->level, 4);
    // Opening the temporary name through the link and truncating it would have emptied this file.
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(read_file(other), fixture(2).bytes);
    // The rename replaces the link itself by a regular file and leaves the file it pointed to as
    // it was.
    EXPECT_FALSE(fs::is_symlink(rig.cached(4)));
    EXPECT_EQ(read_file(rig.cached(4)), fixture(4).bytes);
    EXPECT_EQ(file_names(rig.cache), std::vector<std::string>{fixture(4).digest + ".so"});
}

TEST(VariantLoader, RenameBetweenTestAndLoadChangesNothing) {
    Rig rig;
    fs::create_directories(rig.cache);
    struct Swap {
        fs::path replacement;
        int calls = 0;
    } swap{rig.folder.path / "replacement.so"};
    write_file(swap.replacement, fixture(2).bytes);
    // The loader calls this hook with the cached path after it has tested the copy and before it
    // loads it; the context pointer leads back to swap.
    rig.loader.hooks = {[](void* context, const std::string& cached_path) {
                            auto* s = static_cast<Swap*>(context);
                            ++s->calls;
                            fs::rename(s->replacement, cached_path);
                        },
                        &swap};
    ASSERT_TRUE(loader_init(rig.loader, "/p")) << rig.loader.last_attempt;
    EXPECT_EQ(swap.calls, 1);
    // The path now holds the level-2 bytes, but what was loaded is the tested level-4 copy.
    EXPECT_EQ(read_file(rig.cached(4)), fixture(2).bytes);
    // Renaming changes what the path names, but an open descriptor still refers to the file that
    // was tested, so level 4 is loaded from it.
    EXPECT_EQ(rig.state()->level, 4);
    EXPECT_EQ(rig.loader.last_attempt, "procesor v4, použiteľné v4, verzia v4 (cache)");
    // The system marks a mapping this way once its file has lost its name, which confirms that the
    // module came from the replaced copy.
    EXPECT_TRUE(mapped_file_of(rig.state()).ends_with(" (deleted)")) << mapped_file_of(rig.state());
}

TEST(VariantLoader, ModuleLoadedEarlierUnderTheSameDescriptorNameIsNotTaken) {
    // In a fresh process: another module loaded through the descriptor number the loader will
    // get next, under the name the loader tries first.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Rig rig;
        // open returns the lowest free number, so once this descriptor is closed the loader's next
        // open gets the same number and the same /proc/self/fd name. The level-2 module stays
        // loaded under that name, and dlopen may answer a known name with the module it already
        // has.
        int other = ::open(QOR_FIXTURE_V2, O_RDONLY | O_CLOEXEC);
        void* module = ::dlopen(("/proc/self/fd/" + std::to_string(other)).c_str(), RTLD_NOW | RTLD_LOCAL);
        ::close(other);
        // Level 4 shows that the loader did not accept the earlier level-2 module. The child
        // reports through its exit code, because a failed expectation recorded there would not
        // reach the parent.
        bool ok = module && loader_init(rig.loader, "/p") && rig.state() && rig.state()->level == 4;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(VariantLoader, ConcurrentCallsAreSerialized) {
    Rig rig;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // A failing ASSERT returns from this lambda alone, so it ends one thread's loop
                // and not the test.
                ASSERT_TRUE(loader_init(rig.loader, "/p")) << rig.loader.last_attempt;
                // This thread's own init is still open here, whatever the other threads have
                // closed.
                ASSERT_NE(loader_get_factory(rig.loader, kFixtureFactoryId), nullptr);
                loader_deinit(rig.loader);
            }
        });
    for (auto& t : threads) t.join();
    // 8 threads of 50 rounds make 400. The fixture's counters are plain integers, so exact totals
    // depend on the loader letting one call through at a time.
    EXPECT_EQ(rig.state()->inits, 400);
    EXPECT_EQ(rig.state()->deinits, 400);
    // Whichever thread came first loaded the build, and the other inits used it without a new
    // attempt.
    EXPECT_EQ(rig.log_lines().size(), 1u);
}

}  // namespace
