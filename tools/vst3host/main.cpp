// qor-vst3-host: a command-line VST3 host.
//   qor-vst3-host list BUNDLE
//   qor-vst3-host moduleinfo BUNDLE [--out FILE]
//   qor-vst3-host render BUNDLE --in IN.wav --out OUT.wav [--sidechain SC.wav] [--offline]
//                 [--block N] [--set ID=VALUE]... [--at SAMPLE:ID=VALUE]... [--state-in FILE]
//                 [--state-out FILE]
// VALUE is a plain number or one of the parameter's texts; rendered files are 32-bit float WAV.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/host/param_hash.h"
#include "tools/render/audio_file.h"
#include "tools/vst3host/vst3_host.h"

namespace {

using namespace qor;
using namespace qor::vst3host;

// Status 2 stands for a command line that does not fit the usage; report_failure's status 1 covers
// work that failed and a --block out of range.
int usage() {
    std::fprintf(stderr,
                 "usage: qor-vst3-host list BUNDLE\n"
                 "       qor-vst3-host moduleinfo BUNDLE [--out FILE]\n"
                 "       qor-vst3-host render BUNDLE --in IN.wav --out OUT.wav [--sidechain SC.wav] [--offline]\n"
                 "                     [--block N] [--set ID=VALUE]... [--at SAMPLE:ID=VALUE]...\n"
                 "                     [--state-in FILE] [--state-out FILE]\n");
    return 2;
}

int report_failure(const std::string& text) {
    std::fprintf(stderr, "qor-vst3-host: %s\n", text.c_str());
    return 1;
}

struct Setting {
    long at = -1;  // -1: before processing
    std::string id, value;
};

// Splits "ID=VALUE", or "SAMPLE:ID=VALUE" when `timed`: "4800:gain=-6" gives at 4800, id "gain"
// and value "-6". The split is at the first '=', so the value may hold more of them. An empty
// value passes, an empty id does not.
bool parse_setting(const std::string& text, bool timed, Setting& out) {
    std::string rest = text;
    if (timed) {
        const size_t colon = rest.find(':');
        if (colon == std::string::npos) return false;
        char* end = nullptr;
        out.at = std::strtol(rest.c_str(), &end, 10);
        // The number must end exactly at the colon, so "48x:gain=1" is refused. Negative positions
        // are refused because -1 marks an untimed setting.
        if (end != rest.c_str() + colon || out.at < 0) return false;
        rest = rest.substr(colon + 1);
    }
    const size_t eq = rest.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    out.id = rest.substr(0, eq);
    out.value = rest.substr(eq + 1);
    return true;
}

// Gives the 0 to 1 value VST3 works with. A value that reads as a number to its last character is
// converted by the controller as a plain value; anything else goes to it as a text. So "-6" is a
// number and "-6 dB" a text.
Result<double> normalized_of(Vst3Plugin& p, const Setting& s) {
    const vst3::ParamID id = host::param_hash(s.id);
    if (!find_param(p, id)) return host::fail("unknown parameter " + s.id);
    char* end = nullptr;
    const double plain = std::strtod(s.value.c_str(), &end);
    // strtod also ends at the end of an empty string, so that case is tested apart and goes the
    // text way.
    if (!s.value.empty() && end == s.value.c_str() + s.value.size())
        return p.controller->plainParamToNormalized(id, plain);
    return text_value(p, id, s.value);
}

// Parses all arguments and reads the audio files before the bundle is loaded, so a bad command
// line or input costs no plug-in start. Then it restores the state, applies --set, starts, renders
// block by block, stops, and saves state and audio. Later steps depend on this order.
int render_command(const std::string& bundle, std::vector<std::string> args) {
    std::string in_path, out_path, sc_path, state_in, state_out;
    Setup setup;
    setup.max_block = 512;
    std::vector<Setting> settings;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the argument after the option and steps over it. At the end of the list it gives
        // false, so an option without its value falls through to usage().
        auto next = [&](std::string& v) {
            if (i + 1 >= args.size()) return false;
            v = args[++i];
            return true;
        };
        std::string v;
        if (a == "--in" && next(in_path)) continue;
        if (a == "--out" && next(out_path)) continue;
        if (a == "--sidechain" && next(sc_path)) continue;
        if (a == "--state-in" && next(state_in)) continue;
        if (a == "--state-out" && next(state_out)) continue;
        if (a == "--offline") {
            setup.offline = true;
            continue;
        }
        if (a == "--block" && next(v)) {
            setup.max_block = std::atoi(v.c_str());
            // atoi gives 0 for text that is no number, which this check refuses as well.
            if (setup.max_block < 1 || setup.max_block > 65536) return report_failure("--block takes 1 to 65536");
            continue;
        }
        Setting s;
        if ((a == "--set" || a == "--at") && next(v) && parse_setting(v, a == "--at", s)) {
            settings.push_back(s);
            continue;
        }
        return usage();
    }
    if (in_path.empty() || out_path.empty()) return usage();
    auto input = render::read_audio_file(in_path);
    if (!input) return report_failure(input.error());
    // The host hands the plug-in two channels per bus, so a mono file is doubled. Of a file with
    // more than two channels only the first two are used.
    if (input->channels.size() == 1) input->channels.push_back(input->channels[0]);
    std::optional<render::AudioData> sidechain;
    if (!sc_path.empty()) {
        auto sc = render::read_audio_file(sc_path);
        if (!sc) return report_failure(sc.error());
        if (sc->channels.size() == 1) sc->channels.push_back(sc->channels[0]);
        sidechain = std::move(*sc);
    }
    setup.rate = input->rate;
    setup.sidechain = sidechain.has_value();

    auto module = open_bundle(bundle);
    if (!module) return report_failure(module.error());
    auto plugin = create_plugin(*module);
    if (!plugin) return report_failure(plugin.error());
    Vst3Plugin& p = **plugin;
    if (!state_in.empty()) {
        std::ifstream f(state_in, std::ios::binary);
        std::stringstream text;
        text << f.rdbuf();
        // A file that did not open leaves `f` failed, whereas `text` alone would look like an
        // empty state.
        if (!f) return report_failure("cannot read " + state_in);
        if (auto s = set_state(p, text.str()); !s) return report_failure(s.error());
    }
    // Applied after --state-in, so a setting overrides the restored value. For an id given twice
    // the later one is set last and stays.
    for (const Setting& s : settings) {
        if (s.at >= 0) continue;
        auto n = normalized_of(p, s);
        if (!n) return report_failure(n.error());
        p.controller->setParamNormalized(host::param_hash(s.id), *n);
    }
    if (auto s = start(p, setup); !s) return report_failure(s.error());

    const size_t frames = render::frame_count(*input);
    render::AudioData out;
    out.rate = input->rate;
    out.format = render::float_wav_format();
    out.channels.assign(2, std::vector<float>(frames));
    // Long enough for the largest block; both sidechain channels point to it whenever there is no
    // signal for them.
    std::vector<float> silence(size_t(setup.max_block), 0.f);
    for (size_t pos = 0; pos < frames;) {
        const int32_t n = int32_t(std::min<size_t>(size_t(setup.max_block), frames - pos));
        std::vector<Point> points;
        for (const Setting& s : settings) {
            // The block covers pos up to but not including pos + n: at 512 samples a block, a
            // setting at 512 falls into the second block with offset 0. Untimed settings, at -1,
            // never match, and a position past the end is never sent.
            if (s.at < long(pos) || s.at >= long(pos) + n) continue;
            auto v = normalized_of(p, s);
            if (!v) return report_failure(v.error());
            points.push_back({host::param_hash(s.id), int32_t(s.at - long(pos)), *v});
        }
        BlockAudio block;
        block.input = {input->channels[0].data() + pos, input->channels[1].data() + pos};
        block.output = {out.channels[0].data() + pos, out.channels[1].data() + pos};
        block.sidechain = {silence.data(), silence.data()};
        if (sidechain) {
            for (int c = 0; c < 2; ++c) {
                const auto& ch = sidechain->channels[size_t(c)];
                // The sidechain may be shorter than the input. Its samples are used only when they
                // cover the whole block, which keeps the plug-in from reading past the channel's
                // end.
                block.sidechain[size_t(c)] = pos + size_t(n) <= ch.size() ? ch.data() + pos : silence.data();
            }
        }
        block.frames = n;
        if (auto s = process_block(p, block, points); !s) return report_failure(s.error());
        pos += size_t(n);
    }
    stop(p);
    // Read after the last block, when the --at changes have been delivered too.
    if (!state_out.empty()) {
        auto state = get_state(p);
        if (!state) return report_failure(state.error());
        std::ofstream f(state_out, std::ios::binary);
        f << *state;
        if (!f) return report_failure("cannot write " + state_out);
    }
    // Written last, so a failure in an earlier step leaves no new audio file behind.
    if (auto s = render::write_audio_file(out_path, out); !s) return report_failure(s.error());
    return 0;
}

}  // namespace

// `render` branches off first because it checks its arguments before loading anything. The other
// commands share the opening of the bundle, so an unknown command is noticed only after the bundle
// has loaded.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) return usage();
    // Copies, because the erase below moves the remaining arguments to the front.
    const std::string command = args[0], bundle = args[1];
    args.erase(args.begin(), args.begin() + 2);
    if (command == "render") return render_command(bundle, args);
    auto module = open_bundle(bundle);
    if (!module) return report_failure(module.error());
    if (command == "list") {
        const Vst3Module& m = **module;
        std::printf("factory: %s, %s, %s\n", m.info.vendor.c_str(), m.info.url.c_str(), m.info.email.c_str());
        for (const ClassDescription& c : m.classes)
            std::printf("class %s: %s \"%s\" %s %s [%s] %s\n", uid_hex(c.cid).c_str(), c.category.c_str(),
                        c.name.c_str(), c.vendor.c_str(), c.version.c_str(), c.sub_categories.c_str(),
                        c.sdk_version.c_str());
        return 0;
    }
    if (command == "moduleinfo") {
        const std::string text = module_info_json(**module);
        // Exactly "--out FILE" is taken here; any other extra argument ends in usage().
        if (args.size() == 2 && args[0] == "--out") {
            std::ofstream f(args[1], std::ios::binary);
            f << text;
            return f ? 0 : report_failure("cannot write " + args[1]);
        }
        if (!args.empty()) return usage();
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    return usage();
}
