// qor-render: runs an audio file (or silence) through a CLAP plug-in and writes the result.
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "plugin/presets.h"
#include "tools/host/clap_host.h"
#include "tools/render/audio_file.h"
#include "tools/render/options.h"
#include "tools/render/platform.h"
#include "tools/render/progress.h"
#include "tools/render/render_loop.h"
#include "tools/render/render_presets.h"

namespace {

using namespace qor;
using host::fail;

struct Inputs {
    render::AudioData main;       // two channels
    render::AudioData sidechain;  // no channels when not fed
    bool from_file = false;
};

// Brings the main input to exactly two channels, copying a mono channel to the second. push_back
// may take an element of its own vector, even when it has to reallocate.
host::Status to_stereo(render::AudioData& audio, const std::string& path) {
    if (audio.channels.size() == 1) audio.channels.push_back(audio.channels[0]);
    if (audio.channels.size() != 2)
        return fail(path + " has " + std::to_string(audio.channels.size()) + " channels; only mono and stereo are taken");
    return host::done();
}

host::Result<Inputs> read_inputs(const render::RenderOptions& o) {
    Inputs in;
    if (o.input_path.empty()) {
        in.main.rate = o.rate;
        in.main.format = render::float_wav_format();
        // parse_options has already bounded this product, so the rounding cannot overflow. Half a
        // second at 48000 Hz gives 24000 frames of zeros.
        in.main.channels.assign(2, std::vector<float>(static_cast<std::size_t>(std::llround(o.length_seconds * o.rate))));
    } else {
        auto read = render::read_audio_file(o.input_path);
        if (!read) return fail(read.error());
        in.main = std::move(*read);
        if (auto stereo = to_stereo(in.main, o.input_path); !stereo) return fail(stereo.error());
        in.from_file = true;
    }
    // Catches an empty file, and also a length that rounds to nothing: 0.0001 s at 1000 Hz is 0.1
    // frames, hence 0.
    if (render::frame_count(in.main) == 0) return fail("nothing to render: the input is empty");
    if (render::frame_count(in.main) > render::max_render_frames)
        return fail(o.input_path + " is longer than " + std::to_string(render::max_render_frames) +
                    " samples, the most the tool renders");
    if (!o.sidechain_path.empty()) {
        auto read = render::read_audio_file(o.sidechain_path);
        if (!read) return fail(read.error());
        in.sidechain = std::move(*read);
        // Unlike the main input, a mono sidechain stays mono; it is not copied to a second
        // channel.
        if (in.sidechain.channels.size() > 2)
            return fail(o.sidechain_path + " has " + std::to_string(in.sidechain.channels.size()) +
                        " channels; only mono and stereo are taken");
        // Nothing here resamples, so both inputs have to share one rate for their frames to line
        // up.
        if (in.sidechain.rate != in.main.rate)
            return fail(o.sidechain_path + " runs at " + std::to_string(int(in.sidechain.rate)) + " Hz, the render at " +
                        std::to_string(int(in.main.rate)) + " Hz");
    }
    return in;
}

std::string number_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Turns the options into what the render loop needs. It takes a loaded plug-in, which resolves the
// setting texts, and the final rate and length, which turn seconds into frames. The first setting
// that cannot be resolved ends it with an error naming the option.
host::Result<render::RenderPlan> plan_render(const host::LoadedPlugin& p, const render::RenderOptions& o,
                                             double rate, std::uint64_t frames) {
    render::RenderPlan plan;
    plan.block_size = o.block_size;
    plan.random_blocks = o.random_blocks;
    plan.random_start = o.random_start;
    plan.paced = o.paced;
    if (!o.preset.empty()) {
        auto values = render::preset_values(p, zelmor::preset_folder(), o.preset);
        if (!values) return fail("--preset " + o.preset + ": " + values.error());
        plan.initial = std::move(*values);  // before --set, which may change them again
    }
    for (const auto& s : o.settings) {
        auto value = host::resolve_param_setting(p, s.id, s.value);
        if (!value) return fail("--set " + s.id + "=" + s.value + ": " + value.error());
        plan.initial.push_back(*value);
    }
    for (const auto& c : o.changes) {
        auto value = host::resolve_param_setting(p, c.setting.id, c.setting.value);
        if (!value) return fail("--change " + number_text(c.seconds) + ":" + c.setting.id + "=" + c.setting.value + ": " + value.error());
        auto frame = static_cast<std::uint64_t>(std::llround(c.seconds * rate));
        // Valid frames are 0 to frames - 1: in one second of input at 48000 Hz, a change at 1.0 s
        // lands on frame 48000 and is refused.
        if (frame >= frames)
            return fail("--change at " + number_text(c.seconds) + " s lies past the end of the input");
        plan.changes.push_back(render::TimedValue{frame, *value});
    }
    return plan;
}

// Severities are compared as ordered numbers, so information and debug messages are left out. The
// text goes to stderr, apart from the report on stdout.
void print_plugin_log(host::LoadedPlugin& p) {
    for (const auto& m : host::log_messages(p))
        if (m.severity >= CLAP_LOG_WARNING) std::fprintf(stderr, "plug-in %s: %s\n", host::severity_name(m.severity), m.text.c_str());
}

// Carries out one job in a fixed order: check the output, read the input, load the plug-in, plan,
// set mode and initial values, activate, render, deactivate, write. The inputs come before the
// plan because a file decides the rate and length. Any step that fails returns at once, except the
// render mode, where a refusal only prints a note.
host::Status run(const render::RenderOptions& o) {
    if (o.list_presets || !o.save_preset.empty()) return render::run_preset_commands(o);
    // Before anything is rendered, not after.
    if (!o.output_path.empty())
        if (auto problem = render::output_problem(o.output_path))
            return fail("cannot write " + o.output_path + ": " + *problem);
    auto inputs = read_inputs(o);
    if (!inputs) return fail(inputs.error());
    const double rate = inputs->main.rate;
    const std::uint64_t input_frames = render::frame_count(inputs->main);

    auto loaded = host::load_plugin(o.plugin_path);
    if (!loaded) return fail(loaded.error());
    host::LoadedPlugin& p = **loaded;
    std::printf("plug-in:  %s %s (%s)\n", p.description.name.c_str(), p.description.version.c_str(), o.plugin_path.c_str());

    auto plan = plan_render(p, o, rate, input_frames);
    if (!plan) return fail(plan.error());

    auto mode = host::set_render_mode(p, o.mode == render::ProcessMode::offline ? host::RenderMode::offline
                                                                                : host::RenderMode::realtime);
    if (!mode) std::fprintf(stderr, "note: %s; rendering in the plug-in's own mode\n", mode.error().c_str());
    if (auto set = render::apply_initial_values(p, *plan); !set) return fail(set.error());
    // The largest block the plan can ask for is promised here, which covers random block sizes as
    // well as a fixed one.
    if (auto active = host::activate(p, rate, 1, render::max_block_size(*plan)); !active) return fail(active.error());

    // Asked only after activation, since a plug-in's latency may depend on the sample rate.
    const std::uint32_t latency = host::latency_samples(p);
    const std::uint32_t tail = host::tail_samples(p);
    std::printf("latency:  %u samples\n", latency);
    if (tail == UINT32_MAX) std::printf("tail:     endless\n");
    else std::printf("tail:     %u samples\n", tail);

    // With compensation the input runs on by `latency` frames of silence, whose output
    // replaces the dropped first frames, so output frame k belongs to input frame k.
    const std::uint64_t total = input_frames + (o.compensate ? latency : 0);
    render::RenderBuffers buffers;
    // The samples are moved, not copied, so from here on the length must come from input_frames;
    // only the rate and format of the inputs are still of use.
    buffers.input = std::move(inputs->main.channels);
    for (auto& c : buffers.input) c.resize(total, 0.f);
    buffers.sidechain = std::move(inputs->sidechain.channels);
    // A short sidechain is padded with silence and a long one is cut to the render's length.
    // Without a sidechain there are no channels and the loop does nothing.
    for (auto& c : buffers.sidechain) c.resize(total, 0.f);

    render::ProgressBar bar = render::make_progress_bar(total);
    auto rendered = render::render(p, *plan, buffers, [&](std::uint64_t done) { render::show_progress(bar, done); });
    render::finish_progress(bar);
    host::deactivate(p);
    print_plugin_log(p);
    // The outcome is looked at only after the bar is finished, the plug-in deactivated and its log
    // printed, so its warnings appear even when the render failed.
    if (!rendered) return fail(rendered.error());

    // With 1000 input frames and a latency of 64, 1064 frames are rendered and dropping the first
    // 64 leaves 1000.
    if (o.compensate)
        for (auto& c : buffers.output) c.erase(c.begin(), c.begin() + latency);
    if (!o.output_path.empty()) {
        render::AudioData out;
        out.rate = rate;
        out.format = inputs->from_file ? inputs->main.format : render::float_wav_format();
        out.channels = std::move(buffers.output);
        if (auto written = render::write_audio_file(o.output_path, out); !written) return fail(written.error());
    }

    const double audio_seconds = double(rendered->frames) / rate;
    std::printf("rendered: %.3f s of audio at %g Hz in %.3f s of processing\n", audio_seconds, rate,
                rendered->process_seconds);
    // Avoids dividing by zero when no time was measured. Above 1 is faster than real time: 10 s of
    // audio in 0.5 s prints 20.00.
    if (rendered->process_seconds > 0)
        std::printf("real-time factor: %.2f\n", audio_seconds / rendered->process_seconds);
    return host::done();
}

}  // namespace

// Exit codes: 0 for success or help, 1 for a job that failed, 2 for a command line that could not
// be understood.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = render::parse_options(args, render::default_plugin_path());
    if (!options) {
        std::fprintf(stderr, "qor-render: %s\n(qor-render --help lists the options)\n", options.error().c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(render::usage_text(), stdout);
        return 0;
    }
    host::Status result = host::done();
    try {
        result = run(*options);
    } catch (const std::exception& e) {  // a buffer the system cannot give, above all
        // By now the stack of run has been unwound, and the exception is reported the same way as
        // an ordinary failure.
        result = fail(std::string("stopped: ") + e.what());
    }
    if (!result) {
        std::fprintf(stderr, "qor-render: %s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
