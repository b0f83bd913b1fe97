/*
 * Turns the command line into one RenderOptions value or a single error text. Small parsers handle
 * the text forms and return nothing for malformed input; parse_options calls them and words the
 * message. Rules that involve several options are checked after the loop, so the order of the
 * arguments does not matter to them. Parameter ids and values stay text here, because resolving
 * them takes a loaded plug-in.
 */
#include "tools/render/options.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "tools/host/clap_host.h"

namespace qor::render {

namespace {

using host::fail;

// The whole text has to be digits. from_chars accepts no leading space or sign for an unsigned
// type and reports overflow, and comparing stop with end refuses leftovers such as the "x" of
// "512x".
std::optional<std::uint64_t> parse_count(const std::string& text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

// Splits at the first equals sign, so the value may contain more of them: "a=b=c" gives id "a" and
// value "b=c". An empty id is refused, but an empty value is let through to be judged later.
std::optional<ParamSetting> parse_setting(const std::string& text) {
    auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0) return std::nullopt;
    return ParamSetting{text.substr(0, equals), text.substr(equals + 1)};
}

// Only the first colon separates the time, so later ones belong to the setting. "1.5:os=4x" gives
// 1.5 seconds, id "os" and value "4x".
std::optional<TimedSetting> parse_change(const std::string& text) {
    auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    auto seconds = host::parse_number(std::string_view(text).substr(0, colon));
    auto setting = parse_setting(text.substr(colon + 1));
    // Infinity would pass the test for negative numbers, so finiteness is tested separately.
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || !setting) return std::nullopt;
    return TimedSetting{*seconds, *setting};
}

std::string value_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Zero is refused along with negative and non-finite numbers.
std::optional<double> parse_positive(const std::string& text) {
    auto value = host::parse_number(text);
    if (!value || !std::isfinite(*value) || *value <= 0) return std::nullopt;
    return value;
}

}  // namespace

host::Result<RenderOptions> parse_options(const std::vector<std::string>& args, const std::string& default_plugin_path) {
    RenderOptions o;
    o.plugin_path = default_plugin_path;
    // The rate and length have defaults, so their values alone cannot tell whether the user gave
    // them; the checks after the loop need to know.
    bool rate_given = false, length_given = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        // Options without a value are handled first and continue, so they never consume the
        // argument that follows.
        if (option == "--help" || option == "-h") {
            o.help = true;
            continue;
        }
        if (option == "--compensate") {
            o.compensate = true;
            continue;
        }
        if (option == "--list-presets") {
            o.list_presets = true;
            continue;
        }
        if (option == "--pace") {
            o.paced = true;
            continue;
        }
        if (option.rfind("--", 0) != 0) return fail("unexpected argument \"" + option + "\"");
        if (i + 1 >= args.size()) return fail(option + " needs a value");
        // The next argument is taken whatever it looks like, so "--out --help" names a file
        // "--help". Moving the index here keeps the loop from reading the value as an option.
        const std::string& value = args[++i];
        auto bad = [&](const char* what) { return fail("bad value \"" + value + "\" for " + option + ": " + what); };

        // Repeating a single-valued option replaces the earlier value, while --set and --change
        // add to their lists in the order given.
        if (option == "--plugin") {
            o.plugin_path = value;
        } else if (option == "--in") {
            o.input_path = value;
        } else if (option == "--sidechain") {
            o.sidechain_path = value;
        } else if (option == "--out") {
            o.output_path = value;
        } else if (option == "--preset") {
            o.preset = value;
        } else if (option == "--save-preset") {
            o.save_preset = value;
            if (value.empty()) return bad("expected CATEGORY/NAME or NAME");
        } else if (option == "--set") {
            auto setting = parse_setting(value);
            if (!setting) return bad("expected ID=VALUE");
            o.settings.push_back(*setting);
        } else if (option == "--change") {
            auto change = parse_change(value);
            if (!change) return bad("expected SECONDS:ID=VALUE with SECONDS >= 0");
            o.changes.push_back(*change);
        } else if (option == "--block") {
            if (value == "random") {
                o.random_blocks = true;
            } else {
                auto size = parse_count(value);
                // The range is checked on the 64-bit number, before the cast below could cut off
                // high bits.
                if (!size || *size < 1 || *size > max_fixed_block) return bad("expected 1 ... 65536 or \"random\"");
                o.block_size = static_cast<std::uint32_t>(*size);
                // Lets a later fixed size undo an earlier "--block random".
                o.random_blocks = false;
            }
        } else if (option == "--random-start") {
            auto random_start = parse_count(value);
            if (!random_start) return bad("expected a whole number");
            o.random_start = *random_start;
        } else if (option == "--mode") {
            if (value == "offline") o.mode = ProcessMode::offline;
            else if (value == "realtime") o.mode = ProcessMode::realtime;
            else return bad("expected offline or realtime");
        } else if (option == "--rate") {
            auto rate = parse_positive(value);
            if (!rate || *rate < min_rate || *rate > max_rate) return bad("expected a sample rate of 1000 ... 768000 Hz");
            o.rate = *rate;
            rate_given = true;
        } else if (option == "--length") {
            auto length = parse_positive(value);
            if (!length) return bad("expected seconds");
            o.length_seconds = *length;
            length_given = true;
        } else {
            return fail("unknown option " + option);
        }
    }
    // Help returns before the combined checks, so it works even when no plug-in path is known. A
    // malformed option still fails first, because the loop returns at once.
    if (o.help) return o;
    if (!o.input_path.empty() && rate_given) return fail("--rate applies only without --in (the file's rate is used)");
    if (!o.input_path.empty() && length_given) return fail("--length applies only without --in");
    // Tested as a floating-point product, before anything converts it to a frame count: a length
    // of 1e300 is refused here instead of overflowing the later rounding. The defaults, 10 s at
    // 48000 Hz, make 480000 frames.
    if (o.input_path.empty() && !(o.length_seconds * o.rate <= double(max_render_frames)))
        return fail("--length " + value_text(o.length_seconds) + " at " + value_text(o.rate) + " Hz is longer than " +
                    std::to_string(max_render_frames) + " samples, the most the tool renders");
    // Pacing imitates a sound card's timing, so it is refused in offline mode. As offline is the
    // default, --pace always needs --mode realtime beside it.
    if (o.paced && o.mode != ProcessMode::realtime) return fail("--pace applies only with --mode realtime");
    // The path is empty only when the caller's default was empty and no --plugin replaced it, or
    // when --plugin was given an empty value.
    if (o.plugin_path.empty()) return fail("no plug-in: give --plugin PATH or set QOR_PLUGIN");
    return o;
}

// The limits and defaults in this text are typed out by hand, as are those in the error messages
// above, so a change to the constants or to the defaults in RenderOptions has to be repeated here.
const char* usage_text() {
    return "usage: qor-render [options]\n"
           "  --plugin PATH          the .clap module (default $QOR_PLUGIN or ~/.clap/ZEL-MOR.clap)\n"
           "  --in FILE              input audio; mono is fed to both channels\n"
           "  --sidechain FILE       audio for the \"Sidechain\" input (mono or stereo)\n"
           "  --out FILE             output audio in the input's format (float WAV without --in)\n"
           "  --set ID=VALUE         parameter in force from the first sample; a number is a plain value,\n"
           "                         any other text is read by the plug-in (os=4x, caps=\"MM-2\")\n"
           "  --change T:ID=VALUE    parameter change at T seconds into the render\n"
           "  --block N|random       block size (default 512); random: 1 ... 4096 from --random-start N\n"
           "  --mode offline|realtime  render mode (default offline)\n"
           "  --pace                 with --mode realtime: start each block only when a sound card\n"
           "                         would ask for it (block k at k blocks of audio after the start), so\n"
           "                         background work in the plug-in shows as it would in a host\n"
           "  --rate R, --length S   sample rate (1000 ... 768000) and length of silent input without\n"
           "                         --in (48000, 10)\n"
           "  --compensate           remove the plug-in's latency so the output lines up with the input\n"
           "  --preset NAME|FILE     apply a ZEL-MOR preset (NAME or CATEGORY/NAME from the preset folder,\n"
           "                         or a preset file) before --set; \"os\", \"ext\" and \"power\" stay as set\n"
           "  --save-preset CAT/NAME save --preset and --set as a preset (NAME alone: category \"User\")\n"
           "                         instead of rendering\n"
           "  --list-presets         list the presets of the preset folder instead of rendering\n";
}

}  // namespace qor::render
