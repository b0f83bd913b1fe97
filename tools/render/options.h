// The command line of qor-render, read into a plain record. Nothing here touches files,
// the environment or the plug-in: parameter ids and texts are checked when the plug-in is loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/host/result.h"

namespace qor::render {

struct ParamSetting {  // "ID=VALUE"
    std::string id;
    std::string value;
};

struct TimedSetting {  // "SECONDS:ID=VALUE"
    double seconds = 0;
    ParamSetting setting;
};

enum class ProcessMode { offline, realtime };

struct RenderOptions {
    std::string plugin_path;
    std::string input_path;      // empty: silence of `length_seconds` at `rate`
    std::string sidechain_path;  // empty: the sidechain port gets silence
    std::string output_path;     // empty: render and measure only
    std::vector<ParamSetting> settings;  // --set, in force before the first sample
    std::vector<TimedSetting> changes;   // --change, during the render
    std::uint32_t block_size = 512;
    bool random_blocks = false;          // sizes 1 ... max_random_block from `random_start`
    std::uint64_t random_start = 1;
    ProcessMode mode = ProcessMode::offline;
    bool paced = false;                  // --pace: each block no sooner than a sound card asks for it
    double rate = 48000;                 // only without an input file
    double length_seconds = 10;          // only without an input file
    bool compensate = false;             // drop the first `latency` samples, pad the end
    std::string preset;                  // --preset NAME or FILE, applied before --set
    std::string save_preset;             // --save-preset CATEGORY/NAME: save instead of rendering
    bool list_presets = false;           // --list-presets: list instead of rendering
    bool help = false;
};

constexpr std::uint32_t max_random_block = 4096;
constexpr std::uint32_t max_fixed_block = 65536;
constexpr double min_rate = 1000, max_rate = 768000;  // Hz
// The longest render (4 GiB of buffers; over 90 minutes at 48 kHz).
constexpr std::uint64_t max_render_frames = std::uint64_t(1) << 28;

// Reads the arguments after the program name; `default_plugin_path` is used without --plugin.
host::Result<RenderOptions> parse_options(const std::vector<std::string>& args, const std::string& default_plugin_path);

const char* usage_text();

}  // namespace qor::render
