// qor-render end to end with the fixture plug-in (output = delay_7(input * gain + sidechain)).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <sndfile.h>

#include "plugin/descriptor.h"
#include "tests/tools/fixture_plugin.h"
#include "tools/render/audio_file.h"

namespace {

using namespace qor;
namespace fs = std::filesystem;

// One folder per test and run, since ctest may run the tests at the same time.
struct TempFolder {
    // current_test_info() is null outside a running test, so a TempFolder can only be built inside
    // a test body; the random suffix keeps two runs of the same test apart.
    fs::path path = fs::temp_directory_path() /
                    ("qor-render-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                     std::to_string(std::random_device{}()));
    TempFolder() { fs::create_directories(path); }
    ~TempFolder() { fs::remove_all(path); }
    std::string file(const char* name) const { return (path / name).string(); }
};

// The arguments go to the shell as they stand, so a caller quotes a value with a space itself, as
// in gain="6.0 dB". The result is the raw status of std::system, good for comparing with 0; exact
// exit codes come from run_tool_output.
int run_tool(const std::string& arguments, const char* plugin = QOR_FIXTURE_PLUGIN) {
    std::string command = std::string("\"") + QOR_RENDER_TOOL + "\" --plugin \"" + plugin + "\" " + arguments;
    return std::system(command.c_str());
}

struct ToolRun {
    int exit_code = -1;  // -1: ended by a signal
    std::string output;  // standard output and error
};

// `command_line` through the shell, with what the tool printed.
ToolRun run_command(const std::string& command_line) {
    ToolRun run;
    // popen captures standard output only, hence 2>&1. In a "cd ... && tool" line the redirection
    // belongs to the last command, so what cd says on standard error is not captured.
    FILE* pipe = popen((command_line + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char chunk[4096];
    // Reading to the end before pclose keeps a talkative tool from blocking on a full pipe. The
    // chunk is not terminated, so n sets how much is appended.
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) run.output.append(chunk, n);
    int status = pclose(pipe);
    // pclose returns a wait status, not the code itself: exit code 2 arrives as 512 on Linux until
    // WEXITSTATUS takes it out.
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    return run;
}

ToolRun run_tool_output(const std::string& arguments, const char* plugin = QOR_FIXTURE_PLUGIN) {
    return run_command(std::string("\"") + QOR_RENDER_TOOL + "\" --plugin \"" + plugin + "\" " + arguments);
}

render::AudioData test_signal(std::size_t channels, std::size_t frames, int format) {
    render::AudioData a;
    a.rate = 1000;  // so that --change times are easy sample counts
    a.format = format;
    a.channels.assign(channels, std::vector<float>(frames));
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < frames; ++i) a.channels[c][i] = 0.4f * std::sin(0.05f * float(i) + float(c));
    return a;
}

TEST(RenderTool, CompensatedRenderLinesUpWithTheInputAndAppliesChanges) {
    TempFolder dir;
    const auto in = test_signal(1, 3000, render::float_wav_format());
    ASSERT_TRUE(render::write_audio_file(dir.file("in.wav"), in).has_value());

    // The same result is wanted however the render is cut. With blocks of 1000 the change at frame
    // 1250 falls 250 frames into the second block, while the one at 2000 falls on a block
    // boundary.
    for (const char* blocks : {"--block 1000", "--block random --random-start 7", "--block 1"}) {
        ASSERT_EQ(run_tool("--in " + dir.file("in.wav") + " --out " + dir.file("out.wav") +
                           " --compensate --set gain=-6 --change 1.25:gain=0 --change 2:gain=\"6.0 dB\" " + blocks),
                  0);
        auto out = render::read_audio_file(dir.file("out.wav"));
        ASSERT_TRUE(out.has_value()) << out.error();
        ASSERT_EQ(out->channels.size(), 2u);  // mono in, stereo out
        ASSERT_EQ(out->channels[0].size(), 3000u);
        EXPECT_EQ(out->format, in.format);
        for (std::size_t i = 0; i < 3000; ++i) {
            // At 1000 Hz, 1.25 s is frame 1250 and 2 s is frame 2000. The factors are about 0.501
            // for -6 dB, 1 for 0 dB and 1.995 for 6 dB, each expected from its exact frame.
            float gain = i < 1250 ? std::pow(10.f, -6.f / 20.f) : i < 2000 ? 1.f : std::pow(10.f, 6.f / 20.f);
            ASSERT_NEAR(out->channels[0][i], in.channels[0][i] * gain, 1e-6f) << blocks << " frame " << i;
            ASSERT_EQ(out->channels[1][i], out->channels[0][i]);
        }
    }
}

TEST(RenderTool, KeepsTheInputFormatAndAddsTheSidechain) {
    TempFolder dir;
    const auto in = test_signal(2, 500, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_TRUE(render::write_audio_file(dir.file("in.wav"), in).has_value());
    ASSERT_TRUE(render::write_audio_file(dir.file("key.wav"), test_signal(1, 200, render::float_wav_format())).has_value());
    ASSERT_EQ(run_tool("--in " + dir.file("in.wav") + " --sidechain " + dir.file("key.wav") + " --out " +
                       dir.file("out.wav")),
              0);
    // The expected sum starts from the files as read back, because writing 16-bit samples has
    // already rounded the input.
    auto read_in = render::read_audio_file(dir.file("in.wav"));
    auto key = render::read_audio_file(dir.file("key.wav"));
    auto out = render::read_audio_file(dir.file("out.wav"));
    ASSERT_TRUE(read_in.has_value() && key.has_value() && out.has_value());
    EXPECT_EQ(out->format, read_in->format);
    // Without --compensate the length is still the input's, so the delay pushes the last input
    // frames out of the file.
    ASSERT_EQ(out->channels[1].size(), 500u);
    for (std::size_t i = fixture::latency; i < 500; ++i) {
        // With the delay of 7, frame 206 is input frame 199 plus the last key frame, and frame 207
        // is input alone. The mono key is expected in the second channel as well.
        std::size_t source = i - fixture::latency;
        float expected = read_in->channels[1][source] + (source < 200 ? key->channels[0][source] : 0.f);
        ASSERT_NEAR(out->channels[1][i], expected, 2.0f / 32768) << i;  // one 16-bit step and rounding
    }
}

TEST(RenderTool, FailsWithNonZeroStatus) {
    TempFolder dir;
    ASSERT_TRUE(render::write_audio_file(dir.file("in.wav"), test_signal(2, 100, render::float_wav_format())).has_value());
    ASSERT_TRUE(render::write_audio_file(dir.file("wide.wav"), test_signal(3, 100, render::float_wav_format())).has_value());
    const std::string in = " --in " + dir.file("in.wav");
    // run_tool already names the fixture plug-in, so the case with --plugin passes that option
    // twice. The change at 5 s lies past an input of 100 frames, which lasts 0.1 s.
    const std::string cases[] = {
        in + " --set nope=1",                    // unknown parameter
        in + " --set gain=loud",                 // text the plug-in refuses
        in + " --set gain=99",                   // number outside the range
        in + " --change 5:gain=0",               // past the end
        " --in " + dir.file("missing.wav"),      // no such file
        " --in " + dir.file("wide.wav"),         // three channels
        in + " --sidechain " + dir.file("missing.wav"),
        in + " --plugin " + dir.file("in.wav"),  // not a module
        in + " --block",                         // bad command line
    };
    for (const auto& arguments : cases) EXPECT_NE(run_tool(arguments), 0) << arguments;
    // A good call to the same tool, so that the failures above are not just a tool that cannot
    // start.
    EXPECT_EQ(run_tool("--length 0.5 --rate 8000"), 0);  // silence, nothing written
}

TEST(RenderTool, RefusesBadSizesAndOutputsBeforeRendering) {
    TempFolder dir;
    struct Case {
        std::string arguments;
        // 2 for values refused on the command line, 1 for an output that cannot be written.
        int exit_code;
        const char* message;
    } cases[] = {
        {"--rate 1e300", 2, "bad value \"1e300\" for --rate"},
        {"--length 1e300", 2, "--length 1e+300 at 48000 Hz is longer than"},
        {"--rate 1e9 --length 100", 2, "bad value \"1e9\" for --rate"},
        {"--length 1 --out " + dir.file("missing/out.wav"), 1, "cannot write"},
        {"--length 1 --out " + dir.path.string(), 1, "cannot write"},  // a folder
    };
    for (const Case& c : cases) {
        ToolRun run = run_tool_output(c.arguments);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n" << run.output;
        EXPECT_EQ(run.output.find("latency:"), std::string::npos) << c.arguments;  // nothing was rendered
    }
    EXPECT_FALSE(fs::exists(dir.path / "missing"));
    // A writable output is checked without leaving anything behind when the render then fails.
    EXPECT_NE(run_tool("--length 1 --set nope=1 --out " + dir.file("out.wav")), 0);
    EXPECT_FALSE(fs::exists(dir.file("out.wav")));
}

TEST(RenderTool, ABareModuleNameIsAFileInTheWorkingFolder) {
    const fs::path plugin = QOR_FIXTURE_PLUGIN;
    // dlopen looks up a name without a slash in the library paths, not in the working folder, so a
    // bare name needs handling of its own. Because of the cd, the tool's own path must be
    // absolute.
    ToolRun run = run_command("cd \"" + plugin.parent_path().string() + "\" && \"" + QOR_RENDER_TOOL + "\" --plugin " +
                              plugin.filename().string() + " --rate 8000 --length 0.1");
    EXPECT_EQ(run.exit_code, 0) << run.output;
}

TEST(RenderTool, PacedBlocksStartNoSoonerThanASoundCardAsksForThem) {
    // 2000 samples at 8 kHz in blocks of 200: the last block starts 0.225 s after the first.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_tool("--mode realtime --pace --rate 8000 --length 0.25 --block 200"), 0);
    // Only the lower bound is checked, since a busy machine may take longer.
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.225);
}

// What ZEL-MOR renders of a quiet tone, as the tool wrote it.
std::vector<float> zelmor_render(const TempFolder& dir, const std::string& arguments) {
    // A new name for each render, so one test can render several times into its folder. The caller
    // must have written tone.wav there first.
    static int count = 0;
    const std::string out = dir.file(("out" + std::to_string(count++) + ".wav").c_str());
    // EXPECT and not ASSERT: gtest's fatal ASSERT macros return without a value, which a function
    // returning a vector cannot do.
    EXPECT_EQ(run_tool("--in " + dir.file("tone.wav") + " --out " + out + " " + arguments, QOR_ZELMOR_PLUGIN), 0);
    auto read = render::read_audio_file(out);
    EXPECT_TRUE(read.has_value());
    return read.has_value() ? read->channels[0] : std::vector<float>();
}

TEST(RenderTool, SetValuesAreInForceFromTheFirstSample) {
    TempFolder dir;
    render::AudioData tone;
    tone.rate = 48000;
    tone.format = render::float_wav_format();
    tone.channels.assign(2, std::vector<float>(14400));  // 0.3 s
    for (std::size_t i = 0; i < tone.channels[0].size(); ++i)
        tone.channels[0][i] = tone.channels[1][i] = 0.01f * std::sin(0.0576f * float(i));  // 440 Hz, -40 dBFS
    ASSERT_TRUE(render::write_audio_file(dir.file("tone.wav"), tone).has_value());

    // OUTPUT is a gain after everything else (far below the clip's knee here): 6 dB more from
    // the first sample on, with no glide from the default.
    const std::vector<float> plain = zelmor_render(dir, "");
    // The temporary stream closes at the end of the statement, so the preset is complete on disk
    // before the tool reads it.
    std::ofstream(dir.file("louder.json")) << R"({"format":"qor-preset","format_version":1,"plugin":")" << zelmor::kPluginId
                                           << R"(","name":"louder","params":{"output":{"f32":-6.0}}})";
    const std::string preset = "--preset " + dir.file("louder.json");
    for (const std::string& preset_or_set : {std::string("--set output=-6"), preset, preset + " --set output=-6"}) {
        const std::vector<float> louder = zelmor_render(dir, preset_or_set);
        ASSERT_EQ(louder.size(), plain.size());
        const float gain = std::pow(10.f, 6.f / 20.f);
        for (std::size_t i = 0; i < plain.size(); ++i)
            ASSERT_NEAR(louder[i], plain[i] * gain, 1e-4f * std::fabs(plain[i]) + 1e-9f) << preset_or_set << " sample " << i;
    }

    // Configuration settings are built at activation: the real-time render, whose background
    // rebuild would leave a gap, gives what the offline one gives.
    const std::string settings = "--set caps=\"MM-2\" --set feed=0 --set os=off --block 256";
    const std::vector<float> offline = zelmor_render(dir, settings);
    const std::vector<float> realtime = zelmor_render(dir, settings + " --mode realtime");
    ASSERT_EQ(offline.size(), realtime.size());
    // Two silent renders would agree as well; the energy shows that there was a signal to compare.
    double energy = 0;
    for (std::size_t i = 0; i < offline.size(); ++i) {
        ASSERT_NEAR(realtime[i], offline[i], 1e-6f) << "sample " << i;
        energy += double(offline[i]) * offline[i];
    }
    EXPECT_GT(energy, 0);
}

}  // namespace
