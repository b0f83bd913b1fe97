// The variant loader behind the proxy entry: picks the best build for the processor, keeps a
// digest-tested copy of it in the per-user cache, loads that copy and forwards the CLAP entry's
// calls to it. One `VariantLoader` serves a whole process (the proxy entry owns it); tests make
// their own with other records and processors.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/clap/core.h"
#include "loader/cpu_level.h"

namespace qor::loader {

// One embedded build: the SHA-256 of its image as 64 lower-case hexadecimal characters, the
// complete module file, and the processor level it was compiled for.
struct VariantRecord {
    std::string_view digest_text;
    std::string_view image;
    std::uint8_t level = 1;
};

// Called after a cached copy passed the digest test and before it is loaded (tests use it to
// change the file system in between).
struct LoaderHooks {
    void (*between_test_and_load)(void* context, const std::string& cached_path) = nullptr;
    void* context = nullptr;
};

struct VariantLoader {
    std::span<const VariantRecord> variants;  // tried in this order, highest level first
    CpuProbe cpu;
    LoaderHooks hooks{};

    std::mutex mutex;
    // Computed at the first loading attempt and kept (0: not yet).
    std::uint8_t detected_level = 0;
    std::uint8_t effective_level = 0;
    // The loaded build's entry, kept until the process ends; the module is never unloaded.
    const clap_plugin_entry_t* loaded = nullptr;
    std::uint8_t loaded_level = 0;
    // Forwarded inits that succeeded minus forwarded deinits.
    std::uint32_t init_count = 0;
    // The last loading attempt's text, as written to the log after "simd: ".
    std::string last_attempt;
};

bool loader_init(VariantLoader& loader, const char* plugin_path);
void loader_deinit(VariantLoader& loader);
const void* loader_get_factory(VariantLoader& loader, const char* factory_id);

// The cache folder: "QOR_SIMD_CACHE", else "LOCALAPPDATA" or the platform's default base
// followed by "QOR" and "simd"; none when there is no base.
std::optional<std::string> cache_folder();

// ".", the cached copy's file name, ".", the process id, ".tmp".
std::string temporary_name(std::string_view cached_file_name, std::uint64_t process_id);

}  // namespace qor::loader
