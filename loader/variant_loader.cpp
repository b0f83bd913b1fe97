/*
 * Chooses one embedded build, caches it on disk, loads it and forwards the entry calls to it.
 * While nothing is loaded, loader_init settles the usable processor level, walks the records in
 * their given order and stops at the first one that can be cached, digest-tested, loaded and has a
 * clap_entry. From then on the selection is not run again. A failed selection leaves the loader
 * not loaded, so a later init tries once more. The three entry calls hold the loader's mutex
 * throughout, including while the build's own function runs.
 */
#include "loader/variant_loader.h"

#include "loader/digest.h"
#include "loader/platform.h"

namespace qor::loader {

namespace {

constexpr std::string_view kNoCacheFolder = "nie je priečinok cache (LOCALAPPDATA / HOME)";
constexpr std::string_view kCopyDiffers = "kópia v cache nesedí so SHA-256";
constexpr std::string_view kNoClapEntry = "verzia nemá clap_entry";

// Opens `path` and leaves it open when its bytes have the record's digest.
std::optional<platform::File> open_if_matching(const std::string& path, const VariantRecord& variant) {
    std::optional<platform::File> file = platform::open_for_test(path);
    if (!file) return std::nullopt;
    // A file of another size cannot match; this also bounds what is read.
    bool matches = platform::file_size(*file) == std::int64_t(variant.image.size());
    if (matches) {
        // The digest is taken through the open handle, and that same handle is returned, so the
        // caller holds the very file that was tested. A digest that cannot be computed counts as a
        // mismatch.
        std::optional<std::string> digest = sha256_text_of(*file);
        matches = digest && *digest == variant.digest_text;
    }
    if (!matches) platform::close(*file);
    return matches ? file : std::nullopt;
}

// Writes the image through this process's temporary file and renames it over the cached path.
std::expected<void, std::string> write_copy(const std::string& folder, const std::string& file_name,
                                            const std::string& cached_path, const VariantRecord& variant) {
    if (auto made = platform::create_folders(folder); !made) return made;
    // The temporary lies in the cache folder itself, so the rename stays inside one folder, and
    // the process id keeps two processes from writing to the same file.
    const std::string temporary =
        platform::join_path(folder, temporary_name(file_name, platform::process_id()));
    auto file = platform::create_new(temporary);
    if (!file) return std::unexpected(file.error());
    auto written = platform::write_all(*file, variant.image.data(), variant.image.size(), temporary);
    // The bytes are flushed before the rename, so the cached name does not appear ahead of its
    // content. Each step runs only when the one before succeeded, and the first error is what gets
    // returned.
    if (written) written = platform::flush_to_disk(*file, temporary);
    platform::close(*file);
    if (written) written = platform::rename_replacing(temporary, cached_path);
    if (!written) platform::remove_file(temporary);
    return written;
}

struct Loaded {
    const clap_plugin_entry_t* entry = nullptr;
};

// One variant: on success the loaded entry, else the failure text for the log.
std::expected<Loaded, std::string> try_variant(VariantLoader& loader, const VariantRecord& variant) {
    std::optional<std::string> folder = cache_folder();
    if (!folder) return std::unexpected("cache: " + std::string(kNoCacheFolder));
    const std::string file_name = std::string(variant.digest_text) + platform::kModuleSuffix;
    const std::string cached_path = platform::join_path(*folder, file_name);

    std::optional<platform::File> tested = open_if_matching(cached_path, variant);
    if (!tested) {
        auto written = write_copy(*folder, file_name, cached_path, variant);
        // Another process may have put a matching copy there even when our own write failed.
        tested = open_if_matching(cached_path, variant);
        // The second test alone decides; the write's result only picks the message: the digest
        // text when the write went through, its own error otherwise.
        if (!tested) return std::unexpected("cache: " + (written ? std::string(kCopyDiffers) : written.error()));
    }

    if (loader.hooks.between_test_and_load) loader.hooks.between_test_and_load(loader.hooks.context, cached_path);
    auto module = platform::load_module(*tested, cached_path);
    // The tested handle stays open across the load and is closed whether or not the load
    // succeeded.
    platform::close(*tested);
    if (!module) return std::unexpected(module.error());

    auto* entry = static_cast<const clap_plugin_entry_t*>(platform::find_symbol(*module, "clap_entry"));
    if (!entry) return std::unexpected(std::string(kNoClapEntry));
    return Loaded{entry};
}

// The whole selection, with the mutex held. Leaves the loader loaded or not loaded.
void load_best_variant(VariantLoader& loader) {
    // Once the level is no longer 0, later attempts reuse it and QOR_SIMD is not read again.
    if (loader.effective_level == 0) {
        loader.detected_level = detect_level(loader.cpu);
        std::optional<std::uint8_t> cap;
        if (auto text = platform::environment("QOR_SIMD")) cap = parse_level_cap(*text);
        loader.effective_level = effective_level(loader.detected_level, cap);
    }

    std::string line = "procesor " + std::string(level_name(loader.detected_level)) + ", použiteľné " +
                       std::string(level_name(loader.effective_level));
    for (const VariantRecord& variant : loader.variants) {
        // With an effective level of 2, a level 3 record is passed over without a word in the log,
        // and the level 2 and level 1 records are tried.
        if (variant.level > loader.effective_level) continue;
        auto loaded = try_variant(loader, variant);
        if (loaded) {
            line += ", verzia " + std::string(level_name(variant.level)) + " (cache)";
            loader.loaded = loaded->entry;
            loader.loaded_level = variant.level;
            loader.init_count = 0;
            break;
        }
        line += ", " + std::string(level_name(variant.level)) + " zlyhala: " + loaded.error();
    }
    if (!loader.loaded) line += ", ŽIADNA verzia";

    if (auto log = platform::environment("QOR_SIMD_LOG")) platform::append_line(*log, "simd: " + line + "\n");
    loader.last_attempt = std::move(line);
}

}  // namespace

std::optional<std::string> cache_folder() {
    if (auto folder = platform::environment("QOR_SIMD_CACHE")) return *folder;
    std::optional<std::string> base = platform::environment("LOCALAPPDATA");
    if (!base) base = platform::default_cache_base();
    if (!base) return std::nullopt;
    return platform::join_path(platform::join_path(*base, "QOR"), "simd");
}

// For "a.so" and process 42 the result is ".a.so.42.tmp"; an empty file name gives ".x.42.tmp".
std::string temporary_name(std::string_view cached_file_name, std::uint64_t process_id) {
    std::string name = ".";
    name += cached_file_name.empty() ? std::string_view("x") : cached_file_name;
    name += '.';
    name += std::to_string(process_id);
    name += ".tmp";
    return name;
}

bool loader_init(VariantLoader& loader, const char* plugin_path) {
    std::lock_guard lock(loader.mutex);
    if (!loader.loaded) {
        load_best_variant(loader);
        if (!loader.loaded) return false;
    }
    // A build whose init is missing or refuses stays loaded: the next init calls the same build
    // again and does not fall back to a lower level.
    if (!loader.loaded->init) return false;
    bool ok = loader.loaded->init(plugin_path);
    if (ok) ++loader.init_count;
    return ok;
}

void loader_deinit(VariantLoader& loader) {
    std::lock_guard lock(loader.mutex);
    // A deinit without a matching successful init stops here, so callers may send one without
    // knowing how init ended.
    if (!loader.loaded || loader.init_count == 0) return;
    --loader.init_count;
    if (loader.loaded->deinit) loader.loaded->deinit();
}

const void* loader_get_factory(VariantLoader& loader, const char* factory_id) {
    std::lock_guard lock(loader.mutex);
    if (!loader.loaded || !loader.loaded->get_factory) return nullptr;
    return loader.loaded->get_factory(factory_id);
}

}  // namespace qor::loader
